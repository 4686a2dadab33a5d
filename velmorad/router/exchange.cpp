/*
 * Implements the header lookup, the reply's body size and the context's answer and hand-on steps:
 * a handler fills the reply through Text or Json, may register a rest with Continue, and its
 * caller takes that rest out with take_rest once the handler has returned.
 */
#include "velmorad/router/exchange.hpp"

#include <boost/beast/core/string.hpp>

namespace velmorad::router {

std::string_view Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(boost::beast::string_view(key.data(), key.size()),
                                  boost::beast::string_view(name.data(), name.size()))) {
            return value;
        }
    }
    return {};
}

std::uint64_t Reply::body_size() const {
    if (const auto* text = std::get_if<std::string>(&body)) return text->size();
    // Not text, so the variant holds a FilePart, and the size is the part's length, not the whole
    // file's.
    return std::get<FilePart>(body).size();
}

void Context::Text(unsigned status, std::string content_type, std::string body) {
    reply_.status = status;
    reply_.content_type = std::move(content_type);
    reply_.body = std::move(body);
}

void Context::Json(unsigned status, std::string json_text) {
    Text(status, "application/json; charset=utf-8", std::move(json_text));
}

void Context::Continue(Dispatch where, Handler rest) {
    rest_where_ = where;
    rest_ = std::move(rest);
}

std::pair<Dispatch, Handler> Context::take_rest() {
    Handler rest = std::move(rest_);
    // Emptied explicitly because a moved-from std::function is valid but unspecified; a second
    // take_rest then returns an empty handler.
    rest_ = nullptr;
    return {rest_where_, std::move(rest)};
}

}  // namespace velmorad::router
