// The administrator's round: keldrant makes the key pair and the signature, the operator carries the
// signature into the API, the service passes it to the chip unchanged, and the chip decides.

#include <algorithm>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

using nlohmann::json;

const std::string kChip = "5A5A000111222333444555666777888F";
constexpr std::uint32_t kBmc = 69;
const std::string kOk = R"({"data":null,"error":"","success":true})";
const std::string kBadSignature = R"j({"data":null,"error":"无效的签名信息(状态码：-53)","success":false})j";
const std::string kBadPassword = R"j({"data":null,"error":"管理员密码验证不通过(状态码：-52)","success":false})j";
const std::string kNoPassword =
    R"j({"data":null,"error":"尚未设置管理员密码！请先使用管理员工具生成签名并设置系统的管理员密码(状态码：-55)","success":false})j";

class E2eAdminFlow : public ::testing::Test {
protected:
    void SetUp() override {
        genKey(dir / "admin");
        genKey(dir / "stranger");
        service.emplace(dir / "run", ServiceOptions{.devices = {"set=chipid " + kChip + ",set=bmc 69,set=password initial"}});
        service->command("set pubkey " + (dir / "admin_pub.pem").string());
        ASSERT_TRUE(service->waitForStatus([](const json& d) { return d["alive"] == true; })) << service->err();
    }
    void TearDown() override {
        if (!service) return;
        EXPECT_EQ(service->stop(), 0);
        EXPECT_EQ(sanitizerReport(service->err()), "");
    }

    // What the chip received with the last request of command `cmd`.
    std::vector<std::uint8_t> lastPayload(std::uint32_t cmd) const {
        auto requests = service->chipRequests();
        auto it = std::find_if(requests.rbegin(), requests.rend(), [&](const ChipRequest& r) { return r.cmd == cmd; });
        return it == requests.rend() ? std::vector<std::uint8_t>{} : it->data;
    }

    static std::vector<std::uint8_t> bytes(std::vector<std::uint8_t> head, const std::string& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }
    static std::string resetBody(const std::string& signature) { return json({{"signature", signature}}).dump(); }
    static std::string passwordBody(const std::string& password, const std::string& signature) {
        return json({{"password", password}, {"signature", signature}}).dump();
    }
    static std::string basisBody(const std::string& password) {
        return json({{"verify_target", 11}, {"bmc_boot_count", kBmc}, {"host_boot_count", 5}, {"password", password}}).dump();
    }
    static std::string switchBody(const std::string& password) {
        return json({{"verify_target", 11}, {"bmc_boot_count", kBmc}, {"host_boot_count", 5}, {"verify_switch", 1},
                     {"password", password}})
            .dump();
    }

    TempDir dir;
    std::optional<ServiceRun> service;
};

TEST_F(E2eAdminFlow, TheKeyToolsSignatureReachesTheChipUnchangedAndIsAccepted) {
    const std::string signature = sign(dir / "admin_priv.pem", kChip, kBmc);
    testing_support::RunResult verified =
        testing_support::run({keldrantPath(), "verify", "-pub", (dir / "admin_pub.pem").string(), "-id", kChip,
                              "-boot", "69", "-sig", signature},
                             {.cwd = dir.path()});
    EXPECT_EQ(verified.status, 0) << verified.err;

    EXPECT_EQ(service->post("/api/v1/tpcm/reset-tpcm", resetBody(signature)).body, kOk);
    EXPECT_EQ(lastPayload(64), std::vector<std::uint8_t>(signature.begin(), signature.end()));
    // The reset cleared the chip's password.
    EXPECT_EQ(service->post("/api/v1/tpcm/set-basis", basisBody("initial")).body, kNoPassword);

    EXPECT_EQ(service->post("/api/v1/tpcm/reset-user-password", passwordBody("n3w-Secret", signature)).body, kOk);
    // The password field: the text, then 'A' up to 32 bytes.
    const std::string field = "n3w-Secret" + std::string(22, 'A');
    EXPECT_EQ(lastPayload(65), bytes({}, field + signature));

    // The new password opens the password-protected commands; the chip keeps what they set. Target 11, BMC
    // boot count 69, host boot count 5 and switch 1 each have a place of their own in the request.
    EXPECT_EQ(service->post("/api/v1/tpcm/set-basis", basisBody("n3w-Secret")).body, kOk);
    EXPECT_EQ(lastPayload(66), bytes({11, 0, 0, 0, 69, 0, 0, 0, 5, 0, 0, 0}, field));
    EXPECT_EQ(service->post("/api/v1/tpcm/config-verify", switchBody("n3w-Secret")).body, kOk);
    EXPECT_EQ(lastPayload(67), bytes({11, 0, 0, 0, 69, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0}, field));
    EXPECT_EQ(service->post("/api/v1/tpcm/set-basis", basisBody("initial")).body, kBadPassword);
    EXPECT_EQ(service->post("/api/v1/tpcm/config-verify", switchBody("n3w-secret")).body, kBadPassword);
}

TEST_F(E2eAdminFlow, SignaturesTheChipRefusesAreAnsweredWithItsStatusMessage) {
    struct Case {
        const char* what;
        std::string signature;
    };
    const std::string good = sign(dir / "admin_priv.pem", kChip, kBmc);
    const Case cases[] = {
        {"another BMC boot count", sign(dir / "admin_priv.pem", kChip, kBmc + 1)},
        {"another chip", sign(dir / "admin_priv.pem", "00112233445566778899AABBCCDDEEFF", kBmc)},
        {"the chip identifier in lower case", sign(dir / "admin_priv.pem", "5a5a000111222333444555666777888f", kBmc)},
        {"another key", sign(dir / "stranger_priv.pem", kChip, kBmc)},
        {"a signature cut short", good.substr(0, good.size() - 4)},
        {"not Base64", "this is not a signature"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service->post("/api/v1/tpcm/reset-tpcm", resetBody(c.signature)).body, kBadSignature) << c.what;
        EXPECT_EQ(lastPayload(64), std::vector<std::uint8_t>(c.signature.begin(), c.signature.end())) << c.what;
        EXPECT_EQ(service->post("/api/v1/tpcm/reset-user-password", passwordBody("x", c.signature)).body, kBadSignature)
            << c.what;
    }
    // Nothing was changed: the old password still holds.
    EXPECT_EQ(service->post("/api/v1/tpcm/set-basis", basisBody("initial")).body, kOk);

    // The boot count may be typed in another base; the signed text is the decimal one.
    const std::string hexBoot = [&] {
        testing_support::RunResult r = testing_support::run(
            {keldrantPath(), "sign", "-priv", (dir / "admin_priv.pem").string(), "-id", kChip, "-boot", "0x45"},
            {.cwd = dir.path()});
        return r.out.substr(0, r.out.find('\n'));
    }();
    EXPECT_EQ(service->post("/api/v1/tpcm/reset-tpcm", resetBody(hexBoot)).body, kOk);
}

}  // namespace
}  // namespace e2e
