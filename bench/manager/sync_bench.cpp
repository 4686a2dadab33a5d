// Copying a 100,000-record log from the simulated chip (in-process link) into a fresh store through the
// heartbeat task's own cycles, next to the store's raw bulk insert of the same rows in one transaction.
// The first should reach at least 0.8 of the second's rate, measured in the same run. The protocol's
// diagnostics go to standard output: run with --benchmark_out=FILE and standard output sent elsewhere; on a
// shared machine compare medians, e.g. --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include "in_process_link.hpp"
#include "log_chip.hpp"
#include "velmorad/commands/heart_beat.hpp"
#include "velmorad/config/config.hpp"
#include "velmorad/database/database.hpp"
#include "velmorad/database/sql.hpp"
#include "velmorad/manager/device_manager.hpp"
#include "velmorad/manager/heartbeat.hpp"

namespace {

constexpr std::uint32_t kBoots = 10'000;
constexpr int kPerBoot = 10;  // 100,000 records
constexpr std::int64_t kBatch = 1000;
const std::string kChip = mgrtest::LogChip::chipidOf(0x5C);

std::string freshFile() {
    static std::atomic<int> serial{0};
    auto p = std::filesystem::temp_directory_path() /
             ("sync-bench-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".db");
    std::filesystem::remove(p);
    return p.string();
}

const std::vector<mgrtest::LogRecord>& chipLog() {
    static const auto log = mgrtest::bootsLog(1, kBoots, kPerBoot);
    return log;
}

using mgrtest::hex;

void SyncThroughHeartbeatCycles(benchmark::State& state) {
    velmorad::DeviceConfig config;
    config.Timeout = 1000;
    const velmorad::DatabaseConfig dbConfig{"", kBatch};
    const velmorad::HeartBeat heartBeat = velmorad::NewHeartBeat();
    for (auto _ : state) {
        state.PauseTiming();
        mgrtest::LogChip chip;
        chip.setLog(chipLog());
        chip.setIdentity(kChip, kBoots);
        chip.setRecordsPerPage(170);  // what fits a 32 KiB reply
        const std::string file = freshFile();
        auto dm = std::make_shared<velmorad::DeviceManager>(
            velmorad::NewDatabase(file),
            [&chip](const std::string&, const std::string&, const std::string&)
                -> velmorad::Result<std::shared_ptr<velmorad::Device>> { return chipsim::ConnectInProcess(chip); },
            config.Timeout);
        (void)dm->FindDevice(config);
        velmorad::SyncProgress progress;
        state.ResumeTiming();

        // The first cycle learns the chip; then sync cycles until a heartbeat follows the copy.
        std::size_t heartbeats = 0;
        while (heartbeats < 2) {
            velmorad::RunCycle(*dm, config, dbConfig, heartBeat, progress);
            heartbeats = 0;
            for (const auto& r : chip.requests()) heartbeats += r.cmd == 100;
        }

        state.PauseTiming();
        dm->DBClose();
        std::filesystem::remove(file);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(chipLog().size()));
}

// The plain insert of every row in one transaction; with savepoints set, each row inside a savepoint of its
// own as the store's cycle transaction does once a record was refused, which shows what the savepoints cost.
void rawBulkInsert(benchmark::State& state, bool savepoints) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string file = freshFile();
        auto pool = velmorad::Init(file);
        if (!pool) {
            state.SkipWithError(pool.error().message().c_str());
            return;
        }
        auto conn = (*pool)->Acquire();
        state.ResumeTiming();

        SQLite::Database& db = **conn;
        SQLite::Transaction tx(db);
        SQLite::Statement insert(db, velmorad::sql::insertSQL);
        SQLite::Statement open(db, "SAVEPOINT verify_record");
        SQLite::Statement release(db, "RELEASE verify_record");
        for (const auto& r : chipLog()) {
            if (savepoints) {
                open.exec();
                open.reset();
            }
            insert.bind(1, static_cast<std::int64_t>(r.verifyTarget));
            insert.bind(2, hex(r.basis));
            insert.bind(3, hex(r.hash));
            insert.bind(4, static_cast<std::int64_t>(r.bmcBootCount));
            insert.bind(5, static_cast<std::int64_t>(r.hostBootCount));
            insert.bind(6, static_cast<std::int64_t>(r.timestamp));
            insert.bind(7, kChip);
            insert.bind(8, static_cast<std::int64_t>(r.verifyResult));
            insert.bind(9, r.name);
            insert.exec();
            insert.reset();
            if (savepoints) {
                release.exec();
                release.reset();
            }
        }
        tx.commit();

        state.PauseTiming();
        (void)(*pool)->Close();
        std::filesystem::remove(file);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(chipLog().size()));
}

void RawBulkInsertOneTransaction(benchmark::State& state) { rawBulkInsert(state, false); }
void RawBulkInsertSavepointPerRow(benchmark::State& state) { rawBulkInsert(state, true); }

// The store's own cycle transaction with the same rows: the share of the sync time that the store takes.
void StoreCycleTransaction(benchmark::State& state) {
    std::vector<velmorad::VerifyRecord> rows;
    for (const auto& r : chipLog()) {
        rows.push_back(mgrtest::storedRow(r, kChip));
    }
    for (auto _ : state) {
        state.PauseTiming();
        const std::string file = freshFile();
        auto store = velmorad::NewDatabase(file);
        state.ResumeTiming();
        for (std::size_t at = 0; at < rows.size(); at += kBatch * kPerBoot) {
            const std::size_t n = std::min<std::size_t>(kBatch * kPerBoot, rows.size() - at);
            (void)velmorad::AppendVerifyRecords(store.get(), std::span(rows).subspan(at, n));
        }
        state.PauseTiming();
        (void)store->Close();
        std::filesystem::remove(file);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(rows.size()));
}

BENCHMARK(SyncThroughHeartbeatCycles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(RawBulkInsertOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(RawBulkInsertSavepointPerRow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(StoreCycleTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
