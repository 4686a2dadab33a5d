// The JSON API as clients see it: every route over loopback HTTPS, with the service in dry run and
// against the simulated chip, plus Run's own failure when the certificate is missing.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <thread>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "https_fixture.hpp"
#include "tests/testing/free_port.hpp"
#include "in_process_link.hpp"
#include "sim_chip.hpp"
#include "velmorad/commands/heart_beat.hpp"
#include "velmorad/config/config.hpp"
#include "velmorad/database/database.hpp"
#include "velmorad/manager/device_manager.hpp"
#include "velmorad/router/v1/run.hpp"
#include "velmorad/services/tpcm.hpp"

namespace velmorad::router {
namespace {

using testing::Fetch;

const std::string kIndex = "<!doctype html><p>index</p>";
const std::string kNotReady = R"({"data":null,"error":"设备未连接或未响应","success":false})";
const std::string kDryRunDone = R"({"data":null,"error":"Dry run","success":true})";

Fetch post(std::string body) {
    Fetch f;
    f.method = "POST";
    f.body = std::move(body);
    f.send_body = true;
    return f;
}

// Each test gets a fresh temporary directory holding a certificate and the static front end, a
// simulated chip, a device manager on a file database, and a Service. Tests may change configs_
// after SetUp but must do so before serve(), which binds the routes and starts listening.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::make_certificate(dir_);
        dir_.write("static/index.html", kIndex);
        dir_.write("static/assets/app.css", "body{}");
        configs_.Service.StaticDir = dir_ / "static";
        configs_.Device.Timeout = 300;
        // The connect callback ignores its three text arguments and always returns an in-process
        // link to chip_, so any FindDevice in these tests reaches the simulated chip.
        dm_ = std::make_shared<DeviceManager>(
            NewDatabase(dir_.file("tpcm.db")),
            [this](const std::string&, const std::string&, const std::string&) -> Result<std::shared_ptr<Device>> {
                return chipsim::ConnectInProcess(chip_);
            },
            configs_.Device.Timeout);
        service_ = std::make_unique<Service>(Service{dm_, configs_});
    }

    // Starts serving; settings made before this call are what the service sees.
    void serve() {
        // The returned V1Api is kept in api_ for the fixture's lifetime, since the routes
        // registered on engine_ belong to it.
        api_ = router::Setup(engine_, *service_);
        server_ = std::make_unique<testing::RunningServer>(engine_, dir_);
    }

    // FindDevice connects through the callback from SetUp, and a heartbeat reply with alive set is
    // what lets chip routes through; without it they answer kNotReady. The empty chip identifier
    // means no identifier is recorded yet.
    void attach_alive_chip() {
        ASSERT_TRUE(dm_->FindDevice(configs_.Device).has_value());
        dm_->HeartbeatReplied({.alive = true, .chipid = ""});
    }

    testing::HttpResult call(const std::string& target, const Fetch& how = {}) {
        return testing::fetch(server_->url(target), how);
    }

    // Counts every request the simulated chip has received so far, sealed or not; tests compare
    // the count before and after a call.
    std::size_t chip_requests() const { return chip_.requests().size(); }

    testing::TempDir dir_;
    Configs configs_;
    chipsim::SimChip chip_;
    std::shared_ptr<DeviceManager> dm_;
    std::unique_ptr<Service> service_;
    Engine engine_;
    std::unique_ptr<v1::V1Api> api_;
    // Members are destroyed in reverse order, so the running server stops first, before the API
    // object, the engine, the service and the chip it uses.
    std::unique_ptr<testing::RunningServer> server_;
};

// One expected answer in a table: the request to make, plus the exact status and body it must get.
struct Exchange {
    std::string target;
    Fetch how;
    long status;
    std::string body;
};

