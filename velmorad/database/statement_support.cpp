/*
 * Turns a VerifyRecord into one run of the insert statement and turns result columns back into
 * plain values, with every failure becoming an Error instead of an exception. insertRecord resets
 * the statement, converts the four unsigned fields to signed 64-bit, binds the texts in place and
 * runs it. Exceptions from the engine are sorted by refusedByTable into record-level refusals and
 * whole-store failures, which InsertFailure carries back to the caller. scanInt64 and scanText
 * read single columns and name the column in any error.
 */
#include "velmorad/database/statement_support.hpp"

#include <charconv>
#include <limits>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>


namespace velmorad::detail {
namespace {

bool refusedByTable(int code) {
    // Masking to the low 8 bits gives the primary result code whether an extended or a primary
    // code is passed, so a CHECK violation still lands on SQLITE_CONSTRAINT.
    switch (code & 0xff) {
        // These three mean the row itself was unacceptable; any other code, such as busy or I/O,
        // returns false and is treated as a failure of the whole store.
        case SQLITE_CONSTRAINT:
        case SQLITE_TOOBIG:
        case SQLITE_MISMATCH:
            return true;
        default:
            return false;
    }
}

Error columnError(const SQLite::Column& column, int index, std::string_view what) {
    // Example: column index 3, name "hash": converting NULL to string is unsupported.
    return errorf("column index {}, name \"{}\": {}", index, column.getName(), what);
}

}  // namespace

Error errorFrom(const std::exception& e) { return Error(e.what()); }

Result<std::int64_t> toInt64(std::uint64_t value, int place) {
    // The place is the statement parameter, used only in the message. 9223372036854775807 passes;
    // 9223372036854775808 fails as "argument 5: …" when passed for the host boot count.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(errorf("argument {}: {} does not fit a signed 64-bit integer", place, value));
    return static_cast<std::int64_t>(value);
}

std::expected<void, InsertFailure> insertRecord(SQLite::Statement& insert, const VerifyRecord& r) {
    const std::uint64_t unsignedValues[] = {r.verifyTarget, r.bmcBootCount, r.hostBootCount, r.timeStamp};
    // Parallel arrays: unsignedValues[i] is bound to placeholder places[i], matching insertSQL's
    // verify_target, bmc_boot_count, host_boot_count and timestamp.
    const int places[] = {1, 4, 5, 6};
    try {
        insert.tryReset();  // its code repeats the previous run's failure, which is not this record's
        for (int i = 0; i < 4; ++i) {
            auto v = toInt64(unsignedValues[i], places[i]);
            // An out-of-range value is this record's own fault, so it is marked refused and the
            // statement is not run.
            if (!v) return std::unexpected(InsertFailure{v.error(), true});
            insert.bind(places[i], *v);
        }
        // The record outlives the statement's run, so the engine may read the texts in place.
        insert.bindNoCopy(2, r.basis);
        insert.bindNoCopy(3, r.hash);
        insert.bindNoCopy(7, r.chipid);
        // verifyResult is already signed, so it needs no range check.
        insert.bind(8, static_cast<std::int64_t>(r.verifyResult));
        insert.bindNoCopy(9, r.name);
        insert.exec();
        return {};
    } catch (const SQLite::Exception& e) {
        return std::unexpected(InsertFailure{errorFrom(e), refusedByTable(e.getErrorCode())});
    } catch (const std::exception& e) {
        // Any non-engine exception counts as a general failure, not a refusal.
        return std::unexpected(InsertFailure{errorFrom(e), false});
    }
}

Result<std::int64_t> scanInt64(const SQLite::Column& column, int index) {
    switch (column.getType()) {
        case SQLITE_INTEGER:
            return column.getInt64();
        case SQLITE_NULL:
            return fail(columnError(column, index, "converting NULL to int64 is unsupported"));
        default: {
            // Another writer may have left a number as text; take it when it is a whole integer.
            const std::string text = column.getString();
            std::int64_t value = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc{} || end != text.data() + text.size())
                return fail(columnError(column, index, fmt::format("converting \"{}\" to int64: invalid syntax", text)));
            return value;
        }
    }
}

Result<std::string> scanText(const SQLite::Column& column, int index) {
    if (column.isNull()) return fail(columnError(column, index, "converting NULL to string is unsupported"));
    return column.getString();
}

}  // namespace velmorad::detail
