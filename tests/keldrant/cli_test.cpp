// The keldrant binary as an administrator runs it: what it prints where, and its exit status.

#include "tests/testing/child_process.hpp"
#include "tests/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessOptions;
using testing_support::readFile;
using testing_support::run;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

const std::string keldrant = VELMORAD_BINARY_DIR "/keldrant/keldrant";

const std::string helpText =
    "########## 管理工具 ##########\n"
    "\n"
    "生成 SM2 密钥对: \n"
    "keldrant.exe gen-key -o filename\n"
    "filename 是输出文件名前缀，生成的私钥和公钥文件将分别为 filename_priv.pem 和 filename_pub.pem\n"
    "\n"
    "生成用户签名: \n"
    "keldrant.exe sign -priv priv.pem -id chipid -boot bmc_boot_count\n"
    "priv.pem 是私钥文件，chipid 是芯片ID，bmc_boot_count 是 BMC 启动次数\n"
    "生成的签名将以 Base64 编码输出\n"
    "例如：\n"
    "keldrant.exe sign -priv priv.pem -id chipid -boot 69\n"
    "这将使用 priv.pem 中的私钥对 chipid 和 bmc_boot_count 进行签名，生成的签名将以 Base64 编码输出\n"
    "注意：bmc_boot_count 是 BMC 启动次数，必须是一个大于等于0的整数\n"
    "\n"
    "验证用户签名: \n"
    "keldrant.exe verify -pub pub.pem -id chipid -boot bmc_boot_count -sig signature\n"
    "pub.pem 是公钥文件，chipid 是芯片ID，bmc_boot_count 是 BMC 启动次数，signature 是 Base64 编码的签名\n"
    "例如：\n"
    "keldrant.exe verify -pub pub.pem -id chipid -boot 69 -sig signature\n"
    "这将使用 pub.pem 中的公钥验证 chipid 和 bmc_boot_count 的签名\n"
    "注意：bmc_boot_count 是 BMC 启动次数，必须是一个大于等于0的整数\n"
    "如果验证成功，将输出 '签名验证成功'\n"
    "如果验证失败，将输出 '签名验证失败'\n"
    "\n";

const std::string genKeyUsage =
    "Usage of gen-key:\n"
    "  -o string\n"
    "    \t输出文件名前缀 (default \"admin\")\n";
const std::string bootEntry =
    "  -boot uint\n"
    "    \tBMC 启动次数, 必须是一个大于等于0的整数\n";
const std::string idEntry =
    "  -id string\n"
    "    \t芯片ID\n";
const std::string signUsage = "Usage of sign:\n" + bootEntry + idEntry +
                              "  -priv string\n"
                              "    \t私钥文件\n";
const std::string verifyUsage = "Usage of verify:\n" + bootEntry + idEntry +
                                "  -pub string\n"
                                "    \t公钥文件\n"
                                "  -sig string\n"
                                "    \tBase64 编码的签名\n";

const std::string signMissing = "参数缺失: -priv 和 -id 必须指定\n";
const std::string verifyMissing = "参数缺失: -pub, -id 和 -sig 必须指定\n";

RunResult keldrantIn(const fs::path& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), keldrant);
    return run(args, {.cwd = cwd});
}

std::string describe(const std::vector<std::string>& args) {
    std::string s = "keldrant";
    for (const auto& a : args) s += " " + testing::PrintToString(a);
    return s;
}

