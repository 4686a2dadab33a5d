// The store at scale. The heartbeat asks for the highest host boot count in every cycle, and the log only
// grows, so the per-cycle query and the range query must cost about the same on 1,000,000 rows as on 1,000.
// Storing a cycle in one transaction must beat one transaction per record by a wide margin.
//
// Files are made under the system's temporary directory and removed at the end. The store's creation log
// lines go to standard error, apart from the report.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "velmorad/database/database.hpp"

namespace {

using velmorad::Database;
using velmorad::VerifyRecord;

const char* const kChips[] = {"0123456789ABCDEF0123456789ABCDEF", "11111111111111111111111111111111",
                              "22222222222222222222222222222222", "FEDCBA9876543210FEDCBA9876543210"};
constexpr std::uint64_t kHostBootsPerBmcBoot = 10;

VerifyRecord Make(const char* chip, std::uint64_t target, std::uint64_t host) {
    return VerifyRecord{
        .name = target < 10 ? "U-Boot" : "Linux Kernel",
        .basis = std::string(64, 'A'),
        .hash = std::string(64, 'B'),
        .chipid = chip,
        .bmcBootCount = (host - 1) / kHostBootsPerBmcBoot + 1,
        .hostBootCount = host,
        .verifyTarget = target,
        .timeStamp = 1700000000 + host,
        .verifyResult = 0,
    };
}

// A chip's log as it grows: three host-stage records per host boot, and three BMC-stage records at the
// first host boot of each BMC boot. Returns `count` records spread evenly over the four chips.
std::vector<VerifyRecord> Log(std::size_t count) {
    std::vector<VerifyRecord> records;
    records.reserve(count + 16);
    for (std::uint64_t host = 1; records.size() < count; ++host) {
        for (const char* chip : kChips) {
            if ((host - 1) % kHostBootsPerBmcBoot == 0)
                for (std::uint64_t t = 1; t <= 3; ++t) records.push_back(Make(chip, t, host));
            for (std::uint64_t t = 10; t <= 12; ++t) records.push_back(Make(chip, t, host));
        }
    }
    records.resize(count);
    return records;
}

class TempDir {
public:
    TempDir() {
        path_ = std::filesystem::temp_directory_path() / ("velmorad-store-bench-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

TempDir& Dir() {
    static TempDir dir;
    return dir;
}

// One filled store per size, made on first use and kept for the run.
struct Filled {
    std::shared_ptr<Database> store;
    std::uint64_t maxHostBoot = 0;
};

Filled& Store(std::size_t rows) {
    static std::map<std::size_t, Filled> stores;
    auto it = stores.find(rows);
    if (it != stores.end()) return it->second;
    Filled filled;
    filled.store = velmorad::NewDatabase(Dir().file("filled-" + std::to_string(rows) + ".db"));
    const auto log = Log(rows);
    constexpr std::size_t kBatch = 100000;
    for (std::size_t at = 0; at < log.size(); at += kBatch) {
        const std::size_t n = std::min(kBatch, log.size() - at);
        auto outcome = filled.store->AppendVerifyRecords(std::span(log).subspan(at, n));
        if (!outcome || !outcome->refused.empty()) std::abort();
    }
    filled.maxHostBoot = log.back().hostBootCount;
    return stores.emplace(rows, std::move(filled)).first->second;
}

void BM_GetMaxHostBootCount(benchmark::State& state) {
    auto& filled = Store(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto max = filled.store->GetMaxHostBootCount(kChips[0]);
        if (!max) state.SkipWithError(max.error().message().c_str());
        benchmark::DoNotOptimize(max);
    }
}
BENCHMARK(BM_GetMaxHostBootCount)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_GetRecordsByHostBootCount_Range100(benchmark::State& state) {
    auto& filled = Store(static_cast<std::size_t>(state.range(0)));
    // A window of 100 host boot counts in the middle of the chip's log (the whole log of a small store).
    const std::uint64_t mid = filled.maxHostBoot / 2;
    const std::uint64_t start = mid > 50 ? mid - 50 : 1;
    std::size_t returned = 0;
    for (auto _ : state) {
        auto rows = filled.store->GetRecordsByHostBootCount(start, start + 99, true, kChips[0]);
        if (!rows) state.SkipWithError(rows.error().message().c_str());
        returned = rows ? rows->size() : 0;
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(returned);
}
BENCHMARK(BM_GetRecordsByHostBootCount_Range100)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kCycleRecords = 100000;

void BM_Store100k_OneCycleTransaction(benchmark::State& state) {
    const auto log = Log(kCycleRecords);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = velmorad::NewDatabase(Dir().file("cycle-" + std::to_string(round++) + ".db"));
        state.ResumeTiming();
        auto outcome = store->AppendVerifyRecords(log);
        if (!outcome) state.SkipWithError(outcome.error().message().c_str());
    }
    state.counters["records"] = static_cast<double>(kCycleRecords);
}
BENCHMARK(BM_Store100k_OneCycleTransaction)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Store100k_OneTransactionPerRecord(benchmark::State& state) {
    const auto log = Log(kCycleRecords);
    for (auto _ : state) {
        state.PauseTiming();
        auto store = velmorad::NewDatabase(Dir().file("single.db"));
        state.ResumeTiming();
        for (const auto& record : log)
            if (auto done = store->AppendVerifyRecord(record); !done) state.SkipWithError(done.error().message().c_str());
    }
    state.counters["records"] = static_cast<double>(kCycleRecords);
}
BENCHMARK(BM_Store100k_OneTransactionPerRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
