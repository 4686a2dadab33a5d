// Faults of the chip and of the bus while the real service runs: a chip that stops answering, answers
// garbage, answers out of sequence or too late, a device unplugged in the middle of a log copy, and a
// shutdown while an exchange waits for its reply.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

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
    ServiceRun service(dir.path(), {.timeoutMs = 1000, .devices = {"set=host 0"}});
    ASSERT_TRUE(service.waitForStatus(alive)) << service.err();
    service.command("fault late 3000 once");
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
        {"fault late 3000 once", "POST", "/api/v1/tpcm/set-basis", R"({"verify_target":4,"password":"pw"})",
         "发送命令失败: transfer was cancelled"},
        {"fault echo once", "GET", "/api/v1/tpcm/chip-info", nullptr, "响应数据不符合预期: cmd=102, data_length="},
        {"status -7 66", "POST", "/api/v1/tpcm/set-basis", R"({"verify_target":3,"password":"pw"})",
         "可信根存储空间不足(状态码：-7)"},
    };
    TempDir dir;
    // One heartbeat, then a long pause: only the requests talk to the chip.
    ServiceRun service(dir.path(),
                       {.heartbeatMs = 600000, .timeoutMs = 1500, .devices = {"set=host 0,set=password pw"}});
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
        // The next requests get their own replies: after a reply that did not come or did not unseal, once
        // the link is in step again (a silent chip first waits for a heartbeat that finds it alive).
        EXPECT_TRUE(eventually([&] { return chipInfoAnswers(service); })) << service.err();
    }
    ASSERT_EQ(service.stop(), 0);
}

// A chip that takes its time over every answer, and one reply that comes after its request gave up: the
// late reply and the handshake's own answer reach the host before the next command's reply, and the first
// exchange after the handshake must read past both. So the heartbeat woken by the silence finds the chip
// alive, and the next request gets its own reply, whatever the latency below the reply time-out.
TEST(E2eFaults, ASlowChipIsInStepAgainAtTheFirstExchangeAfterALateReply) {
    for (int latencyMs : {0, 20, 100, 400}) {
        SCOPED_TRACE("latency " + std::to_string(latencyMs) + " ms");
        TempDir dir;
        // One heartbeat, then a long pause: the one woken by the late reply is the only other.
        ServiceRun service(dir.path(), {.heartbeatMs = 600000,
                                        .timeoutMs = 2000,
                                        .devices = {"set=host 0,set=password pw,set=latency " +
                                                    std::to_string(latencyMs)}});
        ASSERT_TRUE(service.waitForStatus(alive)) << service.err();
        const std::size_t heartbeats = service.countLog("Device heartbeat");

        service.command("fault late 3000 once");
        // Counted before the request: the heartbeat woken by its failure may reach the chip before the
        // answer reaches this test.
        const std::size_t sent = service.chipRequests().size();
        auto late = service.post("/api/v1/tpcm/set-basis", R"({"verify_target":4,"password":"pw"})").json();
        const auto failedAt = std::chrono::steady_clock::now();
        EXPECT_EQ(late["success"], false) << late;
        EXPECT_EQ(late["error"], "发送命令失败: transfer was cancelled") << late;

        // The heartbeat woken by the silence is the first exchange after the late reply.
        ASSERT_TRUE(service.waitForLog("Device heartbeat", 20s, heartbeats + 1)) << service.err();
        const bool answered = eventually([&] { return chipInfoAnswers(service); }, 30s);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - failedAt).count();
        const std::size_t notAlive = service.countLog("Device heartbeat not alive");
        std::cout << "[ figures  ] latency_ms=" << latencyMs << " chip_info_again_after_s="
                  << (answered ? std::to_string(seconds) : "never (30 s)") << " not_alive_lines=" << notAlive
                  << std::endl;
        EXPECT_TRUE(answered) << service.err();
        EXPECT_EQ(notAlive, 0u) << service.err();

        // The chip saw the set-basis (66), then the handshake (1), the heartbeat (100) and the chip-info
        // request (101), once each.
        const auto requests = service.chipRequests();
        ASSERT_GE(requests.size(), sent);
        std::vector<std::pair<std::uint32_t, bool>> after;
        for (std::size_t i = sent; i < requests.size(); ++i) after.emplace_back(requests[i].cmd, requests[i].accepted);
        using Seen = std::vector<std::pair<std::uint32_t, bool>>;
        EXPECT_EQ(after, (Seen{{66, true}, {1, true}, {100, true}, {101, true}})) << service.err();
        ASSERT_EQ(service.stop(), 0);
    }
}

