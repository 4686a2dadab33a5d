// The service's life with a chip, seen from outside: start without a chip, the chip appears and is taken
// into use, its values reach the API, its measurement log is copied into the database file and survives a
// restart.

#include <algorithm>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

using nlohmann::json;

const std::string kNotConnected = R"({"data":null,"error":"设备未连接或未响应","success":false})";
const std::string kChipA = "00112233445566778899AABBCCDDEEFF";
const std::string kChipB = "C0FFEE00C0FFEE00C0FFEE00C0FFEE01";

struct ApiCall {
    const char* method;
    const char* path;
    const char* body;
};

// Every route that sends a chip command, with a body that passes the request check.
const ApiCall kChipOperations[] = {
    {"GET", "/api/v1/tpcm/chip-info", nullptr},
    {"GET", "/api/v1/tpcm/get-latest-verify", nullptr},
    {"POST", "/api/v1/tpcm/reset-tpcm", R"({"signature":"c2ln"})"},
    {"POST", "/api/v1/tpcm/reset-user-password", R"({"password":"p","signature":"c2ln"})"},
    {"POST", "/api/v1/tpcm/set-basis", R"({"verify_target":1,"password":"p"})"},
    {"POST", "/api/v1/tpcm/config-verify", R"({"verify_target":1,"verify_switch":1,"password":"p"})"},
    {"POST", "/api/v1/tpcm/test-cmd", R"({})"},
};

HttpAnswer call(const ServiceRun& s, const ApiCall& c) {
    return c.body == nullptr ? s.get(c.path) : s.post(c.path, c.body);
}

std::size_t countCmd(const std::vector<ChipRequest>& requests, std::uint32_t cmd) {
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const ChipRequest& r) { return r.cmd == cmd; }));
}

TEST(E2eLifecycle, StartsWithoutAChipAndTakesItIntoUseWhenItAppears) {
    TempDir dir;
    ServiceRun service(dir.path(), {.beforeStart = {"unplug"}});
    EXPECT_TRUE(service.waitForLog("Error finding device: "));

    // Status is a success with empty identifiers, in the record's own key order.
    EXPECT_EQ(service.get("/api/v1/tpcm/").body,
              R"({"data":{"vid":"","pid":"","manufacturer":"","alive":false,"trustable":false},"error":"","success":true})");
    for (const auto& c : kChipOperations) {
        auto a = call(service, c);
        EXPECT_EQ(a.status, 200) << c.path;
        EXPECT_EQ(a.body, kNotConnected) << c.path;
    }
    // The log query needs no chip.
    EXPECT_EQ(service.post("/api/v1/tpcm/get-verify-log", R"({"mode":1,"end_count":100})").json(),
              json::parse(R"({"data":[],"error":"","success":true})"));
    EXPECT_TRUE(service.chipRequests().empty());

    service.command("plug");
    ASSERT_TRUE(service.waitForStatus([](const json& d) { return d["alive"] == true; }))
        << service.err();
    EXPECT_EQ(service.get("/api/v1/tpcm/").json()["data"],
              json::parse(R"({"vid":"1a2b","pid":"3c4d","manufacturer":"Simulated Chip Works","alive":true,"trustable":true})"));
    const std::string log = service.err();
    EXPECT_LT(log.find("Find device again..."), log.find("Device found successfully"));

    // The first thing the chip saw was the handshake, in clear and accepted; then sealed heartbeats.
    auto requests = service.chipRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].cmd, 1u);
    EXPECT_FALSE(requests[0].sealed);
    EXPECT_TRUE(requests[0].accepted);
    EXPECT_EQ(requests[0].data.size(), 148u - 20u);
    EXPECT_EQ(requests[1].cmd, 100u);
    EXPECT_TRUE(requests[1].sealed && requests[1].accepted);
    EXPECT_EQ(countCmd(requests, 1), 1u);

    // Trust follows what the chip reports.
    service.command("set trust 1");
    EXPECT_TRUE(service.waitForStatus([](const json& d) { return d["alive"] == true && d["trustable"] == false; }));
    service.command("set trust 0");
    EXPECT_TRUE(service.waitForStatus([](const json& d) { return d["trustable"] == true; }));

    // A heartbeat refused by the chip: not alive, the gate closes, the device stays; once the chip answers
    // again the link starts over with a new handshake.
    service.command("status -2 100");
    ASSERT_TRUE(service.waitForLog("Device heartbeat not alive"));
    EXPECT_TRUE(service.waitForStatus([](const json& d) { return d["alive"] == false && d["vid"] == "1a2b"; }));
    EXPECT_EQ(service.get("/api/v1/tpcm/chip-info").body, kNotConnected);
    service.command("status none");
    EXPECT_TRUE(service.waitForStatus([](const json& d) { return d["alive"] == true; }));
    EXPECT_GE(countCmd(service.chipRequests(), 1), 2u);

    ASSERT_EQ(service.stop(), 0);
    EXPECT_TRUE(service.waitForLog("Server stopped"));
    EXPECT_TRUE(service.waitForLog("Exiting application"));
    EXPECT_EQ(sanitizerReport(service.err()), "");
}

