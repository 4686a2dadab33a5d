#pragma once
// HTTP's text, as the engine reads and writes it: dates (and the one cache that formats the current
// second's text once per second and thread), percent decoding, splitting a request target into path and
// query and removing its dot segments, and the framing checks that refuse a request whose end cannot be
// told for sure.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/message.hpp>

#include "velmorad/router/exchange.hpp"

namespace velmorad::router {

// The text Format makes of the current second, made once per second and thread: formatting a time can
// take a process-wide lock (the local time zone), which every request of a busy server would otherwise
// queue on. Each Format has a cache of its own.
template <std::string (*Format)(std::time_t)>
const std::string& once_a_second() {
    thread_local std::time_t last = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        text = Format(now);
        last = now;
    }
    return text;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::time_t t);
// Any of the three date forms a recipient must accept; nothing when the text is none of them.
std::optional<std::time_t> parse_http_date(std::string_view text);
// The Date header of an answer sent now.
inline const std::string& http_date_now() { return once_a_second<http_date>(); }

// Percent-decodes a request path; false when an escape is malformed.
bool percent_decode(std::string_view in, std::string& out);

// Removes the "." and ".." segments of a path that begins with '/' as RFC 3986 (5.2.4) does; repeated
// slashes stay as they are, and "/a//.." leaves "/a/". False when a ".." would climb above the root.
// Other paths are left alone.
bool remove_dot_segments(std::string& path);

// Fills the request's path and query from its raw target: the path is percent-decoded first and its dot
// segments removed after, so that an encoded dot or slash ("%2e%2e", "..%2f") is a dot segment like any
// other and routing, static folders and the log all see the one path that is served. False when the
// path's escapes are malformed or it climbs above the root.
bool split_target(Request& r);

// The method and target of a request line the parser refused, as far as they can be told: the first two
// words of the first line of `bytes`, looked for in the first `limit` bytes.
std::pair<std::string, std::string> request_line_words(std::string_view bytes, std::size_t limit);

// An HTTP/1.1 request without exactly one Host, or one whose transfer coding does not end in chunked:
// its end cannot be told for sure, and a proxy in front may have read it differently.
bool ambiguous_framing(const boost::beast::http::request_header<>& req);

}  // namespace velmorad::router
