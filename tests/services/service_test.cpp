// The service operations against the simulated chip on the in-process link and a store in a temporary
// file: dry run, the gate, every operation's exchange and reply check, Status and the log query.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "in_process_link.hpp"
#include "sim_chip.hpp"
#include "tests/testing/temp_dir.hpp"
#include "velmorad/commands/heart_beat.hpp"
#include "velmorad/config/config.hpp"
#include "velmorad/database/database.hpp"
#include "velmorad/manager/device_manager.hpp"
#include "velmorad/services/paged_text.hpp"
#include "velmorad/services/tpcm.hpp"

namespace velmorad {
namespace {

// Envelope of a closed gate. Every chip operation answers this, without an exchange, while the
// manager holds no device or the chip is not alive. The test command also answers it in dry run
// when there is no device.
const std::string kNotReady = R"({"data":null,"error":"设备未连接或未响应","success":false})";
// In dry run the four write operations report success, with null data and this marker in the error
// field.
const std::string kDryRunDone = R"({"data":null,"error":"Dry run","success":true})";
const std::string kOk = R"({"data":null,"error":"","success":true})";
// Status answers success even without a device; the identity fields are then empty and both flags
// are false.
const std::string kNoDeviceStatus =
    R"({"data":{"vid":"","pid":"","manufacturer":"","alive":false,"trustable":false},"error":"","success":true})";
// The sample chip information that dry run returns, also while an alive chip is attached, as the
// dry-run test with a chip shows.
const std::string kChipInfoSample =
    R"({"data":{"bmc_boot_count":4,"chipid":"0123456789ABCDEF","host_boot_count":98},"error":"","success":true})";
// Three sample records: dry-run GetLatestVerify returns all three in this order, and dry-run
// GetVerifyLog returns only the first two, with the arguments the test gives it.
const std::string kItem1 =
    R"({"basis":"00000000000000000000000000000000","bmc_boot_count":10,"hash":"0123456789ABCDEF0123456789ABCDEF",)"
    R"("host_boot_count":20,"name":"U-Boot","timestamp":1234567890,"verify_result":1,"verify_switch":1,"verify_target":1})";
const std::string kItem2 =
    R"({"basis":"0123456789ABCDEF0123456789ABCDEF","bmc_boot_count":10,"hash":"0123456789ABCDEF0123456789ABCDEF",)"
    R"("host_boot_count":20,"name":"GRUB","timestamp":1234567890,"verify_result":1,"verify_switch":0,"verify_target":2})";
const std::string kItem3 =
    R"({"basis":"0123456789ABCDEF0123456789ABCDEF","bmc_boot_count":10,"hash":"0123456789ABCDEF0123456789ABCDEF",)"
    R"("host_boot_count":20,"name":"Linux Kernel","timestamp":1234567890,"verify_result":0,"verify_switch":1,"verify_target":3})";

// A service over a device manager whose device search finds the simulated chip.
class ServiceTest : public ::testing::Test {
protected:
    // Read when the manager is built, so a test must change it before calling manager().
    void SetUp() override { configs_.Device.Timeout = 300; }

    // The manager, with a store when asked; without attach() it holds no device.
    std::shared_ptr<DeviceManager> manager(bool with_store = false) {
        // Null unless a store is asked for. The store file lives in the test's temporary
        // directory, and the large-answer test opens it again by name.
        std::shared_ptr<Database> store;
        if (with_store) store = NewDatabase(db_.file("service.db"));
        dm_ = std::make_shared<DeviceManager>(
            store,
            [this](const std::string&, const std::string&, const std::string&) -> Result<std::shared_ptr<Device>> {
                return chipsim::ConnectInProcess(chip_);
            },
            configs_.Device.Timeout);
        // Kept in dm_ so that attach() and service() work on this same manager.
        return dm_;
    }

    // Takes the chip into use, as the heartbeat task leaves it: after a reply that reported it alive with
    // this trust state, and, when not alive, after a page of the log copy that failed since.
    void attach(bool alive, bool trustable = false) {
        // The search must succeed before the heartbeat state is set; a failed search stops the
        // test here.
        ASSERT_TRUE(dm_->FindDevice(configs_.Device).has_value());
        // Always reported alive first. A chip that is not alive is reached through a failed
        // log-page copy afterwards, which the gate test shows closes the gate while Status keeps
        // the device's identity and trust flag.
        dm_->HeartbeatReplied({.alive = true, .trustable = trustable, .chipid = ""});
        if (!alive) dm_->SyncPageFailed();
    }

