#pragma once
// The route sets of the JSON API: V1Api for /api/v1, TpcmApi for /api/v1/tpcm. Handlers are thin: they
// decode the body, check the required members, call one service operation and write its envelope with
// status 200; a body fault is a 400 {"error": ...}.

#include <memory>

#include "velmorad/router/engine.hpp"

namespace velmorad {
struct Service;
}

namespace velmorad::router::v1 {

class TpcmApi;

// Must outlive the engine whose routes it registered.
class V1Api {
public:
    explicit V1Api(velmorad::Service& service) : Service(service) {}

    // GET "/" (the echo), then the /tpcm group.
    void RegisterRoutes(RouteGroup& group);

    void endpointHandler(Context& ctx);

    velmorad::Service& Service;

private:
    std::shared_ptr<TpcmApi> tpcm_;
};

class TpcmApi {
public:
    explicit TpcmApi(velmorad::Service& service) : Service(service) {}

    void RegisterRoutes(RouteGroup& group);

    void statusHandler(Context& ctx);
    void chipInfoHandler(Context& ctx);
    void getLatestVerifyHandler(Context& ctx);
    void resetTpcmHandler(Context& ctx);
    void resetUserPasswdHandle(Context& ctx);
    void setBasisHandler(Context& ctx);
    void configVerifyHandler(Context& ctx);
    void getVerifyLogHandler(Context& ctx);
    void TestCmdHandler(Context& ctx);

    velmorad::Service& Service;
};

}  // namespace velmorad::router::v1