// A set-basis whose reply comes late is not answered by the next exchange's reply, and the late reply does
// not answer the next one: a refused command is never reported as a success. The chip saw each command once.
TEST(E2eFaults, ALateRequestReplyAnswersNoOtherRequest) {
    TempDir dir;
    ServiceRun service(dir.path(),
                       {.heartbeatMs = 600000, .timeoutMs = 300, .devices = {"set=host 0,set=password pw"}});
    ASSERT_TRUE(service.waitForStatus(alive)) << service.err();

    service.command("fault late 800 once");
    auto accepted =
        service.post("/api/v1/tpcm/set-basis", R"({"verify_target":5,"bmc_boot_count":1,"password":"pw"})").json();
    EXPECT_EQ(accepted["success"], false) << accepted;
    EXPECT_EQ(accepted["error"], "发送命令失败: transfer was cancelled") << accepted;
    // Asked at once, while the late reply is on its way, and again after it arrived.
    for (int bmc : {2, 3}) {
        const json body = {{"verify_target", 5}, {"bmc_boot_count", bmc}, {"password", "wrong"}};
        auto refused = service.post("/api/v1/tpcm/set-basis", body.dump()).json();
        EXPECT_EQ(refused["success"], false) << refused;
        std::this_thread::sleep_for(800ms);
    }
    EXPECT_TRUE(eventually([&] { return chipInfoAnswers(service); })) << service.err();
    auto info = service.get("/api/v1/tpcm/chip-info").json();
    EXPECT_EQ(info["data"]["chipid"], kChip) << info;

    // Command 66 carries target, BMC boot count and host boot count (32-bit little-endian each), then the
    // password field: the chip got the accepted command once and no command twice.
    std::map<std::uint32_t, int> seen;
    for (const ChipRequest& r : service.chipRequests()) {
        if (r.cmd != 66 || !r.accepted) continue;
        ASSERT_GE(r.data.size(), 12u);
        ++seen[r.data[4] | r.data[5] << 8 | r.data[6] << 16 | std::uint32_t(r.data[7]) << 24];
    }
    EXPECT_EQ(seen[1], 1);
    for (const auto& [bmc, times] : seen) EXPECT_LE(times, 1) << "set-basis " << bmc;
    ASSERT_EQ(service.stop(), 0);
}

// A chip that stops answering while many requests wait for it: the one in progress runs into its time
// limit, the others are answered at once instead of each waiting a time limit of its own, the heartbeat
// gets its turn right after the exchange in progress, and the chip is used again once it answers.
TEST(E2eFaults, ASilentChipAnswersEveryWaitingRequestSoonAndIsUsedAgain) {
    constexpr int kTimeoutMs = 1000, kRequests = 20;
    TempDir dir;
    ServiceRun service(dir.path(), {.heartbeatMs = 2000, .timeoutMs = kTimeoutMs, .devices = {"set=host 0"}});
    ASSERT_TRUE(service.waitForStatus(alive)) << service.err();
    const std::size_t closes = service.countLog("Closing DeviceManager...");

    service.command("fault noreply");
    const auto start = std::chrono::steady_clock::now();
    const auto sinceStart = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    std::atomic<long long> closedAfterMs{-1};
    std::thread watcher([&] {
        if (service.waitForLog("Closing DeviceManager...", 60s, closes + 1)) {
            closedAfterMs = sinceStart();
        }
    });
    std::vector<long long> took(kRequests);
    std::vector<json> answers(kRequests);
    std::vector<std::thread> clients;
    for (int i = 0; i < kRequests; ++i) {
        clients.emplace_back([&, i] {
            HttpsClient http(service.baseUrl());
            answers[i] = http.get("/api/v1/tpcm/chip-info").json();
            took[i] = sinceStart();
        });
    }
    for (auto& t : clients) t.join();
    watcher.join();
    const long long slowest = *std::max_element(took.begin(), took.end());
    std::cout << "[ figures  ] silent chip: timeout_ms=" << kTimeoutMs << " waiting_requests=" << kRequests
              << " slowest_answer_ms=" << slowest << " device_closed_after_ms=" << closedAfterMs << std::endl;

    for (const json& a : answers) {
        EXPECT_EQ(a["success"], false) << a;
        const std::string error = a["error"].is_string() ? a["error"].get<std::string>() : "";
        EXPECT_TRUE(error == "发送命令失败: transfer was cancelled" || error == "设备未连接或未响应" ||
                    error == "USB 设备未初始化或不在线")
            << a;
    }
    // One exchange's time limit, and the heartbeat's after it: about two, never one per request. The bound
    // lies halfway to one per request, which leaves a busy machine (or a sanitizer build) room.
    constexpr long long kBound = kRequests * kTimeoutMs / 2;
    EXPECT_LT(slowest, kBound);
    EXPECT_GE(closedAfterMs, 0);
    EXPECT_LT(closedAfterMs, kBound);

    service.command("fault none");
    EXPECT_TRUE(service.waitForStatus(alive)) << service.err();
    EXPECT_TRUE(eventually([&] { return chipInfoAnswers(service); })) << service.err();
    ASSERT_EQ(service.stop(), 0);
    EXPECT_EQ(sanitizerReport(service.err()), "");
}

