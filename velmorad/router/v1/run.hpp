#pragma once
// What the service serves over HTTPS, put onto the engine: the static front end, the JSON API under
// /api/v1 and the index page for everything else.

#include <memory>
#include <string>

#include "velmorad/router/engine.hpp"
#include "velmorad/router/v1/v1_api.hpp"

namespace velmorad {
struct Service;
}

namespace velmorad::router {

// Serves static_dir + "/index.html" for any request (headers only for HEAD); 404 "404 page not found\n"
// when it is missing, 403 when it may not be read. The path is formed anew for every request.
void indexFallback(Context& ctx, const std::string& static_dir);

// Registers /assets/, /favicon.ico, the API and the fallback on the engine. The returned API object
// must outlive the engine's use.
std::unique_ptr<v1::V1Api> Setup(Engine& engine, velmorad::Service& service);

// Binds ":" + Port on every interface, loads service.service.http_cert/http_key, and serves HTTPS until
// serving fails; then logs the reason in one line and returns. Meant to run in a thread of its own.
void Run(const std::string& Port, velmorad::Service& service);

}  // namespace velmorad::router
