#include "velmorad/router/engine.hpp"

#include <chrono>
#include <memory>

#include "velmorad/router/layers.hpp"

namespace velmorad::router {
namespace {

using Clock = std::chrono::steady_clock;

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
    run_recovered(handler, ctx, job->request);
    auto [where, rest] = ctx.take_rest();
    if (!rest) {
        job->done(logged_reply(ctx, job->request, job->start));
    } else if (where == Dispatch::io) {
        step(job, rest, here);
    } else {
        job->offload(where, [job, rest = std::move(rest), where] { step(job, rest, where); });
    }
}

}  // namespace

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

void Engine::HandlePrefix(const std::string& method, const std::string& prefix, Handler handler, Dispatch dispatch) {
    prefixed_.push_back({{method, prefix}, Route{std::move(handler), dispatch}});
}

void Engine::Fallback(Context& ctx) const {
    if (fallback_dispatch_ == Dispatch::io || fallback_dispatch_ == ctx.where()) return fallback_(ctx);
    ctx.Continue(fallback_dispatch_, [this](Context& later) { fallback_(later); });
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

}  // namespace velmorad::router