// Compares each row's status and body exactly, tagging failures with method, target and body. The
// content type is checked only on 200 and 400 rows, the JSON answers.
void expect_answers(const std::vector<Exchange>& rows,
                    const std::function<testing::HttpResult(const std::string&, const Fetch&)>& call) {
    for (const auto& row : rows) {
        auto r = call(row.target, row.how);
        EXPECT_EQ(r.status, row.status) << row.how.method << " " << row.target << " " << row.how.body;
        EXPECT_EQ(r.body, row.body) << row.how.method << " " << row.target << " " << row.how.body;
        if (row.status == 200 || row.status == 400) {
            EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8") << row.target;
        }
    }
}

// In dry run the read routes answer with fixed sample data without a chip, and write routes answer
// kDryRunDone once their body validates. test-cmd still answers kNotReady. The table also shows
// that key matching ignores case, unknown keys are dropped, text after the JSON object is ignored,
// zero counts as a missing required value, and a number outside the field's type is a 400.
TEST_F(ApiTest, EveryRouteInDryRun) {
    configs_.Service.Dryrun = true;
    serve();
    // The first entry of the dry-run verify sample; both verify routes must start their data array
    // with it.
    const std::string item1 =
        R"({"basis":"00000000000000000000000000000000","bmc_boot_count":10,"hash":"0123456789ABCDEF0123456789ABCDEF",)"
        R"("host_boot_count":20,"name":"U-Boot","timestamp":1234567890,"verify_result":1,"verify_switch":1,"verify_target":1})";
    std::vector<Exchange> rows = {
        {"/api/v1/", {}, 200, R"({"data":"GET /api/v1/","error":"","success":true})"},
        {"/api/v1/?q=1", {}, 200, R"({"data":"GET /api/v1/","error":"","success":true})"},
        {"/api/v1/tpcm/", {}, 200,
         R"({"data":{"vid":"","pid":"","manufacturer":"","alive":false,"trustable":false},"error":"","success":true})"},
        {"/api/v1/tpcm/chip-info", {}, 200,
         R"({"data":{"bmc_boot_count":4,"chipid":"0123456789ABCDEF","host_boot_count":98},"error":"","success":true})"},
        {"/api/v1/tpcm/reset-tpcm", post(R"({"SIGNATURE":"c2ln"})"), 200, kDryRunDone},
        {"/api/v1/tpcm/reset-user-password", post(R"({"Password":"p","signature":"s","extra":1})"), 200, kDryRunDone},
        {"/api/v1/tpcm/set-basis", post(R"({"verify_target":4294967295,"password":"p"} trailing)"), 200, kDryRunDone},
        {"/api/v1/tpcm/config-verify", post(R"({"verify_target":1,"verify_switch":-1,"password":"p"})"), 200,
         kDryRunDone},
        {"/api/v1/tpcm/test-cmd", post("{}"), 200, kNotReady},
        {"/api/v1/tpcm/reset-tpcm", post(""), 400, R"({"error":"EOF"})"},
        {"/api/v1/tpcm/reset-tpcm", post(R"({"signature":null})"), 400,
         R"({"error":"Key: 'Signature' Error:Field validation for 'Signature' failed on the 'required' tag"})"},
        {"/api/v1/tpcm/set-basis", post("{}"), 400,
         R"({"error":"Key: 'VerifyTarget' Error:Field validation for 'VerifyTarget' failed on the 'required' tag\n)"
         R"(Key: 'Password' Error:Field validation for 'Password' failed on the 'required' tag"})"},
        {"/api/v1/tpcm/set-basis", post(R"({"verify_target":0,"password":"p"})"), 400,
         R"({"error":"Key: 'VerifyTarget' Error:Field validation for 'VerifyTarget' failed on the 'required' tag"})"},
        {"/api/v1/tpcm/set-basis", post(R"({"verify_target":"5","password":"p"})"), 400,
         R"({"error":"json: cannot decode string into field verify_target of type uint32"})"},
        {"/api/v1/tpcm/get-verify-log", post(R"({"mode":0})"), 400,
         R"({"error":"Key: 'Mode' Error:Field validation for 'Mode' failed on the 'required' tag"})"},
        {"/api/v1/tpcm/get-verify-log", post(R"({"mode":256})"), 400,
         R"({"error":"json: cannot decode number 256 into field mode of type uint8"})"},
        {"/api/v1/tpcm/reset-user-password", post("[1"), 400, R"({"error":"unexpected EOF"})"},
    };
    expect_answers(rows, [this](const std::string& t, const Fetch& f) { return call(t, f); });

    auto latest = call("/api/v1/tpcm/get-latest-verify");
    // rfind with start position 0 returning 0 is a starts-with test; only the first item's text is
    // fixed here.
    EXPECT_EQ(latest.body.rfind(R"({"data":[)" + item1 + ",", 0), 0u) << latest.body;
    auto log = call("/api/v1/tpcm/get-verify-log", post(R"({"mode":1})"));
    EXPECT_EQ(log.status, 200);
    EXPECT_EQ(log.body.rfind(R"({"data":[)" + item1 + ",", 0), 0u) << log.body;
    EXPECT_EQ(log.body.find("Linux Kernel"), std::string::npos) << "the log sample holds two items";
}

