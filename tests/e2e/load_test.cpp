// Many API clients at once while the heartbeat runs and the measurement log is being copied: every answer
// is a well-formed envelope, every chip reply reaches the request that asked for it, a command the chip
// refused is never reported as a success, the chip sees every command once, and the copy ends with exactly
// the chip's log. The second case also injects chip faults (late replies among them) while the clients run,
// on a chip that takes its time over every answer, as real ones do: a late reply is then still on its way
// when the next handshake goes out.
//
// Sizes come from the environment so that the soak script can run the same cases longer:
//   E2E_LOAD_CLIENTS (8), E2E_LOAD_REQUESTS per client (40), E2E_LOAD_BOOTS in the chip's log (30),
//   E2E_LOAD_FAULTS injected in the second case (6), E2E_LOAD_LATENCY_MS of the chip in the second case (30).

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

using nlohmann::json;

const std::string kChip = "00112233445566778899AABBCCDDEEFF";
constexpr std::uint32_t kBmc = 7;

int setting(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}

// Failures a fault may legitimately cause. A reply meant for another request would fail its echo check
// ("响应数据不符合预期") or carry the other command's data, so neither is on this list.
bool expectedFailure(const std::string& error) {
    for (const char* start : {"设备未连接或未响应", "USB 设备未初始化或不在线", "发送命令失败: ", "解密响应失败: "}) {
        if (error.rfind(start, 0) == 0) return true;
    }
    return false;
}

// Set-basis requests carry a BMC boot count of their own, so the chip's request log tells them apart: the
// client number times this, plus the request number.
constexpr std::uint32_t kPerClient = 100000;
const std::string kPassword = "pw";

struct Tally {
    std::atomic<long> served{0};      // well-formed answers
    std::atomic<long> succeeded{0};   // of which success true
    std::atomic<long> faultFailed{0}; // of which failures a fault explains
    std::atomic<long> bad{0};         // anything else
    std::mutex mu;
    std::vector<std::string> problems;
    std::set<std::uint32_t> basisDone;     // set-basis answered with success, by BMC boot count

    void problem(const std::string& what) {
        ++bad;
        std::lock_guard lock(mu);
        if (problems.size() < 10) problems.push_back(what);
    }
};

class LoadRun {
public:
    LoadRun(const ServiceRun& service, std::vector<Record> latest, bool faultsAllowed)
        : service_(service), latest_(std::move(latest)), faultsAllowed_(faultsAllowed) {}

    void client(int index, int requests) {
        HttpsClient http(service_.baseUrl());
        for (int i = 0; i < requests; ++i) {
            const auto bmc = static_cast<std::uint32_t>(index) * kPerClient + static_cast<std::uint32_t>(i);
            switch ((i + index) % 6) {
                case 0: check("status", http.get("/api/v1/tpcm/")); break;
                case 1: check("chip-info", http.get("/api/v1/tpcm/chip-info")); break;
                case 2: check("latest", http.get("/api/v1/tpcm/get-latest-verify")); break;
                case 3: basis(http, bmc, kPassword); break;
                case 4: basis(http, bmc, "not" + kPassword); break;
                default:
                    check("log", http.post("/api/v1/tpcm/get-verify-log",
                                           R"({"mode":1,"start_count":1,"end_count":100000,"search_with_chipid":true})"));
            }
        }
    }

    // Every set-basis the chip unsealed, by BMC boot count: none twice, and each one answered with success
    // among them.
    void checkChipLog(const std::vector<ChipRequest>& requests) {
        std::map<std::uint32_t, int> seen;
        for (const ChipRequest& r : requests) {
            // Command 66 carries target, BMC boot count and host boot count, 32-bit little-endian each.
            if (r.cmd != 66 || !r.accepted || r.data.size() < 12) continue;
            const std::uint32_t bmc = r.data[4] | r.data[5] << 8 | r.data[6] << 16 | std::uint32_t(r.data[7]) << 24;
            if (++seen[bmc] > 1) tally.problem("set-basis " + std::to_string(bmc) + " reached the chip twice");
        }
        for (std::uint32_t bmc : tally.basisDone) {
            if (seen[bmc] != 1) {
                tally.problem("set-basis " + std::to_string(bmc) + " succeeded but the chip did not see it");
            }
        }
    }

