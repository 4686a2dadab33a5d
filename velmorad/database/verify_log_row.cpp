/*
 * Writes a VerifyLogRow as JSON in two ways. to_json builds an nlohmann value. AppendJson writes
 * the text directly, with the keys in the same ascending order that the library's object keeps.
 * appendText writes printable ASCII strings between quotes as they are and hands any other string
 * to the library's dump. That way the escaping and the replacement of invalid bytes match what the
 * library would produce.
 */
#include "velmorad/database/verify_log_row.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace velmorad {
namespace {

void appendText(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x20 to 0x7f need no JSON escape except the quote and the backslash, so such
        // strings can be copied between quotes.
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    // Escapes, non-ASCII and invalid bytes are rare in the log: the library writes them exactly as a whole
    // dump would.
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void appendNumber(std::string& out, std::int64_t value) {
    // The longest int64, -9223372036854775808, is 20 characters, so the buffer always has room and
    // to_chars cannot fail.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, written.ptr);
}

}  // namespace

void to_json(nlohmann::json& j, const VerifyLogRow& row) {
    j = nlohmann::json{
        {"id", row.id},
        {"verify_target", row.verify_target},
        {"basis", row.basis},
        {"hash", row.hash},
        {"bmc_boot_count", row.bmc_boot_count},
        {"host_boot_count", row.host_boot_count},
        {"timestamp", row.timestamp ? nlohmann::json(*row.timestamp) : nlohmann::json(nullptr)},
        {"chipid", row.chipid},
        {"verify_result", row.verify_result},
        {"name", row.name},
    };
}

}  // namespace velmorad

namespace velmorad {

// The keys in the ascending order in which the JSON object keeps them.
void AppendJson(std::string& out, const VerifyLogRow& row) {
    out += "{\"basis\":";
    appendText(out, row.basis);
    out += ",\"bmc_boot_count\":";
    appendNumber(out, row.bmc_boot_count);
    out += ",\"chipid\":";
    appendText(out, row.chipid);
    out += ",\"hash\":";
    appendText(out, row.hash);
    out += ",\"host_boot_count\":";
    appendNumber(out, row.host_boot_count);
    out += ",\"id\":";
    appendNumber(out, row.id);
    out += ",\"name\":";
    appendText(out, row.name);
    out += ",\"timestamp\":";
    // Mirrors to_json: a missing timestamp writes the literal null, so the key is always present.
    if (row.timestamp)
        appendNumber(out, *row.timestamp);
    else
        out += "null";
    out += ",\"verify_result\":";
    appendNumber(out, row.verify_result);
    out += ",\"verify_target\":";
    appendNumber(out, row.verify_target);
    out += '}';
}

}  // namespace velmorad