// Chip routes answer 200 in every case: kNotReady without an alive chip, the chip's data once
// attached, and success false with a non-empty error when the chip refuses.
TEST_F(ApiTest, OperationsReachTheChipAndItsFailuresAnswer200) {
    serve();
    // Without an alive chip every chip route completes with the gate's message.
    for (const auto& [target, how] : std::vector<std::pair<std::string, Fetch>>{
             {"/api/v1/tpcm/chip-info", {}},
             {"/api/v1/tpcm/get-latest-verify", {}},
             {"/api/v1/tpcm/set-basis", post(R"({"verify_target":1,"password":"p"})")},
             {"/api/v1/tpcm/test-cmd", post(R"({"data1":1})")}}) {
        auto r = call(target, how);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, kNotReady) << target;
    }

    // After this, chip-info carries the simulated chip's identifier and counts instead of the
    // dry-run sample values.
    attach_alive_chip();
    auto info = call("/api/v1/tpcm/chip-info");
    EXPECT_EQ(info.body,
              R"({"data":{"bmc_boot_count":7,"chipid":"00112233445566778899AABBCCDDEEFF","host_boot_count":3},)"
              R"("error":"","success":true})");
    EXPECT_EQ(call("/api/v1/tpcm/get-latest-verify").body, R"({"data":[],"error":"","success":true})");
    EXPECT_EQ(call("/api/v1/tpcm/test-cmd", post("{}")).body, R"({"data":null,"error":"","success":true})");
    // The simulated chip refuses set-basis, and the refusal still comes back as HTTP 200, with the
    // failure carried in the JSON.
    auto refused = call("/api/v1/tpcm/set-basis", post(R"({"verify_target":1,"password":"p"})"));
    EXPECT_EQ(refused.status, 200);
    EXPECT_NE(refused.body.find(R"("success":false)"), std::string::npos) << refused.body;
    EXPECT_EQ(refused.body.find(R"("error":"")"), std::string::npos) << refused.body;
    EXPECT_EQ(call("/api/v1/tpcm/").body,
              R"({"data":{"vid":"1a2b","pid":"3c4d","manufacturer":"Simulated Chip Works","alive":true,)"
              R"("trustable":false},"error":"","success":true})");

    // A body fault never reaches the service, so nothing goes to the chip.
    const std::size_t before = chip_requests();
    // 1.5 cannot be decoded into data1's integer field, and an empty object lacks the required
    // signature, so both stop at body validation.
    EXPECT_EQ(call("/api/v1/tpcm/test-cmd", post(R"({"data1":1.5})")).status, 400);
    EXPECT_EQ(call("/api/v1/tpcm/reset-tpcm", post("{}")).status, 400);
    EXPECT_EQ(chip_requests(), before);
}

