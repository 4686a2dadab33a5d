#pragma once
// The request dispatcher behind the HTTPS listener: a plain route table keyed by method and exact
// (percent-decoded) path, prefix routes for static folders, trailing-slash redirects and one fallback
// handler for everything else.
//
// Request life:
//   parsed by the listener -> Engine::Serve -> redirect (answered at once, not logged)
//                                           -> route or fallback, behind the layers:
//                                              request log ( recovery ( handler ) )
// Handlers registered as Dispatch::worker or Dispatch::device are handed to the caller's offload function
// (the listener's pools), so a handler that may block never holds an I/O thread; the rest run on the
// calling (I/O) thread. A handler may also do its quick part where it runs and hand the rest on with
// Context::Continue (a chip route decodes its body on the I/O thread and answers a bad body there, and only
// a request the chip must see waits in the device pool). A file is opened and read on the I/O thread only
// when the kernel has what it takes in memory; what would wait for the disk is handed to the worker pool
// (Context::Continue, and the listener's reads), so a slow disk holds a worker, never an I/O thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/error_code.hpp>

namespace velmorad::router {

struct Request {
    std::string method;  // as sent, also for methods the server does not know
    std::string target;  // the raw request target
    std::string path;    // percent-decoded, without the query
    std::string query;   // raw, without the '?'
    std::string body;
    std::string client;  // remote address, IPv4-mapped addresses written as IPv4
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order

    // The first header of that name (compared without case); empty when there is none.
    std::string_view header(std::string_view name) const;
};

// The part of an open file that an answer sends (the whole file or one byte range). The listener sends it
// one bounded buffer at a time, read on the I/O thread when it is in memory and in the worker pool, which
// may wait for the disk, when it is not.
class FilePart {
public:
    FilePart() = default;
    // Takes ownership of fd.
    FilePart(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
    FilePart(FilePart&& other) noexcept;
    FilePart& operator=(FilePart&& other) noexcept;
    ~FilePart();

    std::uint64_t size() const { return length_; }
    // Fills `into` with the bytes that begin `at` bytes into the part (at + into.size() <= size()), with
    // pread, so that the descriptor's own offset never matters. A file that ends before the part does
    // (it shrank while it was sent) fails like a read error: the answer's length is already promised.
    boost::system::error_code read(std::uint64_t at, std::span<char> into) const;
    // The same without waiting, from memory only: the bytes it gave, from the first on (see read_cached).
    std::size_t read_cached(std::uint64_t at, std::span<char> into) const;

private:
    int fd_ = -1;
    std::uint64_t offset_ = 0;
    std::uint64_t length_ = 0;
};

// One answer. The body is either text or a part of an open file, streamed by the listener.
struct Reply {
    unsigned status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::variant<std::string, FilePart> body;
    // Headers only (HEAD); Content-Length still tells the size of the body a GET would get.
    bool head_only = false;

    std::uint64_t body_size() const;
};

class Context;
using Handler = std::function<void(Context&)>;

// Where a handler runs: on the I/O thread (it never blocks), in the worker pool (it may wait for the store
// or the disk), or in the device pool (it waits for the chip, which serves one exchange at a time). The
// pools are separate so that no request queues behind requests that wait for the chip.
enum class Dispatch { io, worker, device };

class Context {
public:
    explicit Context(const Request& request, Dispatch where = Dispatch::worker) : request_(request), where_(where) {}

    const Request& request() const { return request_; }
    // Where this step runs: Dispatch::io on an I/O thread, which must never wait, else a pool (also when the
    // engine runs without pools).
    Dispatch where() const { return where_; }
    Reply& reply() { return reply_; }
    Reply take_reply() { return std::move(reply_); }

    void Text(unsigned status, std::string content_type, std::string body);
    // "application/json; charset=utf-8"; the text must already be compact JSON.
    void Json(unsigned status, std::string json_text);