TEST(E2eLifecycle, ChipInformationAndLatestMeasurementsComeFromTheChip) {
    TempDir dir;
    const std::string chipid = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
    ServiceRun service(dir.path(), {.devices = {"set=chipid " + chipid + ",set=bmc 69,set=host 0"}});

    std::vector<Record> latest = {makeRecord(1, 69, 0, "U-Boot"), makeRecord(2, 69, 0, "GRUB"),
                                  makeRecord(3, 69, 0, "Linux Kernel")};
    latest[0].firstWord = 1;
    latest[2].firstWord = -1;
    latest[1].name = std::string("\0\0GRUB 2\0stage\0\0", 16);  // outer NULs go, inner ones stay
    for (const auto& r : latest) service.command("add latest " + recordHex(r));

    ASSERT_TRUE(service.waitForStatus([](const json& d) { return d["alive"] == true; })) << service.err();
    EXPECT_EQ(service.get("/api/v1/tpcm/chip-info").json(),
              json({{"data", {{"chipid", chipid}, {"bmc_boot_count", 69}, {"host_boot_count", 0}}},
                    {"error", ""},
                    {"success", true}}));

    auto answer = service.get("/api/v1/tpcm/get-latest-verify").json();
    ASSERT_EQ(answer["success"], true) << answer;
    ASSERT_EQ(answer["data"].size(), latest.size());
    for (std::size_t i = 0; i < latest.size(); ++i) {
        const auto& r = latest[i];
        std::string name = r.name;
        name.erase(0, name.find_first_not_of('\0'));
        name.erase(name.find_last_not_of('\0') + 1);
        EXPECT_EQ(answer["data"][i], json({{"verify_switch", r.firstWord},
                                           {"verify_target", r.target},
                                           {"verify_result", r.result},
                                           {"bmc_boot_count", r.bmc},
                                           {"host_boot_count", r.host},
                                           {"timestamp", r.timestamp},
                                           {"hash", upperHex(r.hash)},
                                           {"basis", upperHex(r.basis)},
                                           {"name", name}}))
            << i;
    }
    service.command("clear latest");
    EXPECT_EQ(service.get("/api/v1/tpcm/get-latest-verify").body, R"({"data":[],"error":"","success":true})");
    ASSERT_EQ(service.stop(), 0);
}

std::string getVerifyLog(bool withChipid, std::uint32_t from, std::uint32_t to) {
    return json({{"mode", 1}, {"start_count", from}, {"end_count", to}, {"search_with_chipid", withChipid}}).dump();
}

// The chip logs the later stages of the boot in progress after the copy has caught up with it, then boots
// again: the database ends with exactly the chip's log, each record once, and heartbeats went on meanwhile.
TEST(E2eLifecycle, RecordsOfTheBootInProgressLoggedAfterTheCopyArriveOnceEach) {
    TempDir dir;
    const fs::path db = dir / "verify.db";
    const auto boot4 = bootLog(4, 4);
    auto chipLog = bootLog(1, 3);
    chipLog.push_back(boot4[0]);
    ServiceOptions options{.batchSize = 2, .devices = {"set=host 4,set=pagesize 2"}, .dbFile = db};
    options.beforeStart = addLogLines(chipLog);
    ServiceRun service(dir / "run", options);
    ASSERT_TRUE(eventually([&] { return storedRows(db) == expectedRows(kChipA, chipLog); })) << service.err();

    const std::size_t beats = service.countLog("Device heartbeat alive");
    ASSERT_TRUE(service.waitForLog("Device heartbeat alive", 5s, beats + 2));
    for (std::size_t i = 1; i < boot4.size(); ++i) {
        chipLog.push_back(boot4[i]);
        service.command("add log " + recordHex(boot4[i]));
    }
    EXPECT_TRUE(eventually([&] { return storedRows(db) == expectedRows(kChipA, chipLog); })) << service.err();

    for (const auto& r : bootLog(5, 5)) {
        chipLog.push_back(r);
        service.command("add log " + recordHex(r));
    }
    service.command("set host 5");
    EXPECT_TRUE(eventually([&] { return storedRows(db) == expectedRows(kChipA, chipLog); })) << service.err();
    const std::size_t later = service.countLog("Device heartbeat alive");
    EXPECT_TRUE(service.waitForLog("Device heartbeat alive", 5s, later + 2));
    EXPECT_EQ(storedRows(db), expectedRows(kChipA, chipLog));
    EXPECT_EQ(rowCount(db), 15);
    ASSERT_EQ(service.stop(), 0);
}