// Chip requests queue for the device behind a slow exchange, and some of their clients give up and close
// the connection before their turn comes. A command whose client has gone is not sent to the chip (a
// client that retries would otherwise have it done twice), and the request log gives it status 499; the
// exchange in progress and the commands whose clients wait go through as always.
TEST(E2eFaults, QueuedChipRequestsWhoseClientsLeftAreNotSent) {
    constexpr int kLeaving = 6, kWaiting = 2;
    TempDir dir;
    ServiceRun service(dir.path(), {.heartbeatMs = 600000,
                                    .timeoutMs = 12000,
                                    .devices = {"set=host 0,set=password pw,set=latency 100"}});
    ASSERT_TRUE(service.waitForStatus(alive)) << service.err();
    // Set-basis requests carry their own BMC boot count, so the chip's request log tells them apart.
    const auto setBasis = [&](HttpsClient& http, int bmc) {
        const json body = {{"verify_target", 4}, {"bmc_boot_count", bmc}, {"password", "pw"}};
        return http.post("/api/v1/tpcm/set-basis", body.dump());
    };
    const auto sentBmcs = [&] {
        std::multiset<std::uint32_t> out;
        for (const ChipRequest& r : service.chipRequests()) {
            if (r.cmd == 66 && r.accepted && r.data.size() >= 8) {
                out.insert(r.data[4] | r.data[5] << 8 | r.data[6] << 16 | std::uint32_t(r.data[7]) << 24);
            }
        }
        return out;
    };

    // The exchange in progress: its reply comes 8 s late, inside the reply time-out. The clients that leave
    // give their requests 2 s to reach the service (a sanitizer build on a busy machine takes a while over
    // the TLS handshake) and are gone long before that reply.
    service.command("fault late 8000 once");
    std::atomic<bool> blockerDone{false};
    HttpAnswer blocker;
    std::thread first([&] {
        HttpsClient http(service.baseUrl());
        blocker = setBasis(http, 1);
        blockerDone = true;
    });
    ASSERT_TRUE(eventually([&] { return sentBmcs().count(1) == 1; })) << service.err();

    std::vector<std::thread> clients;
    std::vector<HttpAnswer> left(kLeaving), waited(kWaiting);
    for (int i = 0; i < kLeaving; ++i) {
        clients.emplace_back([&, i] {
            HttpsClient http(service.baseUrl(), 2s);  // gives up long before its turn
            left[i] = setBasis(http, 100 + i);
        });
    }
    for (auto& t : clients) t.join();
    clients.clear();
    // The clients that left did so while the slow exchange still held the device.
    ASSERT_FALSE(blockerDone) << "the slow exchange ended before the clients left; the machine stalled for seconds";
    for (int i = 0; i < kWaiting; ++i) {
        clients.emplace_back([&, i] {
            HttpsClient http(service.baseUrl());
            waited[i] = setBasis(http, 200 + i);
        });
    }
    for (auto& t : clients) t.join();
    first.join();

    for (const HttpAnswer& a : left) EXPECT_EQ(a.status, 0) << "answered before it left: " << a.body;
    EXPECT_EQ(blocker.json()["success"], true) << blocker.body;
    for (const HttpAnswer& a : waited) EXPECT_EQ(a.json()["success"], true) << a.body;

    const auto sent = sentBmcs();
    std::size_t sentForGone = 0;
    for (int i = 0; i < kLeaving; ++i) sentForGone += sent.count(100 + i);
    std::cout << "[ figures  ] chip commands sent for clients that had gone: " << sentForGone << " of " << kLeaving
              << std::endl;
    EXPECT_EQ(sentForGone, 0u);
    EXPECT_EQ(sent, (std::multiset<std::uint32_t>{1, 200, 201}));

    // The request log: 499 for every client that left, 200 for the others.
    ASSERT_EQ(service.stop(), 0);
    std::size_t gone = 0, answered = 0;
    std::istringstream out(service.out());
    for (std::string line; std::getline(out, line);) {
        if (line.find("POST /api/v1/tpcm/set-basis") == std::string::npos) continue;
        if (line.find(" | 499 | ") != std::string::npos) ++gone;
        if (line.find(" | 200 | ") != std::string::npos) ++answered;
    }
    EXPECT_EQ(gone, static_cast<std::size_t>(kLeaving)) << service.out();
    EXPECT_EQ(answered, static_cast<std::size_t>(1 + kWaiting)) << service.out();
}

// A device that never takes a frame and a reply time-out of 0: every write still ends, so a shutdown does
// not wait for the exchange in progress for good.
TEST(E2eFaults, ShutdownEndsWhileTheDeviceTakesNoWrite) {
    TempDir dir;
    ServiceRun service(dir.path(), {.timeoutMs = 0, .devices = {"no-write"}});
    ASSERT_TRUE(service.waitForLog("Sending heartbeat...")) << service.err();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service.stop(SIGTERM, 5s), 0) << service.err();
    std::cout << "[ figures  ] shutdown with a device that takes no write: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms" << std::endl;
    EXPECT_EQ(sanitizerReport(service.err()), "");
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
