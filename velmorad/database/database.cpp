/*
 * Implements the verification-log store on top of a ConnectionPool. NewDatabase makes sure the
 * file exists, and Init opens one connection to create the table and indexes. Each Database method
 * then borrows its own connection for the length of one call. Reads fill a VerifyLogRow through
 * scanRow, which sends each of the ten result columns to an integer, to a string or to the
 * nullable timestamp. Every method first checks that the pool pointer is set. The free functions
 * at the end send a null Database pointer to a static default Database, so callers get that
 * method's no-connection error.
 */
#include "velmorad/database/database.hpp"

#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "velmorad/database/sql.hpp"
#include "velmorad/database/statement_support.hpp"
#include "velmorad/support/log.hpp"

namespace velmorad {
namespace {

constexpr const char* kNoConnection = "database connection is nil";
// The append has always said it with a capital letter; callers and logs match on the exact text.
constexpr const char* kNoConnectionAppend = "Database connection is nil";

// A null pointer is answered by a default-constructed Database, so the call returns that method's
// own no-connection error.
const Database& orAbsent(const Database* db) {
    static const Database absent;
    return db ? *db : absent;
}

// Reads MAX(host_boot_count) as a signed 32-bit value that may be NULL (NULL: the chip has no rows).
Result<std::int32_t> maxAsInt32(const SQLite::Column& column) {
    // An aggregate over no rows still yields one row holding NULL, which is reported as 0.
    if (column.isNull()) return 0;
    auto wide = detail::scanInt64(column, 0);
    if (!wide) return fail(wide.error());
    // A stored value outside int32, for example 3000000000, fails instead of wrapping.
    if (*wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max())
        return fail(errorf("converting {} to int32: value out of range", *wide));
    return static_cast<std::int32_t>(*wide);
}

// Reads a row into `row`, whose strings keep their capacity from the previous row.
Status scanRow(const SQLite::Statement& rows, VerifyLogRow& row) {
    // The two tables are indexed by result column. A non-null entry in integers or texts says
    // where that column goes, and column 6, with neither, is the timestamp. This order must match
    // the column order of the queries.
    std::int64_t* const integers[] = {&row.id, &row.verify_target, nullptr, nullptr, &row.bmc_boot_count,
                                      &row.host_boot_count, nullptr, nullptr, &row.verify_result, nullptr};
    std::string* const texts[] = {nullptr, nullptr, &row.basis, &row.hash, nullptr,
                                  nullptr, nullptr, &row.chipid, nullptr, &row.name};
    // Cleared first because the row object is reused, so a NULL timestamp would otherwise keep the
    // previous row's value.
    row.timestamp.reset();
    for (int i = 0; i < 10; ++i) {
        const SQLite::Column column = rows.getColumn(i);
        if (integers[i]) {
            auto v = detail::scanInt64(column, i);
            if (!v) return fail(v.error());
            *integers[i] = *v;
        } else if (texts[i]) {
            // A NULL text column is an error; scanText is called only to build that error.
            if (column.isNull()) return fail(detail::scanText(column, i).error());
            // Copies the raw bytes with their length, so embedded NULs and non-UTF-8 text survive,
            // and assign reuses the string's buffer.
            texts[i]->assign(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
        } else if (!column.isNull()) {  // timestamp, the one column that may be NULL
            auto v = detail::scanInt64(column, i);
            if (!v) return fail(v.error());
            row.timestamp = *v;
        }
    }
    return {};
}

}  // namespace

Result<std::shared_ptr<ConnectionPool>> Init(const std::string& dbfile) {
    // Making the pool opens nothing, so it cannot fail; the file is first opened for the creation statement,
    // and that is where a missing directory or a file that is not a database shows up.
    auto pool = std::make_shared<ConnectionPool>(dbfile);
    auto conn = pool->Acquire();
    if (!conn) return fail(wrap("failed to create table", conn.error()));
    try {
        (*conn)->exec(sql::createTableSQL);
    } catch (const std::exception& e) {
        return fail(wrap("failed to create table", detail::errorFrom(e)));
    }
    // The indexes only make queries cheaper. A table that another program made without the indexed columns,
    // or a writer holding the file, must not cost the service its log, so a failure here is left for the
    // next start to mend.
    for (const char* index : sql::createIndexesSQL) (*conn)->tryExec(index);
    // When conn leaves scope its connection goes back to the pool as the first idle one.
    return pool;
}

std::shared_ptr<Database> NewDatabase(std::string_view dbFile) {
    // An empty name selects the default file name, relative to the working directory.
    const std::string name = dbFile.empty() ? std::string("tpcm.db") : std::string(dbFile);

    struct stat st {};
    // A file is created only when stat reports it missing; other stat failures take the else
    // branch. The new empty file is closed at once, and SQLite opens it later.
    if (::stat(name.c_str(), &st) != 0 && errno == ENOENT) {
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            // errno is read right after the failed open, before logging can change it.
            const std::string reason = std::generic_category().message(errno);
            logx::printf("Error creating database file {}: open {}: {}\n", name, name, reason);
            return nullptr;
        }
        ::close(fd);
        logx::printf("Database file {} created successfully.\n", name);
    } else {
        // Also when the status cannot be read for another reason: opening it will tell.
        logx::printf("Database file {} already exists.\n", name);
    }