TEST(KeldrantCommandLine, AnswersEachCommandLineWithItsOutputAndStatus) {
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    } cases[] = {
        // No sub-command: the help text, status 1. The word is compared exactly.
        {{}, helpText, "", 1},
        {{"help"}, helpText, "", 1},
        {{"HELP"}, helpText, "", 1},
        {{"-h"}, helpText, "", 1},
        {{"--help"}, helpText, "", 1},
        {{"Sign", "-priv", "k", "-id", "A"}, helpText, "", 1},
        {{"help", "sign"}, helpText, "", 1},
        // Asking a sub-command for help lists its options and runs nothing.
        {{"sign", "-h"}, "", signUsage, 0},
        {{"sign", "-priv", "missing.pem", "-id", "A", "--help"}, "", signUsage, 0},
        {{"verify", "-help=yes"}, "", verifyUsage, 0},
        {{"gen-key", "--h"}, "", genKeyUsage, 0},
        // The parser's refusals: its line, the option list, status 2.
        {{"gen-key", "-o"}, "", "flag needs an argument: -o\n" + genKeyUsage, 2},
        {{"gen-key", "-x"}, "", "flag provided but not defined: -x\n" + genKeyUsage, 2},
        {{"gen-key", "--x=1"}, "", "flag provided but not defined: -x\n" + genKeyUsage, 2},
        {{"sign", "---priv", "k"}, "", "bad flag syntax: ---priv\n" + signUsage, 2},
        {{"sign", "-=k"}, "", "bad flag syntax: -=k\n" + signUsage, 2},
        {{"sign", "-boot", "-1"}, "", "invalid value \"-1\" for flag -boot: parse error\n" + signUsage, 2},
        {{"sign", "-boot", "069"}, "", "invalid value \"069\" for flag -boot: parse error\n" + signUsage, 2},
        {{"sign", "-boot=abc"}, "", "invalid value \"abc\" for flag -boot: parse error\n" + signUsage, 2},
        {{"verify", "-boot", "18446744073709551616"},
         "",
         "invalid value \"18446744073709551616\" for flag -boot: value out of range\n" + verifyUsage,
         2},
        {{"sign", "-boot"}, "", "flag needs an argument: -boot\n" + signUsage, 2},
        // Required options: one fixed line whichever is missing, status 1.
        {{"sign"}, "", signMissing, 1},
        {{"sign", "-priv", "k"}, "", signMissing, 1},
        {{"sign", "-priv", "k", "-id", ""}, "", signMissing, 1},
        {{"sign", "-priv", "-id"}, "", signMissing, 1},            // "-id" is the value of -priv
        {{"sign", "word", "-priv", "k", "-id", "A"}, "", signMissing, 1},  // parsing stops at "word"
        {{"sign", "--", "-priv", "k", "-id", "A"}, "", signMissing, 1},
        {{"verify", "-pub", "p", "-id", "A"}, "", verifyMissing, 1},
        {{"verify", "-pub", "p", "-sig", "x"}, "", verifyMissing, 1},
        {{"verify", "-id", "A", "-sig", "x", "-pub="}, "", verifyMissing, 1},
        // Failed operations: the prefix, a blank and the message on standard error.
        {{"sign", "-priv", "missing.pem", "-id", "A", "-boot", "18446744073709551615"},
         "",
         "签名失败: open missing.pem: no such file or directory\n",
         1},
        {{"verify", "--pub=missing.pem", "-id", "A", "-sig", "***"},
         "",
         "验证失败: open missing.pem: no such file or directory\n",
         1},
        {{"gen-key", "-o", "missing/k"},
         "创建私钥文件失败: open missing/k_priv.pem: no such file or directory\n",
         "生成密钥失败: open missing/k_priv.pem: no such file or directory\n",
         1},
    };
    for (const auto& c : cases) {
        TempDir dir;
        RunResult r = keldrantIn(dir.path(), c.args);
        EXPECT_EQ(r.out, c.out) << describe(c.args);
        EXPECT_EQ(r.err, c.err) << describe(c.args);
        EXPECT_EQ(r.status, c.status) << describe(c.args);
        EXPECT_TRUE(fs::is_empty(dir.path())) << describe(c.args) << " left files behind";
    }
}

