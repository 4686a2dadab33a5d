/*
 * Writes a ResultEnvelope's JSON text by hand, as data, then error, then success. The keys come
 * out in that order without a json object for the whole answer. Map data and strings go through
 * nlohmann dump, with invalid UTF-8 replaced. The status record uses an ordered_json so its
 * members keep insertion order. Rendered text is pasted in unchanged, and the rvalue overload
 * reuses its buffer instead of copying it.
 */
#include "velmorad/services/response.hpp"

#include <string_view>
#include <utility>

namespace velmorad {
namespace {

constexpr auto kReplaceInvalid = nlohmann::json::error_handler_t::replace;

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, kReplaceInvalid); }

std::string dump(const Tpcm& t) {
    nlohmann::ordered_json j;
    j["vid"] = t.VID;
    j["pid"] = t.PID;
    j["manufacturer"] = t.Manufacturer;
    j["alive"] = t.Alive;
    j["trustable"] = t.Trustable;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

bool ResultEnvelope::data_is_null() const {
    // Both an empty variant and a json holding null count as null data; a Tpcm or rendered text
    // never does.
    if (std::holds_alternative<std::monostate>(data)) return true;
    const auto* j = std::get_if<nlohmann::json>(&data);
    return j != nullptr && j->is_null();
}

ResultEnvelope Response(bool success, std::string error) {
    ResultEnvelope e;
    e.success = success;
    e.error = std::move(error);
    return e;
}

namespace {

constexpr std::string_view kDataKey = "{\"data\":";

// Everything after the data: the error text and the success flag.
std::string tail(const ResultEnvelope& envelope) {
    // The error string goes through json so that it is quoted and escaped, with bad UTF-8 bytes
    // replaced.
    return ",\"error\":" + dump(nlohmann::json(envelope.error)) + ",\"success\":" +
           (envelope.success ? "true" : "false") + "}";
}

}  // namespace

std::string ToJSON(const ResultEnvelope& envelope) {
    std::string data = std::visit(
        [](const auto& d) -> std::string {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "null";
            } else if constexpr (std::is_same_v<T, RenderedJson>) {
                return d.text;
            } else {
                return dump(d);
            }
        },
        envelope.data);
    return std::string(kDataKey) + data + tail(envelope);
}

std::string ToJSON(ResultEnvelope&& envelope) {
    auto* rendered = std::get_if<RenderedJson>(&envelope.data);
    if (!rendered) return ToJSON(std::as_const(envelope));
    // The few bytes around it fit the room its producer left, so the text is neither copied nor regrown.
    std::string out = std::move(rendered->text);
    out.insert(0, kDataKey);
    out += tail(envelope);
    return out;
}

}  // namespace velmorad