// What the chip received for each chip route, byte for byte, against the request layouts. Every field holds
// a value of its own, with four different bytes, so a field passed in another's place, dropped or written in
// the wrong byte order shows.
TEST_F(ApiTest, EveryChipRouteSendsTheRequestLayoutToTheChip) {
    using chipsim::Bytes;
    auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // The signature holds '+', '/' and '=', and its payload is expected to be exactly text(sig),
    // so any change to the text on its way to the chip shows.
    const std::string sig = "MEUCIQD+c2ln/bmF0dXJl==";
    // Integers go out little-endian: 0x0A0B0C0D becomes 0D 0C 0B 0A, and -7 becomes F9 FF FF FF.
    // Passwords fill a 32-byte field padded with 'A': "n3w-Secret" is 10 bytes plus 22, and "pw"
    // is 2 plus 30. For test-cmd, -0x05060708 is 0xFAF9F8F8 in two's complement, sent as F8 F8 F9
    // FA.
    const struct {
        std::string target;
        Fetch how;
        std::uint32_t cmd;
        Bytes payload;
    } rows[] = {
        {"/api/v1/tpcm/chip-info", {}, 101, {}},
        {"/api/v1/tpcm/get-latest-verify", {}, 102, {}},
        {"/api/v1/tpcm/reset-tpcm", post(R"({"signature":")" + sig + R"("})"), 64, text(sig)},
        {"/api/v1/tpcm/reset-user-password", post(R"({"password":"n3w-Secret","signature":")" + sig + R"("})"), 65,
         cat({text("n3w-Secret"), Bytes(22, 'A'), text(sig)})},
        // target 0x0A0B0C0D, BMC boot count 0x11121314, host boot count 0x21222324
        {"/api/v1/tpcm/set-basis",
         post(R"({"verify_target":168496141,"bmc_boot_count":286397204,"host_boot_count":555885348,"password":"pw"})"),
         66,
         cat({{0x0D, 0x0C, 0x0B, 0x0A}, {0x14, 0x13, 0x12, 0x11}, {0x24, 0x23, 0x22, 0x21}, text("pw"),
              Bytes(30, 'A')})},
        // target 0x31323334, BMC boot count 0x41424344, host boot count 0x51525354, switch -7
        {"/api/v1/tpcm/config-verify",
         post(R"({"verify_target":825373492,"bmc_boot_count":1094861636,"host_boot_count":1364349780,)"
              R"("verify_switch":-7,"password":"pw"})"),
         67,
         cat({{0x34, 0x33, 0x32, 0x31}, {0x44, 0x43, 0x42, 0x41}, {0x54, 0x53, 0x52, 0x51}, {0xF9, 0xFF, 0xFF, 0xFF},
              text("pw"), Bytes(30, 'A')})},
        // 0x01020304, -0x05060708, 0x7FFFFFFF, INT32_MIN
        {"/api/v1/tpcm/test-cmd",
         post(R"({"data1":16909060,"data2":-84281096,"data3":2147483647,"data4":-2147483648})"), 3,
         cat({{0x04, 0x03, 0x02, 0x01}, {0xF8, 0xF8, 0xF9, 0xFA}, {0xFF, 0xFF, 0xFF, 0x7F}, {0x00, 0x00, 0x00, 0x80}})},
    };
    serve();
    attach_alive_chip();
    // Each row looks only at the requests it caused, starting at index before, and only at sealed
    // ones. Exactly one sealed request per route is expected, accepted by the chip with csw 0.
    for (const auto& row : rows) {
        const std::size_t before = chip_requests();
        auto r = call(row.target, row.how);
        EXPECT_EQ(r.status, 200) << row.target << ": " << r.body;
        std::vector<chipsim::Request> sealed;
        const auto requests = chip_.requests();
        std::copy_if(requests.begin() + std::ptrdiff_t(before), requests.end(), std::back_inserter(sealed),
                     [](const chipsim::Request& q) { return q.sealed; });
        ASSERT_EQ(sealed.size(), 1u) << row.target;
        EXPECT_TRUE(sealed[0].accepted) << row.target;
        EXPECT_EQ(sealed[0].cmd, row.cmd) << row.target;
        EXPECT_EQ(sealed[0].csw, 0u) << row.target;
        EXPECT_EQ(sealed[0].payload, row.payload) << row.target;
    }
}