    // Hands the rest of the handling to the pool for `where`: once this handler returns, `rest` runs there
    // with a fresh context for the same request and gives the answer. The request-log line covers both.
    void Continue(Dispatch where, Handler rest);
    // What Continue handed on, taken out of the context; the handler is empty when there is none.
    std::pair<Dispatch, Handler> take_rest();

private:
    const Request& request_;
    Dispatch where_;
    Reply reply_;
    Dispatch rest_where_ = Dispatch::io;
    Handler rest_;
};

class Engine;

// Registers routes below a path prefix ("/api/v1" + "/tpcm" + "/chip-info").
class RouteGroup {
public:
    RouteGroup(Engine& engine, std::string prefix) : engine_(engine), prefix_(std::move(prefix)) {}

    void GET(const std::string& path, Handler handler, Dispatch dispatch = Dispatch::io);
    void POST(const std::string& path, Handler handler, Dispatch dispatch = Dispatch::io);
    RouteGroup Group(const std::string& path) const;
    const std::string& prefix() const { return prefix_; }

private:
    std::string join(const std::string& path) const;

    Engine& engine_;
    std::string prefix_;
};

class Engine {
public:
    Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void Handle(const std::string& method, const std::string& path, Handler handler,
                Dispatch dispatch = Dispatch::io);
    RouteGroup Group(const std::string& prefix) { return RouteGroup(*this, prefix); }
    // GET and HEAD for every path below prefix + "/", served from dir; names that cannot be opened go
    // to the fallback. Runs on the I/O thread and goes on in the worker pool when the file is not in memory.
    void Static(const std::string& prefix, std::string dir);
    // GET and HEAD for one path, served from one file; runs like Static.
    void StaticFile(const std::string& path, std::string file);
    // The handler for everything no route takes (Dispatch::worker for one that may wait; serve_file
    // does not: it goes on in the worker pool by itself when it would).
    void NoRoute(Handler handler, Dispatch dispatch = Dispatch::io) {
        fallback_ = std::move(handler);
        fallback_dispatch_ = dispatch;
    }

    using Offload = std::function<void(Dispatch, std::function<void()>)>;
    // Answers one request; `done` is called exactly once, on this thread or, for a route (or the rest of
    // one) that runs in a pool, inside the function given to `offload` (run inline when there is none).
    void Serve(Request request, std::function<void(Reply)> done, const Offload& offload = {}) const;

private:
    struct Route {
        Handler handler;
        Dispatch dispatch = Dispatch::io;
    };

    const Route* find(const std::string& method, const std::string& path) const;
    void serve_static(Context& ctx, const std::string& base, const std::string& dir) const;
    bool routable(const std::string& method, const std::string& path) const;

    // Ordered by (method, path) and searched with views of the request's own strings, so that finding a
    // route copies nothing.
    struct RouteOrder {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return std::pair<std::string_view, std::string_view>(a.first, a.second) <
                   std::pair<std::string_view, std::string_view>(b.first, b.second);
        }
    };

    std::map<std::pair<std::string, std::string>, Route, RouteOrder> exact_;
    // (method, prefix ending in '/'), tried in registration order after the exact routes.
    std::vector<std::pair<std::pair<std::string, std::string>, Route>> prefixed_;
    Handler fallback_;
    Dispatch fallback_dispatch_ = Dispatch::io;
};

// Percent-decodes a request path; false when an escape is malformed.
bool percent_decode(std::string_view in, std::string& out);

// Runs `handler` behind the request-log and recovery layers and returns its answer.
Reply run_layers(const Handler& handler, const Request& request);

// Appends the request-log line of one answered request: "TIME | STATUS | DURATION | CLIENT | METHOD TARGET"
// and a line break, with the local time ("2026/12/17 04:03:31"), the status in three columns, the time the
// answer took in twelve ("999ns", then three decimals of µs, ms or s), the client in fifteen, and the
// method and decoded target with control bytes written as \xHH.
void format_request_log(std::string& out, const Request& request, unsigned status, std::chrono::nanoseconds took);

}  // namespace velmorad::router