    auto pool = Init(name);
    // Every failure is logged and answered with a null pointer, which the free functions below
    // turn into the no-connection error.
    if (!pool) {
        logx::printf("Failed to initialize database: {}\n", pool.error().message());
        return nullptr;
    }
    logx::printf("Database initialized successfully with file: {}\n", name);
    return std::make_shared<Database>(name, std::move(*pool));
}

Status Database::Close() const {
    if (!DB) return fail(kNoConnection);
    if (auto st = DB->Close(); !st) return fail(wrap("failed to close database", st.error()));
    return {};
}

Status Database::AppendVerifyRecord(std::string_view name, std::string_view basis, std::string_view hash,
                                    std::string_view chipid, std::uint64_t bmcBootCount,
                                    std::uint64_t hostBootCount, std::uint64_t verifyTarget,
                                    std::uint64_t timeStamp, std::int64_t verifyResult) const {
    // Copies every view into owned strings before the single-record insert.
    return AppendVerifyRecord(VerifyRecord{
        .name = std::string(name),
        .basis = std::string(basis),
        .hash = std::string(hash),
        .chipid = std::string(chipid),
        .bmcBootCount = bmcBootCount,
        .hostBootCount = hostBootCount,
        .verifyTarget = verifyTarget,
        .timeStamp = timeStamp,
        .verifyResult = verifyResult,
    });
}

Status Database::AppendVerifyRecord(const VerifyRecord& record) const {
    if (!DB) return fail(kNoConnectionAppend);
    auto conn = DB->Acquire();
    if (!conn) return fail(wrap("failed to prepare statement", conn.error()));
    // The statement is held in an optional so that a prepare failure can be caught apart from the
    // insert's.
    std::optional<SQLite::Statement> insert;
    try {
        insert.emplace(**conn, sql::insertSQL);
    } catch (const std::exception& e) {
        return fail(wrap("failed to prepare statement", detail::errorFrom(e)));
    }
    // No explicit transaction: the engine commits the one row on its own, and a refused row leaves nothing.
    if (auto done = detail::insertRecord(*insert, record); !done)
        return fail(wrap("failed to execute insert statement", done.error().error));
    return {};
}

Result<std::uint64_t> Database::GetMaxHostBootCount(std::string_view chipid) const {
    if (!DB) return fail(kNoConnection);
    constexpr const char* context = "failed to query max host_boot_count";
    auto conn = DB->Acquire();
    if (!conn) return fail(wrap(context, conn.error()));
    try {
        SQLite::Statement query(**conn, sql::maxHostBootCountSQL);
        query.bind(1, std::string(chipid));
        // No row at all is reported as 0, like a NULL maximum.
        if (!query.executeStep()) return 0;
        auto max = maxAsInt32(query.getColumn(0));
        if (!max) return fail(wrap(context, max.error()));
        // Sign-extended on purpose: the count was stored from a signed read and goes back the same way.
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(*max));
    } catch (const std::exception& e) {
        return fail(wrap(context, detail::errorFrom(e)));
    }
}

Result<std::vector<VerifyLogRow>> Database::RecordsOfHostBoot(std::string_view chipid,
                                                              std::uint64_t hostBootCount) const {
    if (!DB) return fail(kNoConnection);
    constexpr const char* context = "failed to query records";
    auto conn = DB->Acquire();
    if (!conn) return fail(wrap(context, conn.error()));
    std::vector<VerifyLogRow> list;
    try {
        // The unsigned count is converted to the signed value that gets bound; a count that does
        // not convert fails before the query runs.
        auto boot = detail::toInt64(hostBootCount, 2);
        if (!boot) return fail(wrap(context, boot.error()));
        SQLite::Statement rows(**conn, sql::recordsOfHostBootSQL);
        rows.bind(1, std::string(chipid));
        rows.bind(2, *boot);
        // One row object is reused for scanning and copied into the list, so its strings keep
        // their capacity across rows.
        VerifyLogRow row;
        while (rows.executeStep()) {
            if (auto scanned = scanRow(rows, row); !scanned) return fail(wrap("failed to scan row", scanned.error()));
            list.push_back(row);
        }
    } catch (const std::exception& e) {
        return fail(wrap(context, detail::errorFrom(e)));
    }
    return list;
}