// Two records differ only in their chip identifier, so the number of entries returned shows
// whether the search was narrowed to one chip.
TEST_F(ApiTest, VerifyLogIsLimitedToTheRecordedChip) {
    const std::string chipA(32, 'A'), chipB(32, 'B');
    {
        // The store is filled directly, before serving, and the pointer is released at the end of
        // the block; the other arguments are the same for both chips.
        const std::shared_ptr<Database> store = dm_->Snapshot().Database;
        for (const auto& chip : {chipA, chipB}) {
            ASSERT_TRUE(store->AppendVerifyRecord("GRUB", std::string(64, '1'), std::string(64, '2'), chip, 1, 5, 12,
                                                  0, 1));
        }
    }
    serve();
    // Returns the length of the data array for a verify-log query, after checking it answered 200.
    auto rows = [this](const std::string& body) {
        auto r = call("/api/v1/tpcm/get-verify-log", post(body));
        EXPECT_EQ(r.status, 200) << r.body;
        return nlohmann::json::parse(r.body)["data"].size();
    };
    // No chip identifier recorded yet: the empty text goes to the store, which then ignores the flag.
    EXPECT_EQ(rows(R"({"mode":1,"start_count":1,"end_count":9,"search_with_chipid":true})"), 2u);
    dm_->HeartbeatReplied({.alive = true, .chipid = chipA});  // the chip's identifier, as a heartbeat records it
    // With chipA recorded, search_with_chipid limits the result to chipA's record; with the flag
    // off both come back.
    EXPECT_EQ(rows(R"({"mode":1,"start_count":1,"end_count":9,"search_with_chipid":true})"), 1u);
    EXPECT_EQ(rows(R"({"mode":1,"start_count":1,"end_count":9,"search_with_chipid":false})"), 2u);
}