    Tally tally;

private:
    void basis(HttpsClient& http, std::uint32_t bmc, const std::string& password) {
        const bool right = password == kPassword;
        const json body = {{"verify_target", 1}, {"bmc_boot_count", bmc}, {"password", password}};
        const HttpAnswer a = http.post("/api/v1/tpcm/set-basis", body.dump());
        const json j = a.json();
        if (!right && j.is_object() && j["success"] == true) {
            tally.problem("set-basis with a wrong password reported success: " + a.body);
            return;
        }
        if (!right && j.is_object() && j["success"] == false && !j["error"].get<std::string>().empty()) {
            ++tally.served;  // refused by the chip (or failed by a fault): either way not a success
            return;
        }
        check("basis", a);
        if (right && j.is_object() && j["success"] == true) {
            std::lock_guard lock(tally.mu);
            tally.basisDone.insert(bmc);
        }
    }

    void check(const std::string& kind, const HttpAnswer& a) {
        const json j = a.json();
        if (a.status != 200 || !j.is_object() || j.size() != 3 || !j.contains("data") || !j["error"].is_string() ||
            !j["success"].is_boolean()) {
            tally.problem(kind + ": malformed answer " + std::to_string(a.status) + " " + a.body + a.error);
            return;
        }
        if (j["success"] == false) {
            const std::string error = j["error"];
            if (!j["data"].is_null() || !faultsAllowed_ || !expectedFailure(error)) {
                tally.problem(kind + ": " + a.body);
                return;
            }
            ++tally.served;
            ++tally.faultFailed;
            return;
        }
        if (!j["error"].get<std::string>().empty() || !dataFits(kind, j["data"])) {
            tally.problem(kind + ": data of another kind " + a.body);
            return;
        }
        ++tally.served;
        ++tally.succeeded;
    }

    bool dataFits(const std::string& kind, const json& d) const {
        if (kind == "status") {
            if (d.size() != 5) return false;
            // A fault may have closed the device; then status shows no device at all.
            if (faultsAllowed_ && d == json::parse(R"({"vid":"","pid":"","manufacturer":"","alive":false,"trustable":false})")) {
                return true;
            }
            return d["vid"] == "1a2b" && d["pid"] == "3c4d" && d["manufacturer"] == "Simulated Chip Works";
        }
        if (kind == "basis") return d.is_null();
        if (kind == "chip-info") {
            return d == json({{"chipid", kChip}, {"bmc_boot_count", kBmc}, {"host_boot_count", d["host_boot_count"]}}) &&
                   d["host_boot_count"].is_number_unsigned();
        }
        if (kind == "latest") {
            if (!d.is_array() || d.size() != latest_.size()) return false;
            for (std::size_t i = 0; i < latest_.size(); ++i) {
                if (d[i]["name"] != latest_[i].name || d[i]["hash"] != upperHex(latest_[i].hash)) return false;
            }
            return true;
        }
        if (!d.is_array()) return false;
        for (const auto& row : d) {
            if (row.size() != 10 || row["chipid"] != kChip) return false;
        }
        return true;
    }

    const ServiceRun& service_;
    std::vector<Record> latest_;
    bool faultsAllowed_;
};

struct Sizes {
    int clients = setting("E2E_LOAD_CLIENTS", 8);
    int requests = setting("E2E_LOAD_REQUESTS", 40);
    int boots = setting("E2E_LOAD_BOOTS", 30);
    int faults = setting("E2E_LOAD_FAULTS", 6);
    int latencyMs = setting("E2E_LOAD_LATENCY_MS", 30);
};

// The reply limit of the run with faults, below the lateness it injects ("fault late 3000").
constexpr int kFaultsTimeoutMs = 1500;

std::vector<Record> latestRecords() {
    return {makeRecord(1, kBmc, 1, "U-Boot"), makeRecord(2, kBmc, 1, "GRUB"), makeRecord(3, kBmc, 1, "Linux Kernel")};
}

ServiceOptions loadOptions(const Sizes& sizes, const std::vector<Record>& log, int latencyMs = 0,
                           int timeoutMs = ServiceOptions{}.timeoutMs) {
    ServiceOptions options{.timeoutMs = timeoutMs,
                           .batchSize = 4,
                           .devices = {"set=host " + std::to_string(sizes.boots) + ",set=pagesize 2,set=latency " +
                                       std::to_string(latencyMs) + ",set=password " + kPassword}};
    options.beforeStart = addLogLines(log);
    for (const auto& r : latestRecords()) options.beforeStart.push_back("add latest " + recordHex(r));
    return options;
}

