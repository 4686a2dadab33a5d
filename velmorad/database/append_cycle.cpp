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

}  // namespace

Result<CycleOutcome> Database::AppendVerifyRecords(std::span<const VerifyRecord> records) const {
    if (!DB) return fail("Database connection is nil");
    CycleOutcome outcome;
    if (records.empty()) return outcome;

    auto conn = DB->Acquire();
    if (!conn) return fail(wrap("failed to begin transaction", conn.error()));
    SQLite::Database& db = **conn;
    // IMMEDIATE takes the write lock up front, so the cycle waits for another writer at the start (up to the
    // busy time-out) instead of failing halfway when it first writes.
    try {
        db.exec("BEGIN IMMEDIATE");
    } catch (const std::exception& e) {
        return fail(wrap("failed to begin transaction", detail::errorFrom(e)));
    }
    RollbackUnlessCommitted guard(db);

    std::optional<SQLite::Statement> insert;
    std::optional<SavepointStatements> savepoint;
    try {
        insert.emplace(db, sql::insertSQL);
        savepoint.emplace(db);
    } catch (const std::exception& e) {
        return fail(wrap("failed to prepare statement", detail::errorFrom(e)));
    }

    for (std::size_t i = 0; i < records.size(); ++i) {
        try {
            SavepointStatements::run(savepoint->open);
        } catch (const std::exception& e) {
            return fail(wrap("failed to create savepoint", detail::errorFrom(e)));
        }
        auto inserted = detail::insertRecord(*insert, records[i]);
        // A refusal that took the whole transaction with it (a trigger's RAISE(ROLLBACK)) cannot be
        // skipped: the records before it are gone too.
        if (!inserted && (!inserted.error().refused || !inTransaction(db)))
            return fail(wrap("failed to execute insert statement", inserted.error().error));
        try {
            if (!inserted) SavepointStatements::run(savepoint->undo);
            SavepointStatements::run(savepoint->release);
        } catch (const std::exception& e) {
            return fail(wrap("failed to release savepoint", detail::errorFrom(e)));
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
        return fail(wrap("failed to commit transaction", detail::errorFrom(e)));
    }
    return outcome;
}

}  // namespace velmorad
