/*
 * Implements HTTP's text helpers: dates written by calendar arithmetic and read in three forms,
 * percent decoding, dot-segment removal, target splitting, and the request-line and framing
 * checks. split_target decodes before it removes dot segments, so escapes become segments too.
 * Each parser gives false or nothing on malformed input rather than guessing.
 */
#include "velmorad/router/http_text.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

namespace velmorad::router {
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Indexed by tm_wday and by weekday::c_encoding, both of which count from 0 for Sunday.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Gives the value of one hex digit in either case, and -1 for any other character, which
// percent_decode rejects.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string http_date(std::time_t t) {
    using namespace std::chrono;
    // Years 1 to 9999 by calendar arithmetic: no call into the C library's time zone code, which takes a
    // process-wide lock that every answer of a busy server would queue on. Other years as before.
    constexpr std::time_t kFirst = -62135596800;  // 0001-01-01 00:00:00
    constexpr std::time_t kLast = 253402300799;   // 9999-12-31 23:59:59
    // Outside these bounds gmtime_r formats the text; inside them the year has at most four
    // digits, which the fixed-width layout below needs.
    if (t < kFirst || t > kLast) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[32];
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                      kDays[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                      kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
        return text;
    }
    const sys_seconds at{seconds{t}};
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    // Seconds since midnight, from 0 to 86399 because the day is floored, also for negative t;
    // 08:49:37 gives 31777.
    const auto second_of_day = static_cast<unsigned>((at - day).count());
    const auto two = [](char* out, unsigned value) {
        out[0] = static_cast<char>('0' + value / 10);
        out[1] = static_cast<char>('0' + value % 10);
    };
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    std::string text(29, ' ');
    // Fixed positions: weekday 0 to 2, comma 3, day 5 and 6, month 8 to 10, year 12 to 15, time 17
    // to 24, GMT 26 to 28; the constructor's spaces fill 4, 7, 11, 16 and 25.
    text.replace(0, 3, kDays[weekday{day}.c_encoding()]);
    text[3] = ',';
    two(&text[5], static_cast<unsigned>(date.day()));
    text.replace(8, 3, kMonths[static_cast<unsigned>(date.month()) - 1]);
    const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
    // The year is written in two halves: 1994 gives 19 and 94, and 33 gives 00 and 33.
    two(&text[12], year / 100);
    two(&text[14], year % 100);
    two(&text[17], second_of_day / 3600);
    text[19] = ':';
    // From 31777 seconds: 31777 / 60 = 529, and 529 % 60 = 49 minutes.
    two(&text[20], second_of_day / 60 % 60);
    text[22] = ':';
    two(&text[23], second_of_day % 60);
    text.replace(26, 3, "GMT");
    return text;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
    // Most requests carry no date to compare: an empty text is none of the forms.
    if (text.empty()) return std::nullopt;
    // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT",
    // asctime "Sun Nov  6 08:49:37 1994".
    const std::string s(text);
    char month[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
    std::tm tm{};
    // A ", " marks the IMF-fixdate and RFC 850 forms, which put the weekday before it; the asctime
    // form has none.
    const std::size_t comma = s.find(", ");
    if (comma != std::string::npos) {
        const std::string rest = s.substr(comma + 2);
        const int length = static_cast<int>(rest.size());
        // %n stores the count of characters consumed without counting toward the 6, so used ==
        // length rejects any trailing text.
        const bool fixdate = std::sscanf(rest.c_str(), "%2d %3s %4d %2d:%2d:%2d GMT%n", &day, month, &year, &hour,
                                         &minute, &second, &used) == 6 && used == length;
        if (!fixdate) {
            // Reset because a failed scan may stop before %n and leave the previous count in
            // place, which could then pass the length check.
            used = 0;
            if (std::sscanf(rest.c_str(), "%2d-%3s-%2d %2d:%2d:%2d GMT%n", &day, month, &year, &hour, &minute,
                            &second, &used) != 6 || used != length) {
                return std::nullopt;
            }
            // Two-digit years: read as the nearest past century would have it.
            year += year < 70 ? 2000 : 1900;
        }
    } else {
        char weekday[4] = {};
        // The weekday is read only to be skipped; used must reach the end of the text here as
        // well.
        if (std::sscanf(s.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d%n", weekday, month, &day, &hour, &minute, &second,
                        &year, &used) != 7 || used != static_cast<int>(s.size())) {
            return std::nullopt;
        }
    }
    const auto m = std::find(kMonths.begin(), kMonths.end(), std::string_view(month));
    // The ranges are checked once, whichever form was read; a second of 60 admits a leap second.
    if (m == kMonths.end() || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = static_cast<int>(m - kMonths.begin());
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, so the local time zone never enters.
    return timegm(&tm);
}

bool percent_decode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // An escape needs two more characters, so a "%4" at the end of the input fails.
        if (i + 2 >= in.size()) return false;
        const int hi = hex_value(in[i + 1]);
        const int lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        // Any byte can come out: "%2e" gives '.', and "%2F" gives '/', which then splits segments
        // like a literal slash.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

bool remove_dot_segments(std::string& path) {
    // A path without "/." holds no dot segment, and a relative path is left alone; both return
    // true unchanged.
    if (!path.starts_with('/') || path.find("/.") == std::string::npos) return true;
    std::vector<std::string_view> kept;
    const std::string_view all(path);
    // Segments are views into path, which stays valid because it is replaced only after the loop;
    // scanning starts after the leading slash.
    for (std::size_t from = 1;;) {
        const std::size_t slash = all.find('/', from);
        const bool last = slash == std::string_view::npos;
        const std::string_view segment = all.substr(from, last ? std::string_view::npos : slash - from);
        if (segment == "..") {
            // A ".." with nothing left to remove fails, as "/.." and "/a/../.." do.
            if (kept.empty()) return false;
            kept.pop_back();
        }
        if (segment != "." && segment != "..") {
            kept.push_back(segment);
        } else if (last) {
            // "/a/." and "/a/b/.." name the folder "/a/", with its slash.
            kept.emplace_back();
        }
        if (last) break;
        from = slash + 1;
    }
    std::string out;
    out.reserve(path.size());
    // Every kept segment gets its own leading slash, so an empty segment keeps a repeated or
    // trailing slash: "/a/." keeps "a" and "" and gives "/a/".
    for (const std::string_view segment : kept) {
        out.push_back('/');
        out.append(segment);
    }
    path = std::move(out);
    return true;
}

bool split_target(Request& r) {
    std::string_view t = r.target;
    if (t.starts_with("http://") || t.starts_with("https://")) {
        t.remove_prefix(t.find("://") + 3);
        const auto slash = t.find_first_of("/?");
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    // The fragment is cut before the query is searched for, so a '?' after '#' does not count.
    if (const auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
    std::string_view raw_path = t;
    if (const auto q = t.find('?'); q != std::string_view::npos) {
        raw_path = t.substr(0, q);
        r.query = std::string(t.substr(q + 1));
    }
    if (raw_path.empty()) raw_path = "/";
    return percent_decode(raw_path, r.path) && remove_dot_segments(r.path);
}

std::pair<std::string, std::string> request_line_words(std::string_view bytes, std::size_t limit) {
    // Without a line end find_first_of gives npos, so min picks limit, and substr clamps to the
    // size of bytes.
    std::string_view line = bytes.substr(0, std::min(limit, bytes.find_first_of("\r\n")));
    const std::size_t space = line.find(' ');
    const std::string_view method = line.substr(0, space);
    // With no space the whole line is the method and the target is empty.
    if (space == std::string_view::npos) return {std::string(method), {}};
    line.remove_prefix(space + 1);
    return {std::string(method), std::string(line.substr(0, line.find(' ')))};
}

bool ambiguous_framing(const http::request_header<>& req) {
    // HTTP/1.0 may omit Host; from 1.1 on, a request with none or with several is refused.
    if (req.version() >= 11 && req.count(http::field::host) != 1) return true;
    beast::string_view last_coding;
    const auto codings = req.equal_range(http::field::transfer_encoding);
    for (auto field = codings.first; field != codings.second; ++field) {
        beast::string_view value = field->value();
        // Only the coding after a field value's last comma counts, so "gzip, chunked" gives
        // "chunked", and the last field's coding is the one kept.
        if (const auto comma = value.rfind(','); comma != beast::string_view::npos) value.remove_prefix(comma + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        last_coding = value;
    }
    // Without Transfer-Encoding this check finds nothing ambiguous; with it, the final coding must
    // be chunked, compared without case.
    return req.count(http::field::transfer_encoding) != 0 && !beast::iequals(last_coding, "chunked");
}

}  // namespace velmorad::router