void report(const char* name, const Sizes& sizes, const Tally& t, int faults) {
    std::cout << "[ figures  ] " << name << ": clients=" << sizes.clients << " requests=" << sizes.clients * sizes.requests
              << " served=" << t.served << " succeeded=" << t.succeeded << " failed_by_fault=" << t.faultFailed
              << " bad=" << t.bad << " faults_injected=" << faults << std::endl;
    ::testing::Test::RecordProperty("served", static_cast<int>(t.served));
    ::testing::Test::RecordProperty("bad", static_cast<int>(t.bad));
}

TEST(E2eLoad, ConcurrentClientsDuringHeartbeatAndLogCopyGetTheirOwnAnswers) {
    const Sizes sizes;
    const auto log = bootLog(1, static_cast<std::uint32_t>(sizes.boots));
    TempDir dir;
    ServiceRun service(dir.path(), loadOptions(sizes, log));
    ASSERT_TRUE(service.waitForStatus([](const json& d) { return d["alive"] == true; })) << service.err();

    LoadRun load(service, latestRecords(), false);
    std::vector<std::thread> clients;
    for (int i = 0; i < sizes.clients; ++i) clients.emplace_back([&, i] { load.client(i, sizes.requests); });
    for (auto& t : clients) t.join();
    load.checkChipLog(service.chipRequests());
    report("load", sizes, load.tally, 0);
    EXPECT_EQ(load.tally.bad, 0) << ::testing::PrintToString(load.tally.problems);
    EXPECT_EQ(load.tally.served, sizes.clients * sizes.requests);

    ASSERT_TRUE(eventually([&] { return rowCount(service.dbFile()) == static_cast<long long>(log.size()); }, 60s))
        << service.err();
    EXPECT_EQ(storedRows(service.dbFile()), expectedRows(kChip, log));
    ASSERT_EQ(service.stop(), 0);
    EXPECT_EQ(integrityCheck(service.dbFile()), "ok");
    EXPECT_EQ(sanitizerReport(service.err()), "");
}

TEST(E2eLoad, FaultsInjectedUnderLoadAreSurvived) {
    const Sizes sizes;
    const auto log = bootLog(1, static_cast<std::uint32_t>(sizes.boots));
    TempDir dir;
    ServiceRun service(dir.path(), loadOptions(sizes, log, sizes.latencyMs, kFaultsTimeoutMs));
    ASSERT_TRUE(service.waitForStatus([](const json& d) { return d["alive"] == true; })) << service.err();

    LoadRun load(service, latestRecords(), true);
    std::atomic<bool> clientsDone{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < sizes.clients; ++i) clients.emplace_back([&, i] { load.client(i, sizes.requests); });
    int injected = 0;
    std::thread injector([&] {
        // Each fault hits whichever exchange comes next: a request's, a heartbeat's or a log page's.
        const char* kinds[] = {"fault garbage once", "fault late 3000 once", "fault noreply once", "fault seq once"};
        for (int i = 0; i < sizes.faults && !clientsDone; ++i) {
            std::this_thread::sleep_for(150ms);
            if (service.control(kinds[i % 4]).ends_with("ok\n")) ++injected;
        }
    });
    for (auto& t : clients) t.join();
    clientsDone = true;
    injector.join();
    load.checkChipLog(service.chipRequests());
    report("load with faults", sizes, load.tally, injected);
    EXPECT_EQ(load.tally.bad, 0) << ::testing::PrintToString(load.tally.problems);
    EXPECT_GT(injected, 0);

    // Survived: the chip is in use again and the copy completes with exactly the chip's log.
    service.command("fault none");
    EXPECT_TRUE(service.waitForStatus([](const json& d) { return d["alive"] == true; })) << service.err();
    ASSERT_TRUE(eventually([&] { return rowCount(service.dbFile()) == static_cast<long long>(log.size()); }, 60s))
        << service.err();
    EXPECT_EQ(storedRows(service.dbFile()), expectedRows(kChip, log));
    ASSERT_EQ(service.stop(), 0);
    EXPECT_EQ(integrityCheck(service.dbFile()), "ok");
    EXPECT_EQ(sanitizerReport(service.err()), "");
}

}  // namespace
}  // namespace e2e