    // A new Service for each call, built from dm_ and the current configs_, so a configuration
    // change made before the call is seen.
    Service service() { return Service{dm_, configs_}; }

    // Only sealed requests count, so the list holds the command codes of the operations' exchanges
    // in the order requests() gives them.
    std::vector<std::uint32_t> sent_commands() const {
        std::vector<std::uint32_t> codes;
        for (const auto& r : chip_.requests()) {
            if (r.sealed) codes.push_back(r.cmd);
        }
        return codes;
    }

    Configs configs_;
    chipsim::SimChip chip_;
    testing_support::TempDir db_;
    std::shared_ptr<DeviceManager> dm_;
};

using Operation = std::function<ResultEnvelope(const Service&)>;

// A row of the operation table; the name labels failure messages.
struct Named {
    const char* name;
    Operation run;
};

// Every chip operation, with arbitrary arguments.
const std::vector<Named>& chip_operations() {
    // Built once, on first use. GetVerifyLog and Status are left out because, as the tests below
    // show, the log is read from the store and Status answers without the gate.
    static const std::vector<Named> ops = {
        {"ChipInfo", [](const Service& s) { return s.ChipInfo(); }},
        {"GetLatestVerify", [](const Service& s) { return s.GetLatestVerify(); }},
        {"ResetTpcm", [](const Service& s) { return s.ResetTpcm("c2ln"); }},
        {"ResetUserPasswd", [](const Service& s) { return s.ResetUserPasswd("pw", "c2ln"); }},
        {"SetBasis", [](const Service& s) { return s.SetBasis(1, 2, 3, "pw"); }},
        {"ConfigVerify", [](const Service& s) { return s.ConfigVerify(1, 2, 3, -1, "pw"); }},
        {"TestCmd", [](const Service& s) { return s.TestCmd(1, 2, 3, 4); }},
    };
    return ops;
}

TEST_F(ServiceTest, DryRunWithoutDeviceAnswersTheSamples) {
    // Set before manager() and service(), and no attach() follows, so the manager holds no device.
    configs_.Service.Dryrun = true;
    manager();
    const Service s = service();
    struct Row {
        const char* name;
        Operation run;
        std::string json;
    } rows[] = {
        {"ChipInfo", [](const Service& s) { return s.ChipInfo(); }, kChipInfoSample},
        {"GetLatestVerify", [](const Service& s) { return s.GetLatestVerify(); },
         R"({"data":[)" + kItem1 + "," + kItem2 + "," + kItem3 + R"(],"error":"","success":true})"},
        {"GetVerifyLog", [](const Service& s) { return s.GetVerifyLog(9, 1, 2, 3, 4, true, "X"); },
         R"({"data":[)" + kItem1 + "," + kItem2 + R"(],"error":"","success":true})"},
        {"ResetTpcm", [](const Service& s) { return s.ResetTpcm(""); }, kDryRunDone},
        {"ResetUserPasswd", [](const Service& s) { return s.ResetUserPasswd("a", "b"); }, kDryRunDone},
        {"SetBasis", [](const Service& s) { return s.SetBasis(0, 0, 0, ""); }, kDryRunDone},
        {"ConfigVerify", [](const Service& s) { return s.ConfigVerify(7, 1, 1, -5, "x"); }, kDryRunDone},
        {"Status", [](const Service& s) { return s.Status(); }, kNoDeviceStatus},
        // The test command has no dry-run answer.
        {"TestCmd", [](const Service& s) { return s.TestCmd(0, 0, 0, 0); }, kNotReady},
    };
    // Compared as whole JSON text, so key order and spacing are part of the check; the row name
    // labels a failure.
    for (const auto& row : rows) EXPECT_EQ(ToJSON(row.run(s)), row.json) << row.name;
}

TEST_F(ServiceTest, DryRunStillSendsTheTestCommandToAnAliveChip) {
    configs_.Service.Dryrun = true;
    manager();
    attach(true);
    // The test command is exchanged with the chip even in dry run, and it succeeds with signed
    // arguments.
    EXPECT_EQ(ToJSON(service().TestCmd(1, -2, 3, -4)), kOk);
    // The other chip operations keep their samples.
    EXPECT_EQ(ToJSON(service().ChipInfo()), kChipInfoSample);
    // Only the test command's code 3 reached the chip; ChipInfo answered its sample without an
    // exchange.
    EXPECT_EQ(sent_commands(), std::vector<std::uint32_t>{3});
}

TEST_F(ServiceTest, GateClosedWithoutDeviceOrWithoutAliveChip) {
    manager();
    // First phase: there is no attach(), so the manager holds no device and every operation
    // answers the refusal.
    for (const auto& op : chip_operations()) EXPECT_EQ(ToJSON(op.run(service())), kNotReady) << op.name;
    EXPECT_EQ(ToJSON(service().Status()), kNoDeviceStatus);

    // Second phase: the device is found and trusted but marked not alive, and that still closes
    // the gate.
    attach(false, true);
    for (const auto& op : chip_operations()) EXPECT_EQ(ToJSON(op.run(service())), kNotReady) << op.name;
    // All requests are checked here, sealed or not, so no exchange at all may have reached the
    // chip.
    EXPECT_TRUE(chip_.requests().empty()) << "the gate let an exchange through";
    // Status reports the device's identity and the trust flag, with alive false.
    EXPECT_EQ(ToJSON(service().Status()),
              R"({"data":{"vid":"1a2b","pid":"3c4d","manufacturer":"Simulated Chip Works","alive":false,)"
              R"("trustable":true},"error":"","success":true})");
}

TEST_F(ServiceTest, EachOperationSendsItsCommandAndReadsTheReply) {
    // The chip's administrator password becomes admin. The SetBasis and ConfigVerify calls with
    // admin are therefore accepted, and the call with wrong is refused with status -52.
    chip_.edit([](chipsim::ChipState& s) { s.password = chipsim::passwordField("admin"); });
    manager();
    attach(true, true);
    const Service s = service();

    EXPECT_EQ(ToJSON(s.ChipInfo()),
              R"({"data":{"bmc_boot_count":7,"chipid":"00112233445566778899AABBCCDDEEFF","host_boot_count":3},)"
              R"("error":"","success":true})");
    // No measurement yet: an empty list, not null.
    EXPECT_EQ(ToJSON(s.GetLatestVerify()), R"({"data":[],"error":"","success":true})");
    EXPECT_EQ(ToJSON(s.SetBasis(5, 6, 7, "admin")), kOk);
    EXPECT_EQ(ToJSON(s.ConfigVerify(5, 6, 7, -1, "admin")), kOk);
    EXPECT_EQ(ToJSON(s.SetBasis(5, 6, 7, "wrong")),
              R"j({"data":null,"error":"管理员密码验证不通过(状态码：-52)","success":false})j");
    EXPECT_EQ(ToJSON(s.TestCmd(1, 2, 3, 4)), kOk);
    EXPECT_EQ(ToJSON(s.Status()),
              R"({"data":{"vid":"1a2b","pid":"3c4d","manufacturer":"Simulated Chip Works","alive":true,)"
              R"("trustable":true},"error":"","success":true})");

    // Six exchanges in call order: ChipInfo 101, GetLatestVerify 102, SetBasis 66, ConfigVerify
    // 67, the refused SetBasis 66 again, and TestCmd 3. Status adds none.
    EXPECT_EQ(sent_commands(), (std::vector<std::uint32_t>{101, 102, 66, 67, 66, 3}));
    const auto state = chip_.state();
    // Two SetBasis calls were sent, but only the accepted one left a baseline. It holds target 5,
    // BMC boot count 6 and host boot count 7, taken from the arguments.
    ASSERT_EQ(state.baselines.size(), 1u);
    EXPECT_EQ(state.baselines[0].target, 5u);
    EXPECT_EQ(state.baselines[0].bmcBootCount, 6u);
    EXPECT_EQ(state.baselines[0].hostBootCount, 7u);
    // ConfigVerify's fourth argument, -1, is stored as the switch for target 5.
    EXPECT_EQ(state.switches.at(5), -1);
}

TEST_F(ServiceTest, ChipRefusalsAndExchangeFailuresComeBackInTheEnvelope) {
    manager();
    attach(true);
    const Service s = service();

    // Without the administrator's key every signature is refused.
    for (const auto& envelope : {s.ResetTpcm("c2ln"), s.ResetUserPasswd("pw", "c2ln")}) {
        EXPECT_FALSE(envelope.success);
        EXPECT_NE(envelope.error.find("-53"), std::string::npos) << envelope.error;
        EXPECT_TRUE(envelope.data_is_null());
    }

    // The test command's check is yes or no: a refusal or a wrong echo is a failure without a message.
    chip_.forceStatus(-1, 3);
    EXPECT_EQ(ToJSON(s.TestCmd(0, 0, 0, 0)), R"({"data":null,"error":"","success":false})");
    // Clears the forced status before the wrong-echo fault is tried, so that only the echo fails.
    chip_.forceStatus(std::nullopt);
    chip_.setFault(chipsim::Fault::wrongEcho, {}, true);
    EXPECT_EQ(ToJSON(s.TestCmd(0, 0, 0, 0)), R"({"data":null,"error":"","success":false})");

    // Status -52 on ChipInfo's command 101. The error must start with ChipInfo's failure prefix;
    // rfind at position 0 is a starts-with check.
    chip_.forceStatus(-52, 101);
    auto info = s.ChipInfo();
    EXPECT_FALSE(info.success);
    EXPECT_EQ(info.error.rfind("获取芯片信息失败: ", 0), 0u) << info.error;
    EXPECT_TRUE(info.data_is_null());
    chip_.forceStatus(std::nullopt);

    // Each fault kind, paired with the prefix that every chip operation's error must begin with.
    struct {
        chipsim::Fault fault;
        std::string prefix;
    } faults[] = {
        {chipsim::Fault::noReply, "发送命令失败: "},
        {chipsim::Fault::garbage, "解密响应失败: "},
    };
    for (const auto& f : faults) {
        // Set here once per kind and again after every operation at the end of the loop body, so
        // that each operation meets the fault.
        chip_.setFault(f.fault, {}, true);
        for (const auto& op : chip_operations()) {
            auto envelope = op.run(s);
            EXPECT_FALSE(envelope.success) << op.name;
            EXPECT_EQ(envelope.error.rfind(f.prefix, 0), 0u) << op.name << ": " << envelope.error;
            EXPECT_TRUE(envelope.data_is_null()) << op.name;
            if (f.fault == chipsim::Fault::noReply) {
                // A chip that let a reply time out counts as not alive until a heartbeat finds it alive
                // again: the gate answers at once and nothing is sent.
                const std::size_t sent = sent_commands().size();
                EXPECT_EQ(ToJSON(s.ChipInfo()), kNotReady) << op.name;
                // The closed gate sent nothing, so the count of sealed requests is unchanged.
                EXPECT_EQ(sent_commands().size(), sent) << op.name;
                // A heartbeat reply marks the chip alive again, so the next operation reaches the
                // chip and meets the fault.
                dm_->HeartbeatReplied({.alive = true, .chipid = ""});
            }
            chip_.setFault(f.fault, {}, true);
        }
        // Cleared before the next kind, so the two faults never overlap.
        chip_.setFault(chipsim::Fault::none);
    }
}

TEST_F(ServiceTest, VerifyLogComesFromTheStoreWithoutADevice) {
    // Built with a store and never attached: GetVerifyLog works without a device.
    manager(true);
    const std::string chipA(32, 'A'), chipB(32, 'B');
    {
        // This copy of the store pointer is held only inside the block.
        const std::shared_ptr<Database> store = dm_->Snapshot().Database;
        ASSERT_NE(store, nullptr);
        // Four records, given as chip and host boot count: A 5, A 6, B 5, A 9. The range 5 to 6
        // matches A 5, A 6 and B 5, which is three rows, and two when restricted to A. A 9 falls
        // outside the range.
        for (const auto& [chip, host] : {std::pair{chipA, 5u}, {chipA, 6u}, {chipB, 5u}, {chipA, 9u}}) {
            ASSERT_TRUE(store->AppendVerifyRecord("GRUB", std::string(64, '1'), std::string(64, '2'), chip, 1, host,
                                                  12, 1700000000, -1));
        }
    }
    const Service s = service();
    auto rows = [](const ResultEnvelope& e) { return nlohmann::json::parse(ToJSON(e)).at("data"); };
    auto count = [&](const ResultEnvelope& e) { return rows(e).size(); };

    // The arguments are mode, host boot count from and to with both ends included, two times, the
    // chip restriction flag and the chip identifier.
    auto all = s.GetVerifyLog(1, 5, 6, 0, 0, false, chipA);
    ASSERT_TRUE(all.success) << all.error;
    EXPECT_EQ(count(all), 3u);
    // The first row is the first record appended, with id 1. Stored rows carry id and chipid,
    // which the dry-run samples lack, and they have no verify_switch; keys come out in
    // alphabetical order.
    const auto first = rows(all)[0];
    EXPECT_EQ(first.dump(),
              R"({"basis":"1111111111111111111111111111111111111111111111111111111111111111","bmc_boot_count":1,)"
              R"("chipid":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","hash":"2222222222222222222222222222222222222222222222222222222222222222",)"
              R"("host_boot_count":5,"id":1,"name":"GRUB","timestamp":1700000000,"verify_result":-1,"verify_target":12})");
    EXPECT_EQ(count(s.GetVerifyLog(1, 5, 6, 0, 0, true, chipA)), 2u);
    // The restriction needs a recorded chip identifier.
    EXPECT_EQ(count(s.GetVerifyLog(1, 5, 6, 0, 0, true, "")), 3u);
    // mode and the times are accepted and not used.
    EXPECT_EQ(ToJSON(s.GetVerifyLog(200, 5, 6, 1, 99, true, chipA)), ToJSON(s.GetVerifyLog(1, 5, 6, 0, 0, true, chipA)));
    // A range that matches nothing gives an empty list, not null.
    EXPECT_EQ(ToJSON(s.GetVerifyLog(1, 100, 200, 0, 0, false, "")), R"({"data":[],"error":"","success":true})");

