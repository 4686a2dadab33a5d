#pragma once
// Decoding of API request bodies into request records, and the required-field check.
//
// The rules clients see:
//   - only the first JSON value of the body is read; what follows it is ignored;
//   - an empty or blank body is "EOF", a body that ends inside the value "unexpected EOF";
//   - the value is an object, or null (record stays zero); keys match a record key exactly, else
//     ignoring ASCII case; unknown keys are ignored; a repeated key takes its last value; a null value
//     leaves the member as it is;
//   - integer members take only integer literals within their range, text members only strings, the
//     boolean member only true/false;
//   - the whole value is checked for syntax before any member is set, so a syntax fault wins over a
//     type fault; of several type faults the first is reported.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace velmorad::router::v1 {

// One member of a request record: its name (quoted by the required-field check), its JSON key and
// where its value goes. The pointee's type is the member's type.
struct Field {
    std::string_view member;
    std::string_view key;
    bool required = false;
    std::variant<std::string*, std::uint8_t*, std::uint32_t*, std::int32_t*, bool*> target;
};

// Fills the fields from the body; on a fault the error's message is the text the client gets.
Status DecodeJSON(std::string_view body, std::span<const Field> fields);

// One line "Key: '<member>' Error:Field validation for '<member>' failed on the 'required' tag" per
// required member that is empty or zero, in field order, joined by '\n'.
Status CheckRequired(std::span<const Field> fields);

}  // namespace velmorad::router::v1
