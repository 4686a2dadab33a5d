#pragma once
// The route table behind the HTTPS listener: routes keyed by method and exact (percent-decoded) path,
// prefix routes (static folders), trailing-slash redirects and one fallback handler for everything else;
// and Serve, which takes one request through its handler's steps, from pool to pool.
//
// Request life:
//   parsed by the listener, the path decoded and its dot segments removed (a request refused on the way,
//   for its size, framing or target, is answered and logged there and never comes here)
//                          -> Engine::Serve -> redirect (answered at once, not logged)
//                                           -> route or fallback, behind the layers:
//                                              request log ( recovery ( handler ) )
// Handlers registered as Dispatch::worker or Dispatch::device are handed to the caller's offload function
// (the listener's pools), so a handler that may block never holds an I/O thread; the rest run on the
// calling (I/O) thread. A handler may also do its quick part where it runs and hand the rest on with
// Context::Continue (a chip route decodes its body on the I/O thread and answers a bad body there, and only
// a request the chip must see waits in the device pool). A file is opened and read on the I/O thread only
// when the kernel has what it takes in memory; what would wait for the disk is handed to the worker pool
// (Context::Continue, and the listener's reads), so a slow disk holds a worker, never an I/O thread.
// The table knows no kind of handler: static files (static_files.hpp) are registered through Handle and
// HandlePrefix like any other route.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmorad/router/exchange.hpp"

namespace velmorad::router {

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
    // A route for every path that begins with `prefix` (which ends in '/'), tried in registration order
    // after the exact routes.
    void HandlePrefix(const std::string& method, const std::string& prefix, Handler handler,
                      Dispatch dispatch = Dispatch::io);
    // The handler for everything no route takes (Dispatch::worker for one that may wait; serve_file
    // does not: it goes on in the worker pool by itself when it would).
    void NoRoute(Handler handler, Dispatch dispatch = Dispatch::io) {
        fallback_ = std::move(handler);
        fallback_dispatch_ = dispatch;
    }
    // Answers in `ctx` as for a request no route takes, for a route that finds it has nothing to serve:
    // the fallback runs where it was registered to, here or in its pool (Context::Continue).
    void Fallback(Context& ctx) const;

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

// Runs `handler` behind the request-log and recovery layers and returns its answer; the steps it hands on
// run here, one after the other.
Reply run_layers(const Handler& handler, const Request& request);

}  // namespace velmorad::router
