// Opening the store: the file and table on first start, the log lines, keeping rows across starts, and the
// ways creation fails (leaving the store absent).

#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "velmorad/database/sql.hpp"

namespace velmorad::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// True for the logger's "YYYY/MM/DD HH:MM:SS " prefix.
bool HasTimePrefix(const std::string& line) {
    // Each 'd' in the shape stands for any digit and every other character must match exactly, so
    // "2024/01/05 09:03:07 " fits, but a one-digit hour like "9:03" fails on the position of the
    // colon.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // The cast to unsigned char keeps std::isdigit defined for bytes above 127.
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

// Each log message as it came out, with its date-and-time prefix checked and removed.
std::vector<std::string> LogMessages(const std::string& captured) {
    std::vector<std::string> out;
    std::istringstream in(captured);
    for (std::string line; std::getline(in, line);) {
        // EXPECT rather than ASSERT, so a line without the prefix is reported but the remaining
        // lines are still collected.
        EXPECT_TRUE(HasTimePrefix(line)) << line;
        // The prefix "YYYY/MM/DD HH:MM:SS " is 20 characters; std::min keeps substr from throwing
        // on a line shorter than that.
        out.push_back(line.substr(std::min(line.size(), std::size_t{20})));
    }
    return out;
}

// Pairs the store, which is null when creation fails, with the log lines printed while it was
// being created.
struct Opened {
    std::shared_ptr<Database> store;
    std::vector<std::string> log;
};

// Stderr is captured only around NewDatabase, so the returned log holds just the creation messages
// with their time prefixes removed.
Opened Open(const std::string& name) {
    ::testing::internal::CaptureStderr();
    auto store = NewDatabase(name);
    return {store, LogMessages(::testing::internal::GetCapturedStderr())};
}

// Names that start with "sqlite_" are left out, so only indexes created explicitly are counted and
// the engine's automatic ones are not.
std::vector<std::string> IndexNames(const std::string& file) {
    auto db = RawConnection(file);
    SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'verify_logs' "
                            "AND name NOT LIKE 'sqlite_%' ORDER BY name");
    std::vector<std::string> names;
    while (q.executeStep()) names.push_back(q.getColumn(0).getString());
    return names;
}

// The table's creation statement that every program sharing the file uses, written out here rather than
// taken from the store, so that a change to the store's copy shows.
const char* const kCreateTable =
    "\n\tCREATE TABLE IF NOT EXISTS verify_logs (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tverify_target INTEGER NOT NULL,\n\t\tbasis TEXT NOT NULL CHECK(length(basis) = 64),\n"
    "\t\thash TEXT NOT NULL CHECK(length(hash) = 64),\n\t\tbmc_boot_count INTEGER NOT NULL DEFAULT 0,\n"
    "\t\thost_boot_count INTEGER NOT NULL DEFAULT 0,\n\t\ttimestamp INTEGER,\n"
    "\t\tchipid TEXT NOT NULL CHECK(length(chipid) = 32),\n\t\tverify_result INTEGER NOT NULL DEFAULT 0,\n"
    "\t\tname TEXT CHECK(length(name) <= 128)\n\t);";

// The text the engine keeps for the table, which other programs read back.
std::string StoredDefinition(const std::string& file) {
    auto db = RawConnection(file);
    // execAndGet returns the first column of the first row, the creation text exactly as it was
    // stored.
    return db.execAndGet("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'verify_logs'").getString();
}