// While the chip is taken and every thread of the device pool waits for it, the requests that need no chip
// are still answered at once: a bad body of a chip route, the store-only log query, status, the echo and
// the front end. Once the chip is free again the waiting requests get their answers.
TEST_F(ApiTest, RequestsThatNeedNoChipDoNotWaitForIt) {
    serve();
    attach_alive_chip();
    const std::shared_ptr<Device> dev = dm_->Snapshot().UsbDevice;
    // Holding the device's lock blocks every chip exchange until busy is released below.
    std::unique_lock busy(dev->mu);  // an exchange that does not end until the test says so
    constexpr int kWaiting = 24;      // more than the device pool has threads
    std::vector<std::future<testing::HttpResult>> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        // Even-numbered requests ask chip-info and odd ones test-cmd, so both a GET and a POST
        // chip route queue on the lock.
        waiting.push_back(std::async(std::launch::async, [this, i] {
            return i % 2 == 0 ? call("/api/v1/tpcm/chip-info") : call("/api/v1/tpcm/test-cmd", post("{}"));
        }));
    }
    // Polls in steps of at least 1 ms, giving up after 10000 tries, until as many requests wait on
    // the lock as the default options give the device pool threads.
    for (int i = 0; i < 10000 && dev->mu.waiting() < ServerOptions{}.device_workers; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Equal rather than at least: with all pool threads blocked, the remaining waiting requests
    // sit queued and do not touch the lock.
    ASSERT_EQ(dev->mu.waiting(), ServerOptions{}.device_workers) << "the device pool is not full";

    // This test's database has no records, so the store-only log query answers an empty list. The
    // status route still reports the chip alive, since only exchanges are blocked.
    const std::vector<Exchange> rows = {
        {"/api/v1/tpcm/reset-tpcm", post("{}"), 400,
         R"({"error":"Key: 'Signature' Error:Field validation for 'Signature' failed on the 'required' tag"})"},
        {"/api/v1/tpcm/set-basis", post(R"({"verify_target":5.0})"), 400,
         R"({"error":"json: cannot decode number 5.0 into field verify_target of type uint32"})"},
        {"/api/v1/tpcm/get-verify-log", post(R"({"mode":1,"end_count":9})"), 200,
         R"({"data":[],"error":"","success":true})"},
        {"/api/v1/tpcm/", {}, 200,
         R"({"data":{"vid":"1a2b","pid":"3c4d","manufacturer":"Simulated Chip Works","alive":true,)"
         R"("trustable":false},"error":"","success":true})"},
        {"/api/v1/", {}, 200, R"({"data":"GET /api/v1/","error":"","success":true})"},
    };
    // Asked from another thread with a bound, so that a server that makes them wait fails here instead of
    // hanging on the held lock.
    auto others = std::async(std::launch::async, [&] {
        expect_answers(rows, [this](const std::string& t, const Fetch& f) { return call(t, f); });
        EXPECT_EQ(call("/assets/app.css").body, "body{}");
    });
    // If the check fails, the thread may still be blocked; unlocking before others.get() lets it
    // finish instead of hanging the test.
    EXPECT_EQ(others.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "requests that need no chip waited for it";
    busy.unlock();
    others.get();
    // Every queued chip request must complete successfully once the lock is free, including those
    // that never got a pool thread while it was held.
    for (auto& w : waiting) {
        auto r = w.get();
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_NE(r.body.find(R"("success":true)"), std::string::npos) << r.body;
    }
}

// Paths with no route, and API paths asked with the wrong method, answer the index page. A missing
// asset falls back to the index too, while /favicon.ico gets a plain 404. /api/v1 without its
// slash answers 301, and a POST with an extra trailing slash 307, both with empty bodies.
TEST_F(ApiTest, FrontEndAroundTheApi) {
    configs_.Service.Dryrun = true;
    serve();
    struct Row {
        std::string method, target;
        long status;
        std::string body;
    } rows[] = {
        {"GET", "/", 200, kIndex},
        {"POST", "/api/v1/tpcm/chip-info", 200, kIndex},
        {"GET", "/api/v1/tpcm/set-basis", 200, kIndex},
        {"GET", "/api/v1/tpcm/nothing", 200, kIndex},
        {"GET", "/assets/app.css", 200, "body{}"},
        {"GET", "/assets/none.css", 200, kIndex},
        {"GET", "/favicon.ico", 404, "404 page not found\n"},
        {"GET", "/api/v1", 301, ""},
        {"POST", "/api/v1/tpcm/set-basis/", 307, ""},
    };
    for (const auto& row : rows) {
        Fetch how;
        how.method = row.method;
        auto r = call(row.target, how);
        EXPECT_EQ(r.status, row.status) << row.method << " " << row.target;
        EXPECT_EQ(r.body, row.body) << row.method << " " << row.target;
    }
}

// The certificate and key paths point into an empty directory, the device manager has no database,
// and connecting always fails. Run is expected to return after logging the error rather than
// serve.
TEST(RunFailure, MissingCertificateIsLoggedOnceAndNothingListens) {
    testing::TempDir dir;
    Configs configs;
    configs.Service.TlsCert = dir.file("cert.pem");
    configs.Service.TlsKey = dir.file("key.pem");
    auto dm = std::make_shared<DeviceManager>(
        nullptr, [](const std::string&, const std::string&, const std::string&) -> Result<std::shared_ptr<Device>> {
            return fail("未找到符合条件的设备");
        },
        100);
    Service service{dm, configs};

    // A port free at this moment, so a later failed connect means nothing is listening there.
    const std::uint16_t port = testing_support::freePort();

    ::testing::internal::CaptureStderr();
    router::Run(std::to_string(port), service);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // "YYYY/MM/DD HH:MM:SS " and one line.
    ASSERT_GE(log.size(), 20u);
    // The rest must be exactly one line, so a second copy of the error, or any other output, fails
    // the test.
    EXPECT_EQ(log.substr(20), "open " + dir.file("cert.pem") + ": no such file or directory\n");
    // A negative result means the connection was refused, showing no socket still listens on the
    // port after Run returned.
    const int fd = testing::connect_tcp(port);
    EXPECT_LT(fd, 0) << "the socket bound before the certificate failed is still open";
    if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace velmorad::router