TEST(KeldrantCommandLine, PrintsTheDetailedFileLineBeforeTheFailureLine) {
    TempDir dir;
    RunResult r = run({keldrant, "gen-key", "-o", "missing/k"}, {.cwd = dir.path(), .mergeErr = true});
    EXPECT_EQ(r.out,
              "创建私钥文件失败: open missing/k_priv.pem: no such file or directory\n"
              "生成密钥失败: open missing/k_priv.pem: no such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

// A working directory with one key pair made by the binary, and the openssl command line as an
// independent second implementation of the signature.
class KeldrantKeys : public testing::Test {
protected:
    void SetUp() override {
        RunResult r = keldrantIn(dir.path(), {"gen-key"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out, "密钥对已生成： admin_priv.pem admin_pub.pem\n");
        ASSERT_EQ(r.err, "");
    }

    RunResult keldrantHere(std::vector<std::string> args) { return keldrantIn(dir.path(), std::move(args)); }
    RunResult openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        return run(args, {.cwd = dir.path()});
    }

    // The Base64 signature printed by `keldrant sign`, without its line feed.
    std::string sign(const std::string& id, const std::string& boot) {
        RunResult r = keldrantHere({"sign", "-priv", "admin_priv.pem", "-id", id, "-boot", boot});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.ends_with("\n"));
        if (!r.out.empty()) r.out.pop_back();
        return r.out;
    }

    RunResult opensslVerify(const std::string& message, const std::string& sigBase64) {
        writeFile(dir / "message", message);
        writeFile(dir / "sig.b64", sigBase64 + "\n");
        RunResult dec = openssl({"base64", "-d", "-A", "-in", "sig.b64", "-out", "sig.der"});
        EXPECT_EQ(dec.status, 0) << dec.err;
        return openssl({"pkeyutl", "-verify", "-pubin", "-inkey", "admin_pub.pem", "-rawin", "-digest", "sm3",
                        "-pkeyopt", "distid:1234567812345678", "-in", "message", "-sigfile", "sig.der"});
    }

    TempDir dir;
};

TEST_F(KeldrantKeys, KeyFilesAreStandardPemThatOpensslReads) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / "admin_priv.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string priv = readFile(dir / "admin_priv.pem");
    EXPECT_TRUE(priv.starts_with("-----BEGIN PRIVATE KEY-----\n")) << priv;  // unencrypted PKCS#8
    RunResult text = openssl({"pkey", "-in", "admin_priv.pem", "-noout", "-text"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("ASN1 OID: SM2"), std::string::npos) << text.out;

    // The public file is exactly the public half of the private key.
    RunResult pub = openssl({"pkey", "-in", "admin_priv.pem", "-pubout"});
    EXPECT_EQ(pub.status, 0) << pub.err;
    EXPECT_EQ(pub.out, readFile(dir / "admin_pub.pem"));
    EXPECT_EQ(openssl({"pkey", "-pubin", "-in", "admin_pub.pem", "-noout"}).status, 0);
}

TEST_F(KeldrantKeys, OpensslVerifiesTheDecimalBootCountFollowedByTheIdentifier) {
    struct Case {
        std::string id, boot, message;
    } cases[] = {
        {"ABC", "69", "69ABC"},
        {"ABC", "0", "0ABC"},
        {"ABC", "0x45", "69ABC"},  // the number is signed, not the text typed
        {"ABC", "0b100_0101", "69ABC"},
        {"ABC", "0o105", "69ABC"},
        {"0123456789ABCDEF0123456789ABCDEF", "18446744073709551615",
         "184467440737095516150123456789ABCDEF0123456789ABCDEF"},
        {"a b", "7", "7a b"},
    };
    for (const auto& c : cases) {
        const std::string sig = sign(c.id, c.boot);
        EXPECT_EQ(sig.find_first_of("\r\n"), std::string::npos);
        RunResult r = opensslVerify(c.message, sig);
        EXPECT_EQ(r.status, 0) << c.boot << " " << c.id << ": " << r.out << r.err;
    }
    // Without -boot the count is 0.
    RunResult r = keldrantHere({"sign", "-priv", "admin_priv.pem", "-id", "ABC"});
    ASSERT_EQ(r.status, 0) << r.err;
    r.out.pop_back();
    EXPECT_EQ(opensslVerify("0ABC", r.out).status, 0);
    EXPECT_NE(opensslVerify("0ABc", r.out).status, 0);
}

TEST_F(KeldrantKeys, VerifiesOpensslSignaturesAndItsOwnAndRejectsOthers) {
    writeFile(dir / "message", "69ABC");
    RunResult made = openssl({"pkeyutl", "-sign", "-inkey", "admin_priv.pem", "-rawin", "-digest", "sm3", "-pkeyopt",
                              "distid:1234567812345678", "-in", "message", "-out", "sig.der"});
    ASSERT_EQ(made.status, 0) << made.err;
    RunResult enc = openssl({"base64", "-A", "-in", "sig.der"});
    ASSERT_EQ(enc.status, 0) << enc.err;
    std::string fromOpenssl = enc.out;
    while (!fromOpenssl.empty() && fromOpenssl.back() == '\n') fromOpenssl.pop_back();

    const std::string first = sign("ABC", "69"), second = sign("ABC", "69");
    EXPECT_NE(first, second);  // signing is randomised

    std::string wrapped = first;
    wrapped.insert(64, "\n");
    std::string damaged = first;
    damaged[2] = '*';

    struct Case {
        std::string sig, id, boot;
        std::string out, err;
        int status;
    } cases[] = {
        {fromOpenssl, "ABC", "69", "签名验证成功\n", "", 0},
        {first, "ABC", "69", "签名验证成功\n", "", 0},
        {second, "ABC", "0x45", "签名验证成功\n", "", 0},
        {wrapped, "ABC", "69", "签名验证成功\n", "", 0},
        {first, "ABC", "70", "", "验证失败: 签名验证失败\n", 1},
        {first, "abc", "69", "", "验证失败: 签名验证失败\n", 1},
        {fromOpenssl, "ABC", "0", "", "验证失败: 签名验证失败\n", 1},
        {"\n", "ABC", "69", "", "验证失败: 签名验证失败\n", 1},
        {first.substr(0, 3), "ABC", "69", "", "验证失败: illegal base64 data at input byte 0\n", 1},
        {damaged, "ABC", "69", "", "验证失败: illegal base64 data at input byte 2\n", 1},
        {first.substr(0, 90), "ABC", "69", "", "验证失败: illegal base64 data at input byte 88\n", 1},
    };
    for (const auto& c : cases) {
        RunResult r = keldrantHere({"verify", "-pub", "admin_pub.pem", "-id", c.id, "-boot", c.boot, "-sig", c.sig});
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.sig) << " " << c.id << " " << c.boot;
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.sig) << " " << c.id << " " << c.boot;
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.sig) << " " << c.id << " " << c.boot;
    }
}

