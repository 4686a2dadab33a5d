#pragma once
// Shared by the store's operations: binding a record to the insert statement, reading columns the way the
// log's readers expect, and turning engine exceptions into errors.

#include <cstdint>
#include <exception>
#include <string>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include "common/error.hpp"
#include "velmorad/database/verify_record.hpp"

namespace velmorad::detail {

// Why an insert failed, and whether the table refused this record alone (a constraint, a value too large)
// rather than the engine failing as a whole (busy, I/O, a closed pool).
struct InsertFailure {
    Error error;
    bool refused;
};

Error errorFrom(const std::exception& e);

// SQLite integers are signed 64-bit; a larger unsigned value cannot be stored faithfully.
Result<std::int64_t> toInt64(std::uint64_t value, int place);

// Binds the nine values in the insert statement's order and runs it once. The statement is reset first, so
// one prepared statement serves many records.
std::expected<void, InsertFailure> insertRecord(SQLite::Statement& insert, const VerifyRecord& record);

// A NOT NULL integer or text column; a NULL or a text that is no integer is an error naming the column.
Result<std::int64_t> scanInt64(const SQLite::Column& column, int index);
Result<std::string> scanText(const SQLite::Column& column, int index);

}  // namespace velmorad::detail
