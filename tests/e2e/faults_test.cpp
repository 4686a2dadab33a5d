// Faults of the chip and of the bus while the real service runs: a chip that stops answering, answers
// garbage, answers out of sequence or too late, a device unplugged in the middle of a log copy, and a
// shutdown while an exchange waits for its reply.

#include <algorithm>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

using nlohmann::json;

const std::string kChip = "00112233445566778899AABBCCDDEEFF";

std::size_t countCmd(const std::vector<ChipRequest>& requests, std::uint32_t cmd) {
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const ChipRequest& r) { return r.cmd == cmd; }));
}

std::size_t countEvent(const std::vector<std::string>& events, const std::string& line) {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), line));
}

bool alive(const json& d) { return d["alive"] == true; }

bool chipInfoAnswers(const ServiceRun& s) {
    auto j = s.get("/api/v1/tpcm/chip-info").json();
    return j.is_object() && j["success"] == true && j["data"]["chipid"] == kChip;
}

TEST(E2eFaults, EveryHeartbeatFaultIsSurvivedWithANewHandshake) {
    struct Case {
        const char* fault;
        const char* logged;  // what the heartbeat task logs for it
        bool closesDevice;
    };
    const Case cases[] = {
        {"fault noreply once", "Error sending heartbeat: 发送命令失败: transfer was cancelled", true},
        {"fault garbage once", "Error sending heartbeat: 解密响应失败: ", true},
        {"fault seq once", "Error sending heartbeat: 解密响应失败: ", true},
        {"fault echo once", "Device heartbeat not alive", false},
    };
    TempDir dir;
    ServiceRun service(dir.path(), {.devices = {"set=host 0"}});
    ASSERT_TRUE(service.waitForStatus(alive)) << service.err();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::size_t handshakes = countCmd(service.chipRequests(), 1);
        const std::size_t found = service.countLog("Device found successfully");
        const std::size_t releases = countEvent(service.events(), "release 1");
        const std::size_t logged = service.countLog(c.logged);

        service.command(c.fault);
        ASSERT_TRUE(service.waitForLog(c.logged, 10s, logged + 1)) << service.err();
        ASSERT_TRUE(eventually([&] {
            return countCmd(service.chipRequests(), 1) > handshakes && service.countLog("Device heartbeat alive") > 0 &&
                   chipInfoAnswers(service);
        })) << service.err();
        EXPECT_TRUE(service.waitForStatus(alive));
        if (c.closesDevice) {
            EXPECT_GT(service.countLog("Device found successfully"), found);
            EXPECT_GT(countEvent(service.events(), "release 1"), releases);
        } else {
            EXPECT_EQ(service.countLog("Device found successfully"), found);
        }
    }
    ASSERT_EQ(service.stop(), 0);
    EXPECT_EQ(sanitizerReport(service.err()), "");
}

// A reply that comes after its read gave up waits in the device for the next read, on a real bus as here,
// and closing and reopening the device does not flush it. Taken for the answer to the next request, it would
// keep the heartbeat one reply behind for good; the next handshake drops it instead.
TEST(E2eFaults, OneLateReplyDoesNotKeepTheLinkBehindForGood) {
    TempDir dir;
    ServiceRun service(dir.path(), {.devices = {"set=host 0"}});
    ASSERT_TRUE(service.waitForStatus(alive)) << service.err();
    service.command("fault late 800 once");
    ASSERT_TRUE(service.waitForLog("Error sending heartbeat: 发送命令失败: transfer was cancelled")) << service.err();
    EXPECT_TRUE(eventually([&] { return chipInfoAnswers(service); }, 10s)) << service.err();
    EXPECT_TRUE(service.waitForStatus(alive));
    ASSERT_EQ(service.stop(), 0);
}

TEST(E2eFaults, AChipThatStopsAnsweringIsClosedSearchedForAndGreetedAgain) {
    TempDir dir;
    ServiceRun service(dir.path(), {.timeoutMs = 300, .devices = {"set=host 0"}});
    ASSERT_TRUE(service.waitForStatus(alive)) << service.err();
    const std::size_t handshakes = countCmd(service.chipRequests(), 1);
    const std::size_t failures = service.countLog("Error sending heartbeat: ");

    service.command("fault noreply");
    // Several rounds of: exchange fails, device closed, found again, a new handshake.
    ASSERT_TRUE(service.waitForLog("Error sending heartbeat: ", 15s, failures + 3)) << service.err();
    EXPECT_GE(countCmd(service.chipRequests(), 1), handshakes + 2);
    EXPECT_GE(service.countLog("Closing DeviceManager..."), 2u);
    // While it is silent every chip operation fails, none hangs.
    auto answer = service.get("/api/v1/tpcm/chip-info").json();
    EXPECT_EQ(answer["success"], false) << answer;
    EXPECT_EQ(answer["data"], nullptr);

    service.command("fault none");
    EXPECT_TRUE(service.waitForStatus(alive)) << service.err();
    EXPECT_TRUE(eventually([&] { return chipInfoAnswers(service); }));
    ASSERT_EQ(service.stop(), 0);
    EXPECT_EQ(sanitizerReport(service.err()), "");
}

