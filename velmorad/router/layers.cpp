#include "velmorad/router/layers.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <sstream>

#define BOOST_STACKTRACE_GNU_SOURCE_NOT_REQUIRED
#include <boost/stacktrace.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "velmorad/router/http_text.hpp"
#include "velmorad/support/caller.hpp"
#include "velmorad/support/log.hpp"
#include "velmorad/support/stdout_lines.hpp"

namespace velmorad::router {
namespace {

// "2026/12/17 04:03:31" in local time.
std::string local_time_text(std::time_t now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{:%Y/%m/%d %H:%M:%S}", tm);
}

const std::string& local_timestamp() { return once_a_second<local_time_text>(); }

// Appends `value` with three decimals, as "{:.3f}" prints value = units / scale, or returns false when the
// text could differ: a remainder exactly half way between two thousandths is rounded by the binary value
// of the quotient, and past 2^53 the quotient itself is rounded.
bool append_thousandths(std::string& out, std::int64_t units, std::int64_t scale) {
    const std::int64_t step = scale / 1000;
    std::int64_t whole = units / scale;
    std::int64_t thousandths = units % scale / step;
    const std::int64_t rest = units % step;
    if (units >= (std::int64_t{1} << 53) || (step > 1 && rest * 2 == step)) return false;
    if (rest * 2 > step && ++thousandths == 1000) {
        thousandths = 0;
        ++whole;
    }
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, whole).ptr;
    out.append(digits, end);
    out.push_back('.');
    out.push_back(static_cast<char>('0' + thousandths / 100));
    out.push_back(static_cast<char>('0' + thousandths / 10 % 10));
    out.push_back(static_cast<char>('0' + thousandths % 10));
    return true;
}

std::string duration_text(std::chrono::nanoseconds d) {
    const auto ns = d.count();
    std::string out;
    if (ns < 0) return fmt::format("{}ns", ns);
    if (ns < 1'000) {
        char digits[24];
        out.assign(digits, std::to_chars(digits, digits + sizeof digits, ns).ptr);
        return out + "ns";
    }
    if (ns < 1'000'000) return append_thousandths(out, ns, 1'000) ? out + "µs" : fmt::format("{:.3f}µs", ns / 1e3);
    if (ns < 1'000'000'000) return append_thousandths(out, ns, 1'000'000) ? out + "ms" : fmt::format("{:.3f}ms", ns / 1e6);
    return append_thousandths(out, ns, 1'000'000'000) ? out + "s" : fmt::format("{:.3f}s", ns / 1e9);
}

// A decoded path may hold any byte; control bytes are escaped so that a request cannot forge log lines.
void append_printable(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escaped, sizeof escaped);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_printable(out, text);
    return out;
}

// Right-aligns `text` in `width` columns, one column per character (UTF-8 continuation bytes take none).
void append_right(std::string& out, std::string_view text, std::size_t width) {
    const auto columns = static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
    if (columns < width) out.append(width - columns, ' ');
    out.append(text);
}

void write_request_log(const Request& request, unsigned status, std::chrono::nanoseconds took) {
    thread_local std::string line;
    line.clear();
    format_request_log(line, request, status, took);
    // Handed to the writer of standard output, which keeps lines whole among other output there: the I/O
    // thread writes nothing itself (at most it wakes the writer, once a batch), and waits only while
    // standard output takes nothing.
    stdout_lines::write(line);
}

void write_recovery_report(const Request& request, std::string_view failure) {
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    std::string report = fmt::format("{} [Recovery] handler failed: {}\n{} {}\n{}\n", local_timestamp(), failure,
                                     printable(request.method), printable(request.path), trace.str());
    // Through the log's writer: an I/O or pool thread must not wait for a standard error that takes nothing.
    logx::lines_as_they_are(report);
}

}  // namespace

void format_request_log(std::string& out, const Request& request, unsigned status, std::chrono::nanoseconds took) {
    out.append(local_timestamp());
    out.append(" | ");
    char digits[16];
    append_right(out, std::string_view(digits, std::to_chars(digits, digits + sizeof digits, status).ptr), 3);
    out.append(" | ");
    append_right(out, duration_text(took), 12);
    out.append(" | ");
    append_right(out, request.client, 15);
    out.append(" | ");
    append_printable(out, request.method);
    out.push_back(' ');
    append_printable(out, request.path);
    if (!request.query.empty()) {
        out.push_back('?');
        append_printable(out, request.query);
    }
    out.push_back('\n');
}

void log_unrouted(const Request& request, unsigned status, std::chrono::nanoseconds took) {
    write_request_log(request, status, took);
}

// The recovery layer: a handler that throws is answered with status 500. A rest it handed on before it
// threw is dropped: the request failed, so nothing of it may go on to the chip.
void run_recovered(const Handler& handler, Context& ctx, const Request& request) {
    const auto fail = [&](const char* what) {
        write_recovery_report(request, what);
        (void)ctx.take_rest();
        ctx.reply() = Reply();
        ctx.reply().status = 500;
    };
    try {
        handler(ctx);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown exception");
    }
}

// The request-log layer, around everything since `start`.
Reply logged_reply(Context& ctx, const Request& request, std::chrono::steady_clock::time_point start) {
    Reply reply = ctx.take_reply();
    if (request.method == "HEAD") reply.head_only = true;
    // The answer goes nowhere when its client has gone; the log says so as nginx does ("client closed
    // request"), whatever the handler made of it.
    constexpr unsigned kClientClosedRequest = 499;
    write_request_log(request, caller::Waiting() ? reply.status : kClientClosedRequest,
                      std::chrono::steady_clock::now() - start);
    return reply;
}

}  // namespace velmorad::router
