#include "velmorad/router/engine.hpp"

#include <algorithm>
#include <cerrno>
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

#include <unistd.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "velmorad/router/cached_io.hpp"
#include "velmorad/router/static_files.hpp"
#include "velmorad/support/caller.hpp"
#include "velmorad/support/stdout_lines.hpp"

namespace velmorad::router {
namespace {

// Formatted once per second and thread: the local-time conversion takes a process-wide lock, which
// every request of a busy server would otherwise queue on.
const std::string& local_timestamp() {
    thread_local std::time_t last = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm tm{};
        localtime_r(&now, &tm);
        text = fmt::format("{:%Y/%m/%d %H:%M:%S}", tm);
        last = now;
    }
    return text;
}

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
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
}

Reply redirect(const Request& request, const std::string& to) {
    Reply r;
    r.status = request.method == "GET" ? 301 : 307;
    std::string location = to;
    if (!request.query.empty()) location += "?" + request.query;
    r.headers.emplace_back("Location", location);
    return r;
}

// The other form of `path` with respect to a trailing slash; empty when there is none.
std::string toggled_slash(const std::string& path) {
    if (path.size() <= 1) return {};
    if (path.back() == '/') return path.substr(0, path.size() - 1);
    return path + "/";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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

std::string_view Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(boost::beast::string_view(key.data(), key.size()),
                                  boost::beast::string_view(name.data(), name.size()))) {
            return value;
        }
    }
    return {};
}

FilePart::FilePart(FilePart&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), length_(other.length_) {}

FilePart& FilePart::operator=(FilePart&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        offset_ = other.offset_;
        length_ = other.length_;
    }
    return *this;
}

FilePart::~FilePart() {
    if (fd_ >= 0) ::close(fd_);
}

