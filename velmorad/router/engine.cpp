#include "velmorad/router/engine.hpp"

#include <algorithm>
#include <cerrno>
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

#include "velmorad/router/static_files.hpp"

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

std::string duration_text(std::chrono::nanoseconds d) {
    const auto ns = d.count();
    if (ns < 1'000) return fmt::format("{}ns", ns);
    if (ns < 1'000'000) return fmt::format("{:.3f}µs", ns / 1e3);
    if (ns < 1'000'000'000) return fmt::format("{:.3f}ms", ns / 1e6);
    return fmt::format("{:.3f}s", ns / 1e9);
}

// A decoded path may hold any byte; control bytes are escaped so that a request cannot forge log lines.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// One write per line, so lines of concurrent requests never interleave.
void write_request_log(const Request& request, unsigned status, std::chrono::nanoseconds took) {
    std::string target = printable(request.path);
    if (!request.query.empty()) target += "?" + printable(request.query);
    std::string line = fmt::format("{} | {:3} | {:>12} | {:>15} | {} {}\n", local_timestamp(), status,
                                   duration_text(took), request.client, printable(request.method), target);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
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
    Handler handler = [this, base, dir = std::move(dir)](Context& ctx) {
        std::string_view rest = ctx.request().path;
        rest.remove_prefix(base.size());
        if (!serve_asset(ctx, dir, rest)) fallback_(ctx);
    };
    for (const char* method : {"GET", "HEAD"}) prefixed_.push_back({{method, base}, Route{handler, Dispatch::worker}});
}

void Engine::StaticFile(const std::string& path, std::string file) {
    Handler handler = [file = std::move(file)](Context& ctx) { serve_file(ctx, file); };
    for (const char* method : {"GET", "HEAD"}) Handle(method, path, handler, Dispatch::worker);
}

const Engine::Route* Engine::find(const std::string& method, const std::string& path) const {
    if (auto it = exact_.find({method, path}); it != exact_.end()) return &it->second;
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
    write_request_log(request, reply.status, Clock::now() - start);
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

// Runs one step where it is called; answers, or hands the step's rest to its pool.
void step(const std::shared_ptr<Job>& job, const Handler& handler) {
    Context ctx(job->request);
    recovered(handler, ctx, job->request);
    auto [where, rest] = ctx.take_rest();
    if (!rest) {
        job->done(logged(ctx, job->request, job->start));
    } else if (where == Dispatch::io) {
        step(job, rest);
    } else {
        job->offload(where, [job, rest = std::move(rest)] { step(job, rest); });
    }
}

}  // namespace

Reply run_layers(const Handler& handler, const Request& request) {
    // Without pools every step runs here, one after the other, each with a context of its own as in a pool.
    Reply out;
    auto job = std::make_shared<Job>(Job{request, [&out](Reply reply) { out = std::move(reply); }, Clock::now(),
                                         [](Dispatch, std::function<void()> work) { work(); }});
    step(job, handler);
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
        step(job, handler);
    } else {
        // The engine outlives every request, so its handlers are taken by reference.
        offload(where, [job, &handler] { step(job, handler); });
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
