#include "velmorad/router/v1/v1_api.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "velmorad/router/v1/requests.hpp"
#include "velmorad/services/response.hpp"
#include "velmorad/services/tpcm.hpp"

namespace velmorad::router::v1 {
namespace {

void answer(Context& ctx, ResultEnvelope envelope) { ctx.Json(200, ToJSON(std::move(envelope))); }

void bad_request(Context& ctx, const Error& error) {
    nlohmann::json body = {{"error", error.message()}};
    ctx.Json(400, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Decodes the body into a fresh record; on a fault answers 400 and returns false.
template <class Record>
bool bind(Context& ctx, Record& record) {
    if (auto bound = Bind(ctx.request().body, record); !bound) {
        bad_request(ctx, bound.error());
        return false;
    }
    return true;
}

// Answers with what `operation` returns, run in the device pool: it may wait for the chip.
template <class Operation>
void onDevice(Context& ctx, Operation operation) {
    ctx.Continue(Dispatch::device, [operation = std::move(operation)](Context& rest) { answer(rest, operation()); });
}

}  // namespace

void V1Api::RegisterRoutes(RouteGroup& group) {
    group.GET("/", [this](Context& ctx) { endpointHandler(ctx); });
    tpcm_ = std::make_shared<TpcmApi>(Service);
    RouteGroup tpcmGroup = group.Group("/tpcm");
    tpcm_->RegisterRoutes(tpcmGroup);
}

void V1Api::endpointHandler(Context& ctx) {
    ResultEnvelope envelope = Response(true, "");
    envelope.data = nlohmann::json(ctx.request().method + " " + ctx.request().path);
    answer(ctx, envelope);
}

void TpcmApi::RegisterRoutes(RouteGroup& group) {
    // Status only reads the manager's state and a body is decoded in moments, so both happen on the I/O
    // thread; a bad body is answered there too. What waits for the chip runs in the device pool, the store
    // query in the worker pool, so neither queues behind the other (see Dispatch).
    group.GET("/", [this](Context& ctx) { statusHandler(ctx); });
    group.GET("/chip-info", [this](Context& ctx) { chipInfoHandler(ctx); }, Dispatch::device);
    group.GET("/get-latest-verify", [this](Context& ctx) { getLatestVerifyHandler(ctx); }, Dispatch::device);
    group.POST("/reset-tpcm", [this](Context& ctx) { resetTpcmHandler(ctx); });
    group.POST("/reset-user-password", [this](Context& ctx) { resetUserPasswdHandle(ctx); });
    group.POST("/set-basis", [this](Context& ctx) { setBasisHandler(ctx); });
    group.POST("/config-verify", [this](Context& ctx) { configVerifyHandler(ctx); });
    group.POST("/get-verify-log", [this](Context& ctx) { getVerifyLogHandler(ctx); }, Dispatch::worker);
    group.POST("/test-cmd", [this](Context& ctx) { TestCmdHandler(ctx); });
}

void TpcmApi::statusHandler(Context& ctx) { answer(ctx, Service.Status()); }

void TpcmApi::chipInfoHandler(Context& ctx) { answer(ctx, Service.ChipInfo()); }

void TpcmApi::getLatestVerifyHandler(Context& ctx) { answer(ctx, Service.GetLatestVerify()); }

void TpcmApi::resetTpcmHandler(Context& ctx) {
    ResetTpcmRequest r;
    if (!bind(ctx, r)) return;
    onDevice(ctx, [this, r] { return Service.ResetTpcm(r.Signature); });
}

void TpcmApi::resetUserPasswdHandle(Context& ctx) {
    ResetUserPasswdRequest r;
    if (!bind(ctx, r)) return;
    onDevice(ctx, [this, r] { return Service.ResetUserPasswd(r.Password, r.Signature); });
}

void TpcmApi::setBasisHandler(Context& ctx) {
    SetBasisRequest r;
    if (!bind(ctx, r)) return;
    onDevice(ctx, [this, r] { return Service.SetBasis(r.VerifyTarget, r.BmcBootCount, r.HostBootCount, r.Password); });
}

void TpcmApi::configVerifyHandler(Context& ctx) {
    ConfigVerifyRequest r;
    if (!bind(ctx, r)) return;
    onDevice(ctx, [this, r] {
        return Service.ConfigVerify(r.VerifyTarget, r.BmcBootCount, r.HostBootCount, r.VerifySwitch, r.Password);
    });
}

void TpcmApi::getVerifyLogHandler(Context& ctx) {
    GetVerifyLogRequest r;
    if (!bind(ctx, r)) return;
    answer(ctx, Service.GetVerifyLog(r.Mode, r.StartCount, r.EndCount, r.StartTs, r.EndTs, r.SearchWithChipid,
                                     Service.RecordedChipid()));
}

void TpcmApi::TestCmdHandler(Context& ctx) {
    TestCmdRequest r;
    if (!bind(ctx, r)) return;
    onDevice(ctx, [this, r] { return Service.TestCmd(r.Data1, r.Data2, r.Data3, r.Data4); });
}

}  // namespace velmorad::router::v1