    // With the store closed, the query fails inside the envelope instead of returning rows.
    dm_->DBClose();
    EXPECT_EQ(ToJSON(s.GetVerifyLog(1, 5, 6, 0, 0, false, "")),
              R"({"data":null,"error":"database connection is nil","success":false})");
}

// A large answer, written row by row into its text, is byte for byte what the JSON library makes of the
// same rows: texts that need escaping, non-ASCII and invalid UTF-8, NULL timestamps, extreme numbers.
TEST_F(ServiceTest, LargeVerifyLogAnswerIsTheJsonLibrarysRenderingByteForByte) {
    manager(true);
    // These names need escaping or hold control bytes, an embedded NUL, multi-byte or invalid
    // UTF-8, or are empty or long; the records cycle through them.
    const std::string names[] = {"GRUB", "quote\"d", "back\\slash", "tab\tline\nfeed\r", std::string("nul\0in", 6),
                                 "\x01\x1f controls \b\f", "del\x7f", "/slash", "\xe9\x98\xb6\xe6\xae\xb5 stage",
                                 "bad \xff byte", "cut \xe4\xb8", "\xc0\xaf overlong", "", std::string(128, 'n')};
    const std::string chips[] = {std::string(32, 'A'), "0123456789abcdef0123456789ABCDEF"};
    std::vector<VerifyRecord> records;
    // Every field varies with i. For example, i = 0 gets host boot count 4294967295, timestamp
    // 4294967295 and verify result -2147483648, because 0 is a multiple of 3, 11 and 4. The hash
    // ends in a quote for even i and a backslash for odd i.
    for (std::uint64_t i = 0; i < 6000; ++i) {
        records.push_back(VerifyRecord{
            .name = names[i % std::size(names)],
            .basis = std::string(64, "0123456789ABCDEF"[i % 16]),
            .hash = std::string(63, 'F') + "\"\\"[i % 2],
            .chipid = chips[i % 2],
            .bmcBootCount = i / 40,
            .hostBootCount = i % 3 == 0 ? 4294967295u : i / 8,
            .verifyTarget = i % 5 == 0 ? i % 10 : 10 + i % 7,
            .timeStamp = i % 11 == 0 ? 4294967295u : 1700000000 + i,
            .verifyResult = i % 4 == 0 ? -2147483648LL : static_cast<std::int64_t>(i % 3),
        });
    }
    const std::shared_ptr<Database> store = dm_->Snapshot().Database;
    auto stored = store->AppendVerifyRecords(records);
    ASSERT_TRUE(stored) << stored.error().message();
    // All 6000 records must be accepted so that the comparison covers every one of them.
    ASSERT_TRUE(stored->refused.empty());
    {
        // Rows that another program wrote without a timestamp.
        SQLite::Database other(db_.file("service.db"), SQLite::OPEN_READWRITE);
        // Every row whose id is a multiple of 7 gets a NULL timestamp, and the rendering must
        // match those rows too.
        other.exec("UPDATE verify_logs SET timestamp = NULL WHERE id % 7 = 0");
    }

    // The full host range from 0 to 4294967295 with no chip restriction, so the rows with the
    // largest host boot count are included.
    auto rows = store->GetRecordsByHostBootCount(0, 4294967295u, false, "");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_GT(rows->size(), 5000u);
    // The reference is the JSON library's rendering of the same rows inside a fresh envelope.
    ResultEnvelope expected = Response(true, "");
    expected.data = nlohmann::json(*rows);
    const std::string want = ToJSON(expected);

    const Service s = service();
    // The service's answer is taken twice, once rendered from a named envelope and once from a
    // temporary one; both must equal the reference.
    const ResultEnvelope kept = s.GetVerifyLog(1, 0, 4294967295u, 0, 0, false, "");
    const std::string copied = ToJSON(kept);
    const std::string taken = ToJSON(s.GetVerifyLog(1, 0, 4294967295u, 0, 0, false, ""));
    // Confirms the answer is as large as this test means it to be.
    EXPECT_GT(want.size(), 2'000'000u);
    // Compared as a whole; on a mismatch only the first differing place is shown.
    auto firstDifference = [&](const std::string& got) {
        // Index of the first differing byte. The message shows up to 80 bytes of the answer,
        // starting 40 bytes before that index and clamped at the start.
        const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
        return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) + ", first difference at " +
               std::to_string(at) + ": " + got.substr(static_cast<std::size_t>(std::max<std::ptrdiff_t>(at - 40, 0)), 80);
    };
    EXPECT_TRUE(copied == want) << firstDifference(copied);
    EXPECT_TRUE(taken == want) << firstDifference(taken);
}

