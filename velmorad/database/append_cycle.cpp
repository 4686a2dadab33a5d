#include <optional>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "velmorad/database/database.hpp"
#include "velmorad/database/sql.hpp"
#include "velmorad/database/statement_support.hpp"

namespace velmorad {
namespace {

bool inTransaction(SQLite::Database& db) { return sqlite3_get_autocommit(db.getHandle()) == 0; }

// Ends the cycle's transaction on every way out that did not commit. Some engine failures (I/O, a full
// disk) have already rolled it back, hence the check.
class RollbackUnlessCommitted {
public:
    explicit RollbackUnlessCommitted(SQLite::Database& db) : db_(db) {}
    ~RollbackUnlessCommitted() {
        if (inTransaction(db_)) db_.tryExec("ROLLBACK");
    }
    RollbackUnlessCommitted(const RollbackUnlessCommitted&) = delete;
    RollbackUnlessCommitted& operator=(const RollbackUnlessCommitted&) = delete;

private:
    SQLite::Database& db_;
};

// One record inside its own savepoint, so that a refusal undoes that record and nothing else.
struct SavepointStatements {
    explicit SavepointStatements(SQLite::Database& db)
        : open(db, "SAVEPOINT verify_record"),
          release(db, "RELEASE verify_record"),
          undo(db, "ROLLBACK TO verify_record") {}

    static void run(SQLite::Statement& s) {
        s.tryReset();
        s.exec();
    }

    SQLite::Statement open;
    SQLite::Statement release;
    SQLite::Statement undo;
};

// Why one attempt at the cycle ended without a commit: an error, or a record the table refused while the
// attempt ran without savepoints, which only a second attempt with them can skip cleanly.
struct AttemptFailure {
    Error error;
    bool retryWithSavepoints = false;
};

using Attempt = std::expected<CycleOutcome, AttemptFailure>;

std::unexpected<AttemptFailure> failed(Error e) { return std::unexpected(AttemptFailure{std::move(e)}); }

Attempt storeCycle(SQLite::Database& db, std::span<const VerifyRecord> records, bool savepoints) {
    // IMMEDIATE takes the write lock up front, so the cycle waits for another writer at the start (up to the
    // busy time-out) instead of failing halfway when it first writes.
    try {
        db.exec("BEGIN IMMEDIATE");
    } catch (const std::exception& e) {
        return failed(wrap("failed to begin transaction", detail::errorFrom(e)));
    }
    RollbackUnlessCommitted guard(db);

    std::optional<SQLite::Statement> insert;
    std::optional<SavepointStatements> savepoint;
    try {
        insert.emplace(db, sql::insertSQL);
        if (savepoints) savepoint.emplace(db);
    } catch (const std::exception& e) {
        return failed(wrap("failed to prepare statement", detail::errorFrom(e)));
    }

    CycleOutcome outcome;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (savepoint) {
            try {
                SavepointStatements::run(savepoint->open);
            } catch (const std::exception& e) {
                return failed(wrap("failed to create savepoint", detail::errorFrom(e)));
            }
        }
        auto inserted = detail::insertRecord(*insert, records[i]);
        // A refusal that took the whole transaction with it (a trigger's RAISE(ROLLBACK)) cannot be
        // skipped: the records before it are gone too.
        if (!inserted && (!inserted.error().refused || !inTransaction(db)))
            return failed(wrap("failed to execute insert statement", inserted.error().error));
        if (!inserted && !savepoint) {
            // What the refused statement may have left behind (a trigger's earlier writes) is not known
            // here, so the whole attempt is dropped rather than committed around it.
            return std::unexpected(AttemptFailure{inserted.error().error, true});
        }
        if (savepoint) {
            try {
                if (!inserted) SavepointStatements::run(savepoint->undo);
                SavepointStatements::run(savepoint->release);
            } catch (const std::exception& e) {
                return failed(wrap("failed to release savepoint", detail::errorFrom(e)));
            }
        }
        if (inserted)
            ++outcome.stored;
        else
            outcome.refused.push_back({i, wrap("failed to execute insert statement", inserted.error().error)});
    }

    // Statements are finished before the commit so that nothing of this cycle holds the file afterwards.
    insert.reset();
    savepoint.reset();
    try {
        db.exec("COMMIT");
    } catch (const std::exception& e) {
        return failed(wrap("failed to commit transaction", detail::errorFrom(e)));
    }
    return outcome;
}

}  // namespace

Result<CycleOutcome> Database::AppendVerifyRecords(std::span<const VerifyRecord> records) const {
    if (!DB) return fail("Database connection is nil");
    if (records.empty()) return CycleOutcome{};

    auto conn = DB->Acquire();
    if (!conn) return fail(wrap("failed to begin transaction", conn.error()));
    SQLite::Database& db = **conn;

    // The table refuses a record rarely, and a savepoint around every record costs most of the cycle's time,
    // so the cycle first goes in with plain inserts and is redone with savepoints only after a refusal.
    Attempt attempt = storeCycle(db, records, false);
    if (!attempt && attempt.error().retryWithSavepoints) attempt = storeCycle(db, records, true);
    if (!attempt) return fail(std::move(attempt.error().error));
    return std::move(*attempt);
}

}  // namespace velmorad