TEST_F(KeldrantKeys, EmptyKeyFilesFailTheOperation) {
    writeFile(dir / "empty.pem", "");
    const std::string sig = sign("ABC", "69");
    RunResult s = keldrantHere({"sign", "-priv", "empty.pem", "-id", "ABC"});
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, "签名失败: openssl sm2_sign failed\n");
    EXPECT_EQ(s.status, 1);
    RunResult v = keldrantHere({"verify", "-pub", "empty.pem", "-id", "ABC", "-boot", "69", "-sig", sig});
    EXPECT_EQ(v.out, "");
    EXPECT_EQ(v.err, "验证失败: 签名验证失败\n");
    EXPECT_EQ(v.status, 1);
}

TEST_F(KeldrantKeys, GenKeyReplacesTheKeysAndKeepsThePrivateFileOwnerOnly) {
    const std::string oldPriv = readFile(dir / "admin_priv.pem");
    fs::permissions(dir / "admin_priv.pem", fs::perms(0644));
    RunResult r = keldrantHere({"gen-key", "-o", "other", "-o", "admin"});  // the last -o counts
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "密钥对已生成： admin_priv.pem admin_pub.pem\n");
    EXPECT_NE(readFile(dir / "admin_priv.pem"), oldPriv);
    EXPECT_FALSE(fs::exists(dir / "other_priv.pem"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "admin_priv.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The new pair belongs together.
    EXPECT_EQ(opensslVerify("1X", sign("X", "1")).status, 0);
}

TEST_F(KeldrantKeys, GenKeyWithAnEmptyPrefixWritesBareSuffixes) {
    RunResult r = keldrantHere({"gen-key", "-o", ""});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "密钥对已生成： _priv.pem _pub.pem\n");
    EXPECT_TRUE(fs::is_regular_file(dir / "_priv.pem"));
    EXPECT_TRUE(fs::is_regular_file(dir / "_pub.pem"));
}