boost::system::error_code FilePart::read(std::uint64_t at, std::span<char> into) const {
    std::size_t got = 0;
    while (got < into.size()) {
        const ssize_t n = ::pread(fd_, into.data() + got, into.size() - got, static_cast<off_t>(offset_ + at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {errno, boost::system::system_category()};
        if (n == 0) return boost::beast::http::error::partial_message;
        got += static_cast<std::size_t>(n);
    }
    return {};
}

std::size_t FilePart::read_cached(std::uint64_t at, std::span<char> into) const {
    return router::read_cached(fd_, into, static_cast<off_t>(offset_ + at));
}

std::uint64_t Reply::body_size() const {
    if (const auto* text = std::get_if<std::string>(&body)) return text->size();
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

std::string RouteGroup::join(const std::string& path) const {
    if (path.empty()) return prefix_;
    if (!prefix_.empty() && prefix_.back() == '/' && path.front() == '/') return prefix_ + path.substr(1);
    return prefix_ + path;
}

void RouteGroup::GET(const std::string& path, Handler handler, Dispatch dispatch) {
    engine_.Handle("GET", join(path), std::move(handler), dispatch);
}

void RouteGroup::POST(const std::string& path, Handler handler, Dispatch dispatch) {
    engine_.Handle("POST", join(path), std::move(handler), dispatch);
}

RouteGroup RouteGroup::Group(const std::string& path) const { return RouteGroup(engine_, join(path)); }

Engine::Engine() {
    fallback_ = [](Context& ctx) { ctx.Text(404, "text/plain; charset=utf-8", "404 page not found\n"); };
}

void Engine::Handle(const std::string& method, const std::string& path, Handler handler, Dispatch dispatch) {
    exact_[{method, path}] = Route{std::move(handler), dispatch};
}

void Engine::Static(const std::string& prefix, std::string dir) {
    std::string base = prefix.ends_with('/') ? prefix : prefix + "/";
    Handler handler = [this, base, dir = std::move(dir)](Context& ctx) { serve_static(ctx, base, dir); };
    for (const char* method : {"GET", "HEAD"}) prefixed_.push_back({{method, base}, Route{handler, Dispatch::io}});
}

void Engine::serve_static(Context& ctx, const std::string& base, const std::string& dir) const {
    std::string_view rest = ctx.request().path;
    rest.remove_prefix(base.size());
    switch (serve_asset(ctx, dir, rest)) {
    case Asset::answered:
        return;
    case Asset::would_wait:
        return ctx.Continue(Dispatch::worker, [this, base, dir](Context& later) { serve_static(later, base, dir); });
    case Asset::missing:
        // The fallback runs where it was registered to, as it would for a request no route takes.
        if (fallback_dispatch_ == Dispatch::io || fallback_dispatch_ == ctx.where()) return fallback_(ctx);
        return ctx.Continue(fallback_dispatch_, [this](Context& later) { fallback_(later); });
    }
}

void Engine::StaticFile(const std::string& path, std::string file) {
    Handler handler = [file = std::move(file)](Context& ctx) { serve_file(ctx, file); };
    for (const char* method : {"GET", "HEAD"}) Handle(method, path, handler);
}

const Engine::Route* Engine::find(const std::string& method, const std::string& path) const {
    const std::pair<std::string_view, std::string_view> key(method, path);
    if (auto it = exact_.find(key); it != exact_.end()) return &it->second;
    for (const auto& [key, route] : prefixed_) {
        if (key.first == method && path.starts_with(key.second)) return &route;
    }
    return nullptr;
}

bool Engine::routable(const std::string& method, const std::string& path) const {
    return find(method, path) != nullptr;
}

namespace {

using Clock = std::chrono::steady_clock;

// The recovery layer: a handler that throws is answered with status 500. A rest it handed on before it
// threw is dropped: the request failed, so nothing of it may go on to the chip.
void recovered(const Handler& handler, Context& ctx, const Request& request) {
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
Reply logged(Context& ctx, const Request& request, Clock::time_point start) {
    Reply reply = ctx.take_reply();
    if (request.method == "HEAD") reply.head_only = true;
    // The answer goes nowhere when its client has gone; the log says so as nginx does ("client closed
    // request"), whatever the handler made of it.
    constexpr unsigned kClientClosedRequest = 499;
    write_request_log(request, caller::Waiting() ? reply.status : kClientClosedRequest, Clock::now() - start);
    return reply;
}

}  // namespace

void Context::Continue(Dispatch where, Handler rest) {
    rest_where_ = where;
    rest_ = std::move(rest);
}

std::pair<Dispatch, Handler> Context::take_rest() {
    Handler rest = std::move(rest_);
    rest_ = nullptr;
    return {rest_where_, std::move(rest)};
}

namespace {

// One request on its way through the steps of its handler, from pool to pool. The offload is a copy: a
// caller may hand Serve a temporary one, and later steps run after Serve has returned.
struct Job {
    Request request;
    std::function<void(Reply)> done;
    Clock::time_point start;
    Engine::Offload offload;
};

// Runs one step where it is called (`here`); answers, or hands the step's rest to its pool.
void step(const std::shared_ptr<Job>& job, const Handler& handler, Dispatch here) {
    Context ctx(job->request, here);
    recovered(handler, ctx, job->request);
    auto [where, rest] = ctx.take_rest();
    if (!rest) {
        job->done(logged(ctx, job->request, job->start));
    } else if (where == Dispatch::io) {
        step(job, rest, here);
    } else {
        job->offload(where, [job, rest = std::move(rest), where] { step(job, rest, where); });
    }
}

}  // namespace

Reply run_layers(const Handler& handler, const Request& request) {
    // Without pools every step runs here, one after the other, each with a context of its own as in a pool.
    Reply out;
    auto job = std::make_shared<Job>(Job{request, [&out](Reply reply) { out = std::move(reply); }, Clock::now(),
                                         [](Dispatch, std::function<void()> work) { work(); }});
    step(job, handler, Dispatch::worker);
    return out;
}

void Engine::Serve(Request request, std::function<void(Reply)> done, const Offload& offload) const {
    const Route* route = find(request.method, request.path);
    if (route == nullptr) {
        const std::string other = toggled_slash(request.path);
        if (!other.empty() && routable(request.method, other)) {
            done(redirect(request, other));
            return;
        }
    }
    const Handler& handler = route ? route->handler : fallback_;
    if (!offload) {
        done(run_layers(handler, request));
        return;
    }
    auto job = std::make_shared<Job>(Job{std::move(request), std::move(done), Clock::now(), offload});
    const Dispatch where = route ? route->dispatch : fallback_dispatch_;
    if (where == Dispatch::io) {
        step(job, handler, Dispatch::io);
    } else {
        // The engine outlives every request, so its handlers are taken by reference.
        offload(where, [job, &handler, where] { step(job, handler, where); });
    }
}

bool percent_decode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        const int hi = hex_value(in[i + 1]);
        const int lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

}  // namespace velmorad::router