// Each column as "name TYPE [NOT NULL] [DEFAULT x] [PRIMARY KEY]", in table order.
std::vector<std::string> Columns(const std::string& file) {
    auto db = RawConnection(file);
    // The column "notnull" is quoted because NOTNULL is also a keyword in SQLite's grammar.
    SQLite::Statement q(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('verify_logs')");
    std::vector<std::string> columns;
    while (q.executeStep()) {
        std::string c = q.getColumn(0).getString() + " " + q.getColumn(1).getString();
        if (q.getColumn(2).getInt() != 0) c += " NOT NULL";
        // dflt_value holds the default as SQL text, so a default of 0 gives " DEFAULT 0" and a
        // column with no default adds nothing.
        if (!q.getColumn(3).isNull()) c += " DEFAULT " + q.getColumn(3).getString();
        if (q.getColumn(4).getInt() != 0) c += " PRIMARY KEY";
        columns.push_back(c);
    }
    return columns;
}

TEST(Creation, TableDefinitionIsTheOneOtherProgramsRead) {
    TempDir dir;
    const std::string file = dir.file("log.db"), reference = dir.file("reference.db");
    ASSERT_NE(Open(file).store, nullptr);
    // The same statement is run on a second, separate file, so the comparison below catches any
    // change in whitespace or column order, not only changes in meaning.
    RawConnection(reference).exec(kCreateTable);

    EXPECT_EQ(StoredDefinition(file), StoredDefinition(reference));
    // The per-column view checks the constraints that the text comparison cannot show on its own,
    // such as which columns carry NOT NULL or a default.
    EXPECT_THAT(Columns(file),
                ElementsAre("id INTEGER PRIMARY KEY", "verify_target INTEGER NOT NULL", "basis TEXT NOT NULL",
                            "hash TEXT NOT NULL", "bmc_boot_count INTEGER NOT NULL DEFAULT 0",
                            "host_boot_count INTEGER NOT NULL DEFAULT 0", "timestamp INTEGER",
                            "chipid TEXT NOT NULL", "verify_result INTEGER NOT NULL DEFAULT 0", "name TEXT"));
}

TEST(Creation, FirstStartCreatesFileAndTableAndLaterStartsKeepTheRows) {
    TempDir dir;
    const std::string file = dir.file("log.db");

    auto first = Open(file);
    ASSERT_NE(first.store, nullptr);
    EXPECT_EQ(first.store->DBFile, file);
    EXPECT_THAT(first.log, ElementsAre("Database file " + file + " created successfully.",
                                       "Database initialized successfully with file: " + file));
    EXPECT_EQ(CountRows(file), 0);
    ASSERT_TRUE(first.store->AppendVerifyRecord(Record(kChipA, 10, 1, 1)).has_value());
    // The first store is closed before the second start, so the row has to survive through the
    // file itself.
    ASSERT_TRUE(first.store->Close().has_value());

    auto second = Open(file);
    ASSERT_NE(second.store, nullptr);
    EXPECT_THAT(second.log, ElementsAre("Database file " + file + " already exists.",
                                        "Database initialized successfully with file: " + file));
    // The range 0 to 10 across all chips covers the single stored record (host boot count 1,
    // target 10), which has id 1.
    auto rows = second.store->GetRecordsByHostBootCount(0, 10, false, "");
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(Ids(*rows), std::vector<std::int64_t>{1});
}

TEST(Creation, EmptyNameOpensTpcmDbInTheWorkingDirectory) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    // A relative "tpcm.db" resolves against the working directory. The directory is restored
    // before any ASSERT can return early, so a failure cannot leave later tests running in the
    // temporary directory.
    std::filesystem::current_path(dir.path());
    auto opened = Open("");
    std::filesystem::current_path(previous);

    ASSERT_NE(opened.store, nullptr);
    EXPECT_EQ(opened.store->DBFile, "tpcm.db");
    EXPECT_THAT(opened.log, ElementsAre("Database file tpcm.db created successfully.",
                                        "Database initialized successfully with file: tpcm.db"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "tpcm.db"));
    EXPECT_EQ(CountRows(dir.file("tpcm.db")), 0);
}

TEST(Creation, FileThatIsNotADatabaseLeavesTheStoreAbsent) {
    TempDir dir;
    const std::string file = dir.file("notes.txt");
    std::ofstream(file) << "these are not the pages of a database, just some text long enough to be read\n";

    auto opened = Open(file);
    EXPECT_EQ(opened.store, nullptr);
    // The file already exists, so the first line says so. Opening fails only when the table is
    // created, which gives the second line.
    ASSERT_EQ(opened.log.size(), 2u);
    EXPECT_EQ(opened.log[0], "Database file " + file + " already exists.");
    EXPECT_THAT(opened.log[1], StartsWith("Failed to initialize database: failed to create table: "));

    // Init exposes the error chain that the log only prints. The outer message gives the step that
    // failed, and its cause carries the engine's own text.
    auto pool = Init(file);
    ASSERT_FALSE(pool.has_value());
    EXPECT_THAT(pool.error().message(), StartsWith("failed to create table: "));
    ASSERT_NE(pool.error().cause(), nullptr);
    EXPECT_THAT(pool.error().cause()->message(), HasSubstr("not a database"));
}

TEST(Creation, MissingDirectoryLeavesTheStoreAbsent) {
    TempDir dir;
    // The parent directory does not exist. The failure is logged when the file is created, and the
    // directory is not made on the way.
    const std::string file = dir.file("no-such-dir/log.db");

    auto opened = Open(file);
    EXPECT_EQ(opened.store, nullptr);
    ASSERT_EQ(opened.log.size(), 1u);
    EXPECT_THAT(opened.log[0], StartsWith("Error creating database file " + file + ": "));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-dir"));
}

