// Sealing and unsealing throughput against a plain memcpy of the same packet sizes.
//
// The packet routines print one diagnostic line per sealed packet on standard output; that output goes to
// /dev/null here (it is part of the measured cost) and the report goes to the original standard output.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "velmorad/proto/xfer.hpp"

namespace {

using velmorad::xfer_ctrl;

// Both control blocks in BM_Unseal are built from these same values, so the chip side accepts what
// the host side sealed; BM_Seal reuses one such block across all its iterations.
xfer_ctrl synced() {
    xfer_ctrl x;
    x.tx_seq = x.rx_seq = 1;
    x.TK = 0x0123456789ABCDEFULL;
    x.sync_count = 1;
    return x;
}

// A header of XFER_HDR_LEN zero bytes with command 101 and the payload length stored
// little-endian, then a payload counting up by 13 modulo 256: for len 64 the bytes run 13, 26, 39,
// and the twentieth wraps to 4.
std::vector<std::uint8_t> plain_packet(std::size_t len) {
    std::vector<std::uint8_t> p(velmorad::XFER_HDR_LEN + len);
    std::uint8_t b = 0;
    for (auto it = p.begin() + velmorad::XFER_HDR_LEN; it != p.end(); ++it) *it = b += 13;
    velmorad::store_le32(p.data() + velmorad::XFER_OFF_CMD, 101);
    velmorad::store_le32(p.data() + velmorad::XFER_OFF_LEN, static_cast<std::uint32_t>(len));
    return p;
}

void BM_Seal(benchmark::State& state) {
    const auto len = static_cast<std::size_t>(state.range(0));
    auto plain = plain_packet(len);
    std::vector<std::uint8_t> cipher(plain.size());
    xfer_ctrl x = synced();
    for (auto _ : state) {
        // DoNotOptimize keeps the call and its result, and ClobberMemory makes the writes into
        // cipher count as used, so neither can be dropped.
        benchmark::DoNotOptimize(velmorad::encrypt_xfer_packet(x, plain, cipher));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(plain.size()));
}

void BM_Unseal(benchmark::State& state) {
    const auto len = static_cast<std::size_t>(state.range(0));
    auto plain = plain_packet(len);
    std::vector<std::uint8_t> cipher(plain.size()), back(plain.size());
    xfer_ctrl host = synced(), chip = synced();
    // Sealed once before the loop, so only unsealing is timed.
    velmorad::encrypt_xfer_packet(host, plain, cipher);
    for (auto _ : state) {
        chip.rx_seq = 1;  // the same packet again: expect its number again
        benchmark::DoNotOptimize(velmorad::decrypt_xfer_packet(chip, cipher, back));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(plain.size()));
}

void BM_Memcpy(benchmark::State& state) {
    const auto len = static_cast<std::size_t>(state.range(0));
    auto plain = plain_packet(len);
    std::vector<std::uint8_t> out(plain.size());
    for (auto _ : state) {
        // The baseline: the same byte count, header included, copied with no sealing work.
        std::memcpy(out.data(), plain.data(), plain.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(plain.size()));
}

// Payload sizes of 64 B, 4 KiB, 64 KiB and 4 MiB; each packet is longer by the header.
#define SIZES Arg(64)->Arg(4 << 10)->Arg(64 << 10)->Arg(4 << 20)
BENCHMARK(BM_Memcpy)->SIZES;
BENCHMARK(BM_Seal)->SIZES;
BENCHMARK(BM_Unseal)->SIZES;

}  // namespace

int main(int argc, char** argv) {
    // The report keeps a duplicate of the original standard output, and descriptor 1 is then
    // pointed at /dev/null, so the packet routines' diagnostic lines are still written but
    // discarded.
    const int report_fd = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 1;
    close(null_fd);
    std::ofstream report("/dev/fd/" + std::to_string(report_fd));

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