TEST(E2eLifecycle, MeasurementLogIsCopiedIntoTheDatabaseAndARestartCopiesOnlyWhatIsNew) {
    TempDir dir;
    const fs::path db = dir / "verify.db";
    const auto firstBoots = bootLog(1, 4);
    {
        // Small pages and ranges, so the copy takes several cycles and pages.
        ServiceOptions options{.batchSize = 2, .devices = {"set=host 4,set=pagesize 2"}, .dbFile = db};
        options.beforeStart = addLogLines(firstBoots);
        ServiceRun service(dir / "run1", options);
        ASSERT_TRUE(eventually([&] { return rowCount(db) == 12; })) << service.err();
        EXPECT_EQ(storedRows(db), expectedRows(kChipA, firstBoots));

        // Every stored field is the chip's.
        auto answer = service.post("/api/v1/tpcm/get-verify-log", getVerifyLog(true, 1, 4)).json();
        ASSERT_EQ(answer["success"], true) << answer;
        ASSERT_EQ(answer["data"].size(), firstBoots.size());
        for (const auto& row : answer["data"]) {
            auto it = std::find_if(firstBoots.begin(), firstBoots.end(), [&](const Record& r) {
                return r.host == row["host_boot_count"] && r.target == row["verify_target"];
            });
            ASSERT_NE(it, firstBoots.end()) << row;
            EXPECT_EQ(row["chipid"], kChipA);
            EXPECT_EQ(row["bmc_boot_count"], it->bmc);
            EXPECT_EQ(row["verify_result"], it->result);
            EXPECT_EQ(row["timestamp"], it->timestamp);
            EXPECT_EQ(row["hash"], upperHex(it->hash));
            EXPECT_EQ(row["basis"], upperHex(it->basis));
            EXPECT_EQ(row["name"], it->name);
        }
        // A range selects by the host boot count of the late stages and brings their boot's early stages.
        auto one = service.post("/api/v1/tpcm/get-verify-log", getVerifyLog(false, 3, 3)).json();
        EXPECT_EQ(one["data"].size(), 3u) << one;

        // The heartbeat goes on once the copy has caught up.
        const std::size_t beats = service.countLog("Device heartbeat alive");
        EXPECT_TRUE(service.waitForLog("Device heartbeat alive", 5s, beats + 2));
        ASSERT_EQ(service.stop(), 0);
    }
    EXPECT_EQ(integrityCheck(db), "ok");

    // The chip has booted three more times; its log still holds the old boots.
    const auto allBoots = bootLog(1, 7);
    {
        ServiceOptions options{.batchSize = 2, .devices = {"set=host 7,set=pagesize 2"}, .dbFile = db};
        options.beforeStart = addLogLines(allBoots);
        ServiceRun service(dir / "run2", options);
        ASSERT_TRUE(eventually([&] { return rowCount(db) == 21; })) << service.err();
        EXPECT_EQ(storedRows(db), expectedRows(kChipA, allBoots));
        auto requests = service.chipRequests();
        auto firstLogRequest = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.cmd == 103; });
        ASSERT_NE(firstLogRequest, requests.end());
        ASSERT_EQ(firstLogRequest->data.size(), 20u);
        // The highest stored boot may have been stored while in progress: it is asked again, and only what
        // follows its stored records is appended (the rows above are each stored once).
        EXPECT_EQ(firstLogRequest->data[4], 4) << "the copy starts at the highest stored boot";
        ASSERT_EQ(service.stop(), 0);
    }

    // Another chip on the same database: the query can be limited to the chip in use.
    const auto otherBoots = bootLog(1, 2);
    {
        ServiceOptions options{.devices = {"set=chipid " + kChipB + ",set=host 2"}, .dbFile = db};
        options.beforeStart = addLogLines(otherBoots);
        ServiceRun service(dir / "run3", options);
        ASSERT_TRUE(eventually([&] { return rowCount(db) == 27; })) << service.err();
        auto mine = service.post("/api/v1/tpcm/get-verify-log", getVerifyLog(true, 1, 2)).json();
        auto all = service.post("/api/v1/tpcm/get-verify-log", getVerifyLog(false, 1, 2)).json();
        ASSERT_EQ(mine["data"].size(), 6u) << mine;
        for (const auto& row : mine["data"]) EXPECT_EQ(row["chipid"], kChipB);
        EXPECT_EQ(all["data"].size(), 12u) << all;
        ASSERT_EQ(service.stop(), 0);
    }
    EXPECT_EQ(integrityCheck(db), "ok");
}

}  // namespace
}  // namespace e2e
