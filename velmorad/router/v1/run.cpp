/*
 * Puts the static front end, the API routes and an index-page fallback onto an engine, then serves
 * it over TLS until serving stops, logging the reason.
 */
#include "velmorad/router/v1/run.hpp"

#include "velmorad/config/config.hpp"
#include "velmorad/router/server.hpp"
#include "velmorad/router/static_files.hpp"
#include "velmorad/services/tpcm.hpp"
#include "velmorad/support/log.hpp"

namespace velmorad::router {

void indexFallback(Context& ctx, const std::string& static_dir) { serve_file(ctx, static_dir + "/index.html"); }

std::unique_ptr<v1::V1Api> Setup(Engine& engine, velmorad::Service& service) {
    const std::string static_dir = service.Configs.Service.StaticDir;
    ServeStatic(engine, "/assets", static_dir + "/assets");
    ServeFile(engine, "/favicon.ico", static_dir + "/favicon.ico");
    // The routes registered below refer to this object, so Setup hands it back for the caller to
    // keep.
    auto api = std::make_unique<v1::V1Api>(service);
    RouteGroup group = engine.Group("/api/v1");
    api->RegisterRoutes(group);
    engine.NoRoute([static_dir](Context& ctx) { indexFallback(ctx, static_dir); });
    return api;
}

void Run(const std::string& Port, velmorad::Service& service) {
    try {
        Engine engine;
        // Held until Run returns, so the handlers' object outlives serving.
        auto api = Setup(engine, service);
        Server server(engine);
        auto served = server.ListenAndServeTLS(Port, service.Configs.Service.TlsCert, service.Configs.Service.TlsKey);
        if (!served) logx::line(served.error().message());
    } catch (const std::exception& e) {
        logx::line(e.what());
    }
}

}  // namespace velmorad::router
