#pragma once
// The verification-log store: the table verify_logs in one SQLite file, shared by the heartbeat task (which
// reads the highest stored host boot count and appends what it fetches from the chip) and any number of
// request threads (which read ranges of records).
//
// States
//   absent   creation failed; there is no Database at all. The free functions below accept a null store and
//            answer as a store without a connection does: "database connection is nil" ("Database connection
//            is nil" for the appends).
//   open     from NewDatabase to Close.
//   closed   after Close; every later operation fails with its own context text around "database is closed".
//
// Threads: a Database is not changed after NewDatabase, so all its operations may run at the same time; each
// borrows a connection of its own from the pool (see connection_pool.hpp). The store never updates or deletes
// a row. Every error wraps its cause ("failed to query records: <engine's message>").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "velmorad/database/connection_pool.hpp"
#include "velmorad/database/verify_log_row.hpp"
#include "velmorad/database/verify_record.hpp"

namespace velmorad {

// A record that the table refused (a constraint, or a value the engine cannot hold) inside a cycle.
struct RefusedRecord {
    std::size_t index;  // its place in the span handed to AppendVerifyRecords
    Error error;        // "failed to execute insert statement: <cause>", as AppendVerifyRecord would say
};

struct CycleOutcome {
    std::size_t stored = 0;
    std::vector<RefusedRecord> refused;
};

class Database {
public:
    // A store without a connection: what an absent store answers. Only NewDatabase makes a usable one.
    Database() = default;
    Database(std::string file, std::shared_ptr<ConnectionPool> pool) : DBFile(std::move(file)), DB(std::move(pool)) {}

    // Closes the pool. Operations already running finish on their own connection.
    Status Close() const;

    // Inserts one row in a transaction of its own. The table's constraints are the only checks.
    Status AppendVerifyRecord(std::string_view name, std::string_view basis, std::string_view hash,
                              std::string_view chipid, std::uint64_t bmcBootCount, std::uint64_t hostBootCount,
                              std::uint64_t verifyTarget, std::uint64_t timeStamp, std::int64_t verifyResult) const;
    Status AppendVerifyRecord(const VerifyRecord& record) const;

    // Stores the records of one synchronisation cycle in one transaction. A record the table refuses is
    // skipped alone (the cycle is then redone with each record in a savepoint of its own), reported in the
    // outcome, and the others go on.
    // Any other failure (busy, I/O, a closed pool) rolls the whole cycle back and is returned as the error,
    // so either every accepted record of the cycle is stored or none is. An empty span touches nothing.
    Result<CycleOutcome> AppendVerifyRecords(std::span<const VerifyRecord> records) const;

    // The highest host boot count stored for the chip (exact, case-sensitive match), 0 when it has no rows.
    // The value is read as a signed 32-bit number and sign-extended; one outside that range is an error.
    Result<std::uint64_t> GetMaxHostBootCount(std::string_view chipid) const;

    // The chip's rows of one host boot in the order they were stored (exact, case-sensitive match of the chip
    // identifier). Error: "failed to query records: %w".
    Result<std::vector<VerifyLogRow>> RecordsOfHostBoot(std::string_view chipid, std::uint64_t hostBootCount) const;

    // The records of targets 10 and above whose host boot count lies in [start, end], together with the
    // records of targets below 10 taken in the same BMC boots. The chip is matched with LIKE (letter case
    // ignored) against chipid when seachWithChipid is set and chipid is not empty, otherwise against "%".
    // Each record once, in the engine's order; an empty list when nothing matches.
    Result<std::vector<VerifyLogRow>> GetRecordsByHostBootCount(std::uint64_t start, std::uint64_t end,
                                                                bool seachWithChipid,
                                                                std::string_view chipid) const;

    // The same rows, each handed to `visit` as the engine yields it, so that a caller can render a large
    // answer without holding every row. The row is reused: `visit` copies what it keeps. The errors are those
    // of GetRecordsByHostBootCount; rows visited before a failure have been seen all the same.
    Status ForEachRecordByHostBootCount(std::uint64_t start, std::uint64_t end, bool seachWithChipid,
                                        std::string_view chipid,
                                        const std::function<void(const VerifyLogRow&)>& visit) const;

    std::string DBFile;                  // the file in use; informational
    std::shared_ptr<ConnectionPool> DB;  // null: no connection
};

// Opens the pool over dbfile and makes sure the table (and its indexes) exist.
// Errors: "failed to open database: %w", "failed to create table: %w".
Result<std::shared_ptr<ConnectionPool>> Init(const std::string& dbfile);

// Creates the file when it does not exist, opens it and logs each step. dbFile empty means "tpcm.db" in the
// working directory. Returns null (the absent store) when the file cannot be created or opened; the reason is
// logged, not returned.
std::shared_ptr<Database> NewDatabase(std::string_view dbFile);

// The operations through a store that may be absent (null).
Status AppendVerifyRecord(const Database* db, const VerifyRecord& record);
Result<CycleOutcome> AppendVerifyRecords(const Database* db, std::span<const VerifyRecord> records);
Result<std::uint64_t> GetMaxHostBootCount(const Database* db, std::string_view chipid);
Result<std::vector<VerifyLogRow>> RecordsOfHostBoot(const Database* db, std::string_view chipid,
                                                    std::uint64_t hostBootCount);
Status ForEachRecordByHostBootCount(const Database* db, std::uint64_t start, std::uint64_t end, bool seachWithChipid,
                                    std::string_view chipid, const std::function<void(const VerifyLogRow&)>& visit);
Result<std::vector<VerifyLogRow>> GetRecordsByHostBootCount(const Database* db, std::uint64_t start,
                                                            std::uint64_t end, bool seachWithChipid,
                                                            std::string_view chipid);

}  // namespace velmorad