TEST_F(KeldrantKeys, ResultThatCannotBeWrittenFailsTheOperation) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::string sig = sign("ABC", "69");
    const std::string full = "write /dev/stdout: no space left on device\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"sign", "-priv", "admin_priv.pem", "-id", "ABC", "-boot", "69"}, "签名失败: " + full},
        {{"verify", "-pub", "admin_pub.pem", "-id", "ABC", "-boot", "69", "-sig", sig}, "验证失败: " + full},
        // An operation that failed anyway keeps its own line, and only that one.
        {{"verify", "-pub", "admin_pub.pem", "-id", "ABC", "-boot", "70", "-sig", sig}, "验证失败: 签名验证失败\n"},
    };
    const ProcessOptions toFull{.cwd = dir.path(), .outFile = "/dev/full"};
    for (auto& c : cases) {
        c.args.insert(c.args.begin(), keldrant);
        RunResult r = run(c.args, toFull);
        EXPECT_EQ(r.err, c.err) << describe(c.args);
        EXPECT_EQ(r.status, 1) << describe(c.args);
    }
}

// Once the new pair holds both names, gen-key succeeds: standard output that takes nothing is told on
// standard error, with the names of the new pair, and never as a failure that would claim the old pair
// still stands.
TEST_F(KeldrantKeys, GenKeyThatCannotPrintItsResultStillSaysThePairIsInPlace) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::string oldPriv = readFile(dir / "admin_priv.pem"), oldPub = readFile(dir / "admin_pub.pem");
    RunResult r = run({keldrant, "gen-key"}, {.cwd = dir.path(), .outFile = "/dev/full"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "warning: write /dev/stdout: no space left on device; "
              "the new key pair is in place: admin_priv.pem admin_pub.pem\n");
    EXPECT_NE(readFile(dir / "admin_priv.pem"), oldPriv);
    EXPECT_NE(readFile(dir / "admin_pub.pem"), oldPub);
    EXPECT_EQ(opensslVerify("1X", sign("X", "1")).status, 0);  // the new files are one pair
}

// A key file argument that never ends or holds far more than a key: the operation fails as for an
// unreadable file, with one line that names the file and the limit, and never runs out of memory. A
// limit on the address space makes a reader without a limit of its own fail fast instead of taking the
// machine's memory (AddressSanitizer reserves more than any such limit, so it runs without).
TEST_F(KeldrantKeys, KeyFilesBeyondTheLimitFailWithOneLine) {
    // A valid key followed by blank lines up to one byte beyond 1 MiB: a PEM reader would find the key.
    std::string big = readFile(dir / "admin_priv.pem");
    big.resize((1u << 20) + 1, '\n');
    writeFile(dir / "big_priv.pem", big);
    big = readFile(dir / "admin_pub.pem");
    big.resize((1u << 20) + 1, '\n');
    writeFile(dir / "big_pub.pem", big);
    const std::string sig = sign("ABC", "69");
    const std::string tooLarge = ": file too large (more than 1048576 bytes)\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"sign", "-priv", "/dev/zero", "-id", "ABC"}, "签名失败: read /dev/zero" + tooLarge},
        {{"sign", "-priv", "big_priv.pem", "-id", "ABC"}, "签名失败: read big_priv.pem" + tooLarge},
        {{"verify", "-pub", "/dev/zero", "-id", "ABC", "-boot", "69", "-sig", sig}, "验证失败: read /dev/zero" + tooLarge},
        {{"verify", "-pub", "big_pub.pem", "-id", "ABC", "-boot", "69", "-sig", sig},
         "验证失败: read big_pub.pem" + tooLarge},
    };
#if defined(__SANITIZE_ADDRESS__)
    const std::vector<std::string> limited{keldrant};
#else
    const std::vector<std::string> limited{"/bin/sh", "-c", "ulimit -v 524288 && exec \"$0\" \"$@\"", keldrant};
#endif
    for (const auto& c : cases) {
        std::vector<std::string> argv = limited;
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run(argv, {.cwd = dir.path()});
        EXPECT_EQ(r.out, "") << describe(c.args);
        EXPECT_EQ(r.err, c.err) << describe(c.args);
        EXPECT_EQ(r.status, 1) << describe(c.args);
    }
}