TEST(AbsentStore, EveryOperationAnswersWithItsNoConnectionMessage) {
    const VerifyRecord record = Record(kChipA, 10, 1, 1);
    // Reduces any result to an empty optional on success, or a copy of its error, so operations
    // with different value types fit one table.
    auto errorOf = [](const auto& result) { return result ? std::optional<Error>() : std::optional(result.error()); };
    struct Case {
        const char* operation;
        std::function<std::optional<Error>(const Database*)> run;
        const char* message;
    };
    // The expected text differs in capitalisation between the read operations and the append
    // operations, and each is checked exactly as written.
    const Case cases[] = {
        {"GetMaxHostBootCount", [&](const Database* db) { return errorOf(GetMaxHostBootCount(db, kChipA)); },
         "database connection is nil"},
        {"GetRecordsByHostBootCount",
         [&](const Database* db) { return errorOf(GetRecordsByHostBootCount(db, 0, 100, true, kChipA)); },
         "database connection is nil"},
        {"AppendVerifyRecord", [&](const Database* db) { return errorOf(AppendVerifyRecord(db, record)); },
         "Database connection is nil"},
        {"AppendVerifyRecords",
         [&](const Database* db) { return errorOf(AppendVerifyRecords(db, std::span(&record, 1))); },
         "Database connection is nil"},
    };
    // No store at all, and a store record without a connection, answer alike.
    const Database noConnection;
    for (const auto& c : cases) {
        // Each operation runs twice, once with a null pointer and once with a default-constructed
        // Database. Both must fail with a plain message and no cause, because no engine call is
        // made.
        for (const Database* db : {static_cast<const Database*>(nullptr), &noConnection}) {
            auto error = c.run(db);
            ASSERT_TRUE(error.has_value()) << c.operation;
            EXPECT_EQ(error->message(), c.message) << c.operation;
            EXPECT_EQ(error->cause(), nullptr) << c.operation;
        }
    }
    EXPECT_EQ(noConnection.Close().error().message(), "database connection is nil");
}

TEST(Creation, OlderFileGainsTheIndexesAndKeepsItsRows) {
    TempDir dir;
    const std::string file = dir.file("old.db");
    {
        // The inner block destroys the raw connection before the store opens the file.
        auto db = RawConnection(file);
        db.exec(kCreateTable);
        // host_boot_count is written as 7, which is the maximum expected after the store opens the
        // file.
        db.exec("INSERT INTO verify_logs (verify_target, basis, hash, bmc_boot_count, host_boot_count, timestamp, "
                "chipid, verify_result, name) VALUES (10, '" + std::string(64, 'A') + "', '" + std::string(64, 'B') +
                "', 3, 7, 1, '" + kChipA + "', 0, 'Linux Kernel')");
    }
    ASSERT_TRUE(IndexNames(file).empty());

    auto opened = Open(file);
    ASSERT_NE(opened.store, nullptr);
    // On opening, the store adds each statement in createIndexesSQL to a file made before those
    // indexes existed.
    EXPECT_EQ(IndexNames(file).size(), std::size(sql::createIndexesSQL));
    auto max = opened.store->GetMaxHostBootCount(kChipA);
    ASSERT_TRUE(max.has_value());
    EXPECT_EQ(*max, 7u);
}

TEST(Creation, ForeignTableOfTheSameNameIsLeftAsItIs) {
    TempDir dir;
    const std::string file = dir.file("foreign.db");
    // CREATE TABLE IF NOT EXISTS does not replace this table, so the store starts on top of a
    // table with different columns.
    RawConnection(file).exec("CREATE TABLE verify_logs (id INTEGER PRIMARY KEY, note TEXT)");

    auto opened = Open(file);
    ASSERT_NE(opened.store, nullptr) << "a table the store did not make must not cost the service its start";
    EXPECT_TRUE(IndexNames(file).empty());
    auto rows = opened.store->GetRecordsByHostBootCount(0, 10, false, "");
    ASSERT_FALSE(rows.has_value());
    // The read fails when it is prepared, because the foreign table has none of the columns the
    // query names.
    EXPECT_THAT(rows.error().message(), StartsWith("failed to query records: no such column"));
}

TEST(Close, OperationsAfterCloseFailWithTheirOwnContext) {
    TempDir dir;
    const std::string file = dir.file("closed.db");
    auto opened = Open(file);
    ASSERT_NE(opened.store, nullptr);
    // The shared_ptr in opened keeps the object alive after Close, so the operations below run on
    // a store whose connection is closed.
    const Database& store = *opened.store;
    ASSERT_TRUE(store.Close().has_value());
    EXPECT_TRUE(store.Close().has_value()) << "closing twice is harmless";

    const VerifyRecord record = Record(kChipA, 10, 1, 1);
    // Each failure keeps its operation's prefix: a single append fails when it prepares, and a
    // batch fails earlier, when it begins its transaction.
    EXPECT_EQ(store.AppendVerifyRecord(record).error().message(), "failed to prepare statement: database is closed");
    EXPECT_EQ(store.AppendVerifyRecords(std::span(&record, 1)).error().message(),
              "failed to begin transaction: database is closed");
    EXPECT_EQ(store.GetMaxHostBootCount(kChipA).error().message(),
              "failed to query max host_boot_count: database is closed");
    EXPECT_EQ(store.GetRecordsByHostBootCount(0, 1, false, "").error().message(),
              "failed to query records: database is closed");
    EXPECT_EQ(CountRows(file), 0);
}

}  // namespace
}  // namespace velmorad::testing