// Pieces of every size, some straddling the pages the text is kept in, come back whole and in order.
TEST(PagedTextTest, JoinsPiecesAcrossPagesInOrder) {
    PagedText text;
    std::string want;
    std::uint32_t seed = 7;
    // The sizes include zero, small odd pieces and several MiB.
    for (std::size_t piece : {std::size_t(1), std::size_t(4093), std::size_t(3) << 20, std::size_t(2) << 20,
                              std::size_t(0), std::size_t(5) << 20, std::size_t(17)}) {
        std::string bytes(piece, '\0');
        // A linear congruential sequence fills each piece, so a byte that is lost, misplaced or
        // reordered changes the joined text.
        for (char& c : bytes) c = static_cast<char>(seed = seed * 1103515245 + 12345);
        text.append(bytes);
        want += bytes;
    }
    EXPECT_EQ(text.size(), want.size());
    // take(64) returns the whole text with at least 64 bytes of spare capacity and leaves the
    // PagedText empty, so a second take returns an empty string.
    const std::string got = text.take(64);
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size();
    EXPECT_GE(got.capacity(), want.size() + 64);
    EXPECT_EQ(text.size(), 0u);
    EXPECT_EQ(text.take(), "");
}

TEST_F(ServiceTest, EnvelopesAreFreshAndExact) {
    // Two envelopes made one after the other must not share state: setting a's data leaves b's
    // data null.
    auto a = Response(true, "");
    auto b = Response(false, "boom");
    a.data = nlohmann::json::array();
    EXPECT_EQ(ToJSON(b), R"({"data":null,"error":"boom","success":false})");
    EXPECT_EQ(ToJSON(a), R"({"data":[],"error":"","success":true})");
    // Text that is not UTF-8 still yields valid JSON.
    EXPECT_EQ(ToJSON(Response(false, "bad \xff byte")), "{\"data\":null,\"error\":\"bad \xEF\xBF\xBD byte\",\"success\":false}");
}

TEST_F(ServiceTest, ConcurrentOperationsEachGetTheirOwnReply) {
    manager();
    attach(true);
    const Service s = service();
    // Incremented from every thread, hence atomic.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Even threads ask for chip information and odd threads send the test command with
                // their own numbers. Each result, and a Status taken alongside it, must succeed.
                auto e = (t % 2 == 0) ? s.ChipInfo() : s.TestCmd(t, i, 0, 0);
                if (!e.success || !s.Status().success) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // Eight threads times ten operations, with one exchange each; Status sends none.
    EXPECT_EQ(sent_commands().size(), 80u);
}

}  // namespace
}  // namespace velmorad