TEST(E2eFaults, AFaultInARequestsExchangeFailsThatRequestAlone) {
    struct Case {
        const char* fault;
        const char* method;
        const char* path;
        const char* body;
        const char* errorStart;  // the envelope's error begins with this
    };
    const Case cases[] = {
        {"fault garbage once", "GET", "/api/v1/tpcm/chip-info", nullptr, "解密响应失败: "},
        {"fault noreply once", "GET", "/api/v1/tpcm/get-latest-verify", nullptr, "发送命令失败: transfer was cancelled"},
        {"fault echo once", "GET", "/api/v1/tpcm/chip-info", nullptr, "响应数据不符合预期: cmd=102, data_length="},
        {"status -7 66", "POST", "/api/v1/tpcm/set-basis", R"({"verify_target":3,"password":"pw"})",
         "可信根存储空间不足(状态码：-7)"},
    };
    TempDir dir;
    // One heartbeat, then a long pause: only the requests talk to the chip.
    ServiceRun service(dir.path(), {.heartbeatMs = 600000, .devices = {"set=host 0,set=password pw"}});
    ASSERT_TRUE(service.waitForStatus(alive)) << service.err();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        service.command(c.fault);
        auto a = std::string(c.method) == "GET" ? service.get(c.path) : service.post(c.path, c.body);
        auto j = a.json();
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(j["success"], false) << a.body;
        EXPECT_EQ(j["data"], nullptr);
        EXPECT_EQ(j["error"].get<std::string>().rfind(c.errorStart, 0), 0u) << a.body;
        service.command("status none");
        // The link is still in step: the next request gets its own reply.
        EXPECT_TRUE(chipInfoAnswers(service)) << service.err();
    }
    EXPECT_EQ(countCmd(service.chipRequests(), 1), 1u) << "no request fault needs a new handshake";
    ASSERT_EQ(service.stop(), 0);
}

TEST(E2eFaults, UnpluggedDuringALogCopyTheDatabaseEndsWithExactlyTheChipsLog) {
    TempDir dir;
    const auto log = bootLog(1, 30);
    // One record a page and late replies keep the copy going long enough to pull the plug in its middle.
    ServiceOptions options{.batchSize = 3, .devices = {"set=host 30,set=pagesize 1"}};
    options.beforeStart = addLogLines(log);
    options.beforeStart.push_back("fault late 40");
    ServiceRun service(dir.path(), options);

    ASSERT_TRUE(eventually([&] { return rowCount(service.dbFile()) >= 9; }, 20s)) << service.err();
    const std::size_t searchFailures = service.countLog("Error finding device: ");
    service.command("unplug");
    const long long copiedBeforeUnplug = rowCount(service.dbFile());
    EXPECT_LT(copiedBeforeUnplug, static_cast<long long>(log.size())) << "the copy ended before the unplug";
    ASSERT_TRUE(service.waitForLog("Error finding device: ", 10s, searchFailures + 1)) << service.err();
    EXPECT_GE(service.countLog("Error fetching verify logs: ") + service.countLog("Error sending heartbeat: "), 1u);

    service.command("fault none");
    service.command("plug");
    ASSERT_TRUE(eventually([&] { return rowCount(service.dbFile()) == static_cast<long long>(log.size()); }, 30s))
        << service.err();
    EXPECT_EQ(storedRows(service.dbFile()), expectedRows(kChip, log));
    // Nothing more arrives once the copy is complete.
    const std::size_t beats = service.countLog("Device heartbeat alive");
    ASSERT_TRUE(service.waitForLog("Device heartbeat alive", 10s, beats + 3));
    EXPECT_EQ(rowCount(service.dbFile()), static_cast<long long>(log.size()));

    ASSERT_EQ(service.stop(), 0);
    EXPECT_EQ(integrityCheck(service.dbFile()), "ok");
    EXPECT_EQ(sanitizerReport(service.err()), "");
}

TEST(E2eFaults, ShutdownWaitsForTheExchangeInProgressAndLeavesTheDatabaseIntact) {
    TempDir dir;
    const auto log = bootLog(1, 20);
    ServiceOptions options{.timeoutMs = 2000, .batchSize = 0, .devices = {"set=host 20,set=pagesize 1"}};
    options.beforeStart = addLogLines(log);
    options.beforeStart.push_back("fault late 400");
    ServiceRun service(dir.path(), options);
    ASSERT_TRUE(eventually([&] { return rowCount(service.dbFile()) >= 3; }, 20s)) << service.err();

    // Right after a request went out, its reply is 400 ms away.
    auto outs = [&] {
        auto ev = service.events();
        return std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("out 1 ", 0) == 0; });
    };
    const auto before = outs();
    ASSERT_TRUE(eventually([&] { return outs() > before; }, 5s, 5ms));
    ASSERT_EQ(service.stop(SIGTERM), 0);

    // The reply was read before the interface was released.
    auto events = service.events();
    auto lastOut = std::find_if(events.rbegin(), events.rend(), [](auto& e) { return e.rfind("out 1 ", 0) == 0; });
    ASSERT_NE(lastOut, events.rend());
    auto release = std::find(lastOut.base(), events.end(), "release 1");
    ASSERT_NE(release, events.end()) << "the interface was not released";
    EXPECT_TRUE(std::any_of(lastOut.base(), release, [](auto& e) { return e.rfind("in 1 ", 0) == 0; }))
        << "the shutdown did not wait for the reply";

    const std::string err = service.err();
    std::size_t at = 0;
    for (const char* line : {"收到退出信号，准备退出...", "Closing DeviceManager...", "Releasing USB interface...",
                             "Closing USB device...", "DeviceManager closed successfully", "Closing database connection...",
                             "Database connection closed successfully", "Server stopped", "Exiting application"}) {
        const auto found = err.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order in:\n" << err;
        at = found;
    }
    EXPECT_EQ(integrityCheck(service.dbFile()), "ok");
    // Only whole boots were stored, each once, each as the chip has it.
    const auto stored = storedRows(service.dbFile());
    EXPECT_EQ(stored.size() % 3, 0u);
    const auto all = expectedRows(kChip, log);
    EXPECT_TRUE(std::includes(all.begin(), all.end(), stored.begin(), stored.end()));
    EXPECT_EQ(sanitizerReport(err), "");
}

}  // namespace
}  // namespace e2e