Status Database::ForEachRecordByHostBootCount(std::uint64_t start, std::uint64_t end, bool seachWithChipid,
                                              std::string_view chipid,
                                              const std::function<void(const VerifyLogRow&)>& visit) const {
    if (!DB) return fail(kNoConnection);
    // When no chip is searched for, or the id is empty, "%" is bound in place of the id.
    const std::string pattern = seachWithChipid && !chipid.empty() ? std::string(chipid) : std::string("%");

    auto conn = DB->Acquire();
    if (!conn) return fail(wrap("failed to query records", conn.error()));
    std::optional<SQLite::Statement> rows;
    try {
        auto from = detail::toInt64(start, 2);
        auto to = detail::toInt64(end, 3);
        if (!from) return fail(wrap("failed to query records", from.error()));
        if (!to) return fail(wrap("failed to query records", to.error()));
        rows.emplace(**conn, sql::recordsByHostBootCountSQL);
        // Seven parameters: the pattern three times and the range twice, placed where the query
        // expects them; the bind order must follow its placeholders.
        rows->bind(1, pattern);
        rows->bind(2, *from);
        rows->bind(3, *to);
        rows->bind(4, pattern);
        rows->bind(5, pattern);
        rows->bind(6, *from);
        rows->bind(7, *to);
    } catch (const std::exception& e) {
        return fail(wrap("failed to query records", detail::errorFrom(e)));
    }

    VerifyLogRow row;
    for (;;) {
        // Only the step is guarded. An exception from visit is not caught here; while it unwinds,
        // rows is destroyed before conn, so the statement is finished before the lease returns the
        // connection.
        try {
            if (!rows->executeStep()) break;
        } catch (const std::exception& e) {
            return fail(wrap("error iterating over rows", detail::errorFrom(e)));
        }
        if (auto scanned = scanRow(*rows, row); !scanned) return fail(wrap("failed to scan row", scanned.error()));
        // visit gets a reference to the reused row, valid only until the next step, so a caller
        // that keeps it must copy it.
        visit(row);
    }
    return {};
}

Result<std::vector<VerifyLogRow>> Database::GetRecordsByHostBootCount(std::uint64_t start, std::uint64_t end,
                                                                      bool seachWithChipid,
                                                                      std::string_view chipid) const {
    // Each visited row is copied, because ForEachRecordByHostBootCount reuses one row object.
    std::vector<VerifyLogRow> list;
    auto done = ForEachRecordByHostBootCount(start, end, seachWithChipid, chipid,
                                             [&list](const VerifyLogRow& row) { list.push_back(row); });
    if (!done) return fail(std::move(done.error()));
    return list;
}

Status AppendVerifyRecord(const Database* db, const VerifyRecord& record) {
    return orAbsent(db).AppendVerifyRecord(record);
}

// With a null pointer the append's capital-letter error comes before the empty-batch case, because
// AppendVerifyRecords checks DB first.
Result<CycleOutcome> AppendVerifyRecords(const Database* db, std::span<const VerifyRecord> records) {
    return orAbsent(db).AppendVerifyRecords(records);
}

Result<std::uint64_t> GetMaxHostBootCount(const Database* db, std::string_view chipid) {
    return orAbsent(db).GetMaxHostBootCount(chipid);
}

Result<std::vector<VerifyLogRow>> RecordsOfHostBoot(const Database* db, std::string_view chipid,
                                                    std::uint64_t hostBootCount) {
    return orAbsent(db).RecordsOfHostBoot(chipid, hostBootCount);
}

Status ForEachRecordByHostBootCount(const Database* db, std::uint64_t start, std::uint64_t end, bool seachWithChipid,
                                    std::string_view chipid, const std::function<void(const VerifyLogRow&)>& visit) {
    return orAbsent(db).ForEachRecordByHostBootCount(start, end, seachWithChipid, chipid, visit);
}

Result<std::vector<VerifyLogRow>> GetRecordsByHostBootCount(const Database* db, std::uint64_t start,
                                                            std::uint64_t end, bool seachWithChipid,
                                                            std::string_view chipid) {
    return orAbsent(db).GetRecordsByHostBootCount(start, end, seachWithChipid, chipid);
}

}  // namespace velmorad
