#pragma once
// ResultEnvelope: the answer of every service operation, success or failure. It always carries exactly
// "success", "error" and "data"; "data" is null unless an operation put its result there.

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace velmorad {

// The status record of the attached device. Written with its members in this order.
struct Tpcm {
    std::string VID;
    std::string PID;
    std::string Manufacturer;
    bool Alive = false;
    bool Trustable = false;

    bool operator==(const Tpcm&) const = default;
};

// Data already written as JSON text by the operation that made it: a large list rendered row by row, so
// that the answer never holds a JSON value of every row beside its text.
struct RenderedJson {
    std::string text;
};

struct ResultEnvelope {
    bool success = false;
    std::string error;
    // monostate: null; json: a map or a list of maps; Tpcm: the status record; RenderedJson: a list as text.
    std::variant<std::monostate, nlohmann::json, Tpcm, RenderedJson> data;

    bool data_is_null() const;
};

// A fresh envelope with the given flag and message and null data; the message goes in unchanged.
ResultEnvelope Response(bool success, std::string error);

// Compact JSON: {"data":...,"error":...,"success":...}, map keys in ascending byte order, the Tpcm record
// in member order. Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string ToJSON(const ResultEnvelope& envelope);
// The same text; rendered data is taken over as the answer's buffer instead of being copied.
std::string ToJSON(ResultEnvelope&& envelope);

}  // namespace velmorad