TEST_F(KeldrantKeys, EncryptedKeysAreRefusedWithoutAPromptOnTheTerminal) {
    using testing_support::ChildProcess;
    RunResult encrypted = openssl({"pkey", "-in", "admin_priv.pem", "-aes256", "-passout", "pass:secret", "-out",
                                   "encrypted_priv.pem"});
    ASSERT_EQ(encrypted.status, 0) << encrypted.err;
    // A public key file carrying the headers of an encrypted PEM block.
    std::string pub = readFile(dir / "admin_pub.pem");
    pub.insert(pub.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
    writeFile(dir / "encrypted_pub.pem", pub);
    const std::string sig = sign("ABC", "69");

    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{keldrant, "sign", "-priv", "encrypted_priv.pem", "-id", "ABC"}, "签名失败: openssl sm2_sign failed\n"},
        {{keldrant, "verify", "-pub", "encrypted_pub.pem", "-id", "ABC", "-boot", "69", "-sig", sig},
         "验证失败: 签名验证失败\n"},
    };
    for (const auto& c : cases) {
        // The terminal is the program's controlling terminal, where a pass phrase prompt would appear.
        ChildProcess p(c.args, {.cwd = dir.path(), .in = testing_support::Stdin::terminal});
        auto status = p.waitExit(std::chrono::seconds(10));
        ASSERT_TRUE(status) << describe(c.args) << " still waits; its terminal shows: " << p.terminalOutput();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe(c.args);
        EXPECT_EQ(p.err(), c.err) << describe(c.args);
        EXPECT_EQ(p.out(), "") << describe(c.args);
        EXPECT_EQ(p.terminalOutput(), "") << describe(c.args);
    }
}

// Root and user nobody, and a copy of the program that nobody can run, whatever the build directory allows.
class KeldrantAsAnotherUser : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as two users needs root";
        const passwd* nobodyEntry = ::getpwnam("nobody");
        if (nobodyEntry == nullptr) GTEST_SKIP() << "no user nobody";
        nobody = nobodyEntry->pw_uid;
        nobodyGroup = nobodyEntry->pw_gid;
        fs::copy_file(keldrant, base / "keldrant");
        fs::permissions(base.path(), fs::perms(0755));
        // A container may let root run as root only; the runner's child ends with 127 when it cannot switch.
        const ProcessOptions probe{.cwd = base.path(), .uid = nobody, .gid = nobodyGroup};
        if (run({(base / "keldrant").string(), "help"}, probe).status == 127) {
            GTEST_SKIP() << "cannot run as user nobody here";
        }
    }

    static constexpr uid_t root = 0;
    uid_t nobody = 0;
    gid_t nobodyGroup = 0;
    TempDir base;
};

// gen-key where other users can reach the key files: in a directory the user may not write, and in a
// shared sticky directory such as /tmp where another user planted files or links under the key names.
using KeldrantKeyFilesOfOtherUsers = KeldrantAsAnotherUser;
TEST_F(KeldrantKeyFilesOfOtherUsers, NeitherReplaceNorLeakAnotherUsersFiles) {

    // What stands in the directory: a file with its owner, mode and content, or a link with its target.
    struct Entry {
        std::string name;
        uid_t uid;
        mode_t mode;
        std::string content;  // a link's target; for a new key, the PEM line it begins with
        bool link = false;
        bool newKey = false;
    };
    const std::string oldPriv = "old private key\n", oldPub = "old public key\n";
    const std::string privHead = "-----BEGIN PRIVATE KEY-----\n", pubHead = "-----BEGIN PUBLIC KEY-----\n";
    const std::string denied = "open admin_priv.pem: permission denied";
    // The public key takes its name first, so it is the one refused in a shared directory.
    const std::string notPermitted = "rename admin_pub.pem: operation not permitted";
    struct Case {
        const char* what;
        uid_t runAs;
        mode_t dirMode;
        std::vector<Entry> before, after;
        int status;
        std::string out, err;
    } cases[] = {
        {"root's keys, a directory the user may not write",
         nobody, 0755,
         {{"admin_priv.pem", root, 0666, oldPriv}, {"admin_pub.pem", root, 0666, oldPub}},
         {{"admin_priv.pem", root, 0666, oldPriv}, {"admin_pub.pem", root, 0666, oldPub}},
         1, "创建私钥文件失败: " + denied + "\n", "生成密钥失败: " + denied + "\n"},
        {"root's keys, a shared directory",
         nobody, 01777,
         {{"admin_priv.pem", root, 0666, oldPriv}, {"admin_pub.pem", root, 0666, oldPub}},
         {{"admin_priv.pem", root, 0666, oldPriv}, {"admin_pub.pem", root, 0666, oldPub}},
         1, "创建公钥文件失败: " + notPermitted + "\n", "生成密钥失败: " + notPermitted + "\n"},
        {"root, with a file and a link planted by another user",
         root, 01777,
         {{"admin_priv.pem", nobody, 0666, "planted\n"},
          {"admin_pub.pem", nobody, 0, "victim", true},
          {"victim", root, 0644, "root's file\n"}},
         {{"admin_priv.pem", root, 0600, privHead, false, true},
          {"admin_pub.pem", root, 0644, pubHead, false, true},
          {"victim", root, 0644, "root's file\n"}},
         0, "密钥对已生成： admin_priv.pem admin_pub.pem\n", ""},
        {"the user's own new keys",
         nobody, 01777,
         {},
         {{"admin_priv.pem", nobody, 0600, privHead, false, true}, {"admin_pub.pem", nobody, 0644, pubHead, false, true}},
         0, "密钥对已生成： admin_priv.pem admin_pub.pem\n", ""},
    };

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = base / ("case" + std::to_string(++n));
        fs::create_directory(dir);
        ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
        for (const auto& e : c.before) {
            if (e.link) {
                fs::create_symlink(e.content, dir / e.name);
            } else {
                writeFile(dir / e.name, e.content);
                ASSERT_EQ(::chmod((dir / e.name).c_str(), e.mode), 0);
            }
            ASSERT_EQ(::lchown((dir / e.name).c_str(), e.uid, e.uid == root ? 0 : nobodyGroup), 0);
        }

        const ProcessOptions as{.cwd = dir, .uid = c.runAs, .gid = c.runAs == root ? 0 : nobodyGroup, .umask = 0};
        RunResult r = run({(base / "keldrant").string(), "gen-key"}, as);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);

        std::vector<std::string> names, expected;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        for (const auto& e : c.after) expected.push_back(e.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected);
        for (const auto& e : c.after) {
            SCOPED_TRACE(e.name);
            struct stat st {};
            ASSERT_EQ(::lstat((dir / e.name).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, e.uid);
            if (e.link) {
                EXPECT_TRUE(S_ISLNK(st.st_mode));
                EXPECT_EQ(fs::read_symlink(dir / e.name), e.content);
                continue;
            }
            ASSERT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, e.mode);
            const std::string content = readFile(dir / e.name);
            if (e.newKey) {
                EXPECT_TRUE(content.starts_with(e.content)) << content;
            } else {
                EXPECT_EQ(content, e.content);
            }
        }
    }
}

// A directory its owner may write but not read: the renames would go through, but the directory that
// records them cannot be synced. The command fails before anything is replaced, and the old pair stays
// byte for byte with nothing new beside it.
using KeldrantGenKeyInAnUnreadableDirectory = KeldrantAsAnotherUser;
TEST_F(KeldrantGenKeyInAnUnreadableDirectory, FailsWithTheOldPairInPlace) {
    const fs::path dir = base / "keys";
    fs::create_directory(dir);
    const std::string oldPriv = "old private key\n", oldPub = "old public key\n";
    writeFile(dir / "admin_priv.pem", oldPriv);
    writeFile(dir / "admin_pub.pem", oldPub);
    for (const char* name : {"keys", "keys/admin_priv.pem", "keys/admin_pub.pem"}) {
        ASSERT_EQ(::chown((base / name).c_str(), nobody, nobodyGroup), 0);
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0300), 0);

    const ProcessOptions as{.cwd = base.path(), .uid = nobody, .gid = nobodyGroup};
    RunResult r = run({(base / "keldrant").string(), "gen-key", "-o", "keys/admin"}, as);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "写入私钥文件失败: open keys: permission denied\n");
    EXPECT_EQ(r.err, "生成密钥失败: open keys: permission denied\n");
    EXPECT_EQ(readFile(dir / "admin_priv.pem"), oldPriv);
    EXPECT_EQ(readFile(dir / "admin_pub.pem"), oldPub);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"admin_priv.pem", "admin_pub.pem"}));
}

}  // namespace
