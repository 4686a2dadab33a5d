#include "keldrant/sm2.hpp"

#include "keldrant/base64.hpp"
#include "tests/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace keldrant {
namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

struct KeyPair {
    std::string priv, pub;
};

KeyPair newKeyPair() {
    char* priv = nullptr;
    char* pub = nullptr;
    EXPECT_EQ(sm2_gen_key(&priv, &pub), 0);
    KeyPair pair{priv ? priv : "", pub ? pub : ""};
    std::free(priv);
    std::free(pub);
    return pair;
}

std::vector<unsigned char> sign(const std::string& privPem, const std::string& data, int* code = nullptr) {
    unsigned char* sig = nullptr;
    std::size_t len = 0;
    int rc = sm2_sign(privPem.c_str(), data.c_str(), &sig, &len);
    if (code) *code = rc;
    std::vector<unsigned char> out(sig, sig + (rc == 0 ? len : 0));
    OPENSSL_free(sig);
    return out;
}

int verify(const std::string& pubPem, const std::string& data, const std::vector<unsigned char>& sig) {
    static const unsigned char none = 0;
    return sm2_verify(pubPem.c_str(), data.c_str(), sig.empty() ? &none : sig.data(), sig.size());
}

// A key that is valid PEM but not SM2.
std::string p256PrivatePem() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

TEST(KeldrantSm2Routines, GeneratedKeysAreSm2PemTextsThatSignAndVerify) {
    KeyPair keys = newKeyPair();
    EXPECT_TRUE(keys.priv.starts_with("-----BEGIN PRIVATE KEY-----\n")) << keys.priv;
    EXPECT_TRUE(keys.priv.ends_with("-----END PRIVATE KEY-----\n")) << keys.priv;
    EXPECT_TRUE(keys.pub.starts_with("-----BEGIN PUBLIC KEY-----\n")) << keys.pub;
    EXPECT_TRUE(keys.pub.ends_with("-----END PUBLIC KEY-----\n")) << keys.pub;

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keys.pub.c_str(), -1), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                             EVP_PKEY_free);
    ASSERT_TRUE(pub);
    EXPECT_TRUE(EVP_PKEY_is_a(pub.get(), "SM2"));

    int code = -1;
    auto sig = sign(keys.priv, "69ABC", &code);
    ASSERT_EQ(code, 0);
    // DER SEQUENCE of two INTEGERs.
    EXPECT_GE(sig.size(), 8u);
    EXPECT_LE(sig.size(), 72u);
    EXPECT_EQ(sig[0], 0x30);
    EXPECT_EQ(verify(keys.pub, "69ABC", sig), 0);
}

TEST(KeldrantSm2Routines, KeysAndSignaturesAreFreshEachTime) {
    KeyPair a = newKeyPair(), b = newKeyPair();
    EXPECT_NE(a.priv, b.priv);
    auto s1 = sign(a.priv, "0ABC"), s2 = sign(a.priv, "0ABC");
    EXPECT_NE(s1, s2);
    EXPECT_EQ(verify(a.pub, "0ABC", s1), 0);
    EXPECT_EQ(verify(a.pub, "0ABC", s2), 0);
    EXPECT_NE(verify(b.pub, "0ABC", s1), 0);
}

TEST(KeldrantSm2Routines, SignRefusesTextsThatHoldNoUsableSm2PrivateKey) {
    KeyPair keys = newKeyPair();
    struct Case {
        const char* what;
        std::string pem;
        int code;  // 0: any failure, the step depends on the library's release
    } cases[] = {
        {"empty text", "", 1},
        {"not PEM", "hello", 1},
        {"public key", keys.pub, 1},
        {"truncated key", keys.priv.substr(0, keys.priv.size() / 2), 1},
        {"P-256 key", p256PrivatePem(), 0},
    };
    for (const auto& c : cases) {
        int code = -1;
        auto sig = sign(c.pem, "1A", &code);
        if (c.code != 0) {
            EXPECT_EQ(code, c.code) << c.what;
        }
        EXPECT_NE(code, 0) << c.what;
        EXPECT_TRUE(sig.empty()) << c.what;
    }
}

TEST(KeldrantSm2Routines, VerifyRejectsAnythingButTheSignedMessageUnderItsKey) {
    KeyPair keys = newKeyPair();
    auto sig = sign(keys.priv, "69ABC");
    auto flipped = sig;
    flipped[flipped.size() - 1] ^= 0x01;
    auto cut = std::vector<unsigned char>(sig.begin(), sig.end() - 1);
    struct Case {
        const char* what;
        std::string pem, data;
        std::vector<unsigned char> sig;
        int code;
    } cases[] = {
        {"other boot count", keys.pub, "70ABC", sig, 5},
        {"identifier in other case", keys.pub, "69abc", sig, 5},
        {"changed signature", keys.pub, "69ABC", flipped, 5},
        {"truncated signature", keys.pub, "69ABC", cut, 5},
        {"empty signature", keys.pub, "69ABC", {}, 5},
        {"other key", newKeyPair().pub, "69ABC", sig, 5},
        {"empty key text", "", "69ABC", sig, 1},
        {"private key as public", keys.priv, "69ABC", sig, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(verify(c.pem, c.data, c.sig), c.code) << c.what;
}

TEST(KeldrantSignedMessage, IsTheDecimalBootCountFollowedByTheIdentifierBytes) {
    struct Case {
        std::uint64_t boot;
        std::string id, message;
    } cases[] = {
        {69, "ABC", "69ABC"},
        {0, "ABC", "0ABC"},
        {18446744073709551615ull, "x", "18446744073709551615x"},
        {7, " Ab c ", "7 Ab c "},
    };
    for (const auto& c : cases) EXPECT_EQ(signedMessage(c.boot, c.id), c.message);
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The process umask for one scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};

// The names in a directory, sorted: shows a new file left behind next to the key files.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class KeldrantKeyFiles : public testing::Test {
protected:
    TempDir dir;
    std::ostringstream out;
    std::string prefix() const { return (dir / "k").string(); }
};

TEST_F(KeldrantKeyFiles, GenKeyWritesTheTwoFilesWithTheirModesWhateverTheUmask) {
    for (mode_t mask : {0000, 0077}) {
        SCOPED_TRACE(mask);
        TempDir fresh;
        const auto priv = fresh / "k_priv.pem", pub = fresh / "k_pub.pem";
        std::ostringstream printed;
        {
            ScopedUmask scoped(mask);
            ASSERT_TRUE(genKey((fresh / "k").string(), printed));
        }
        EXPECT_EQ(printed.str(), "密钥对已生成： " + priv.string() + " " + pub.string() + "\n");
        EXPECT_EQ(modeOf(priv), 0600u);
        EXPECT_EQ(modeOf(pub), 0644u);
        EXPECT_EQ(namesIn(fresh.path()), (std::vector<std::string>{"k_priv.pem", "k_pub.pem"}));
    }
}

TEST_F(KeldrantKeyFiles, GenKeyWritesAPairThatSignsAndVerifies) {
    ASSERT_TRUE(genKey(prefix(), out));
    const auto priv = dir / "k_priv.pem", pub = dir / "k_pub.pem";
    std::ostringstream sigOut, verifyOut;
    ASSERT_TRUE(signID(priv.string(), "ABC", 69, sigOut));
    std::string sig = sigOut.str();
    ASSERT_TRUE(sig.ends_with("\n"));
    sig.pop_back();
    EXPECT_EQ(sig.find_first_of("\r\n"), std::string::npos);
    ASSERT_TRUE(verifyID(pub.string(), "ABC", sig, 69, verifyOut));
    EXPECT_EQ(verifyOut.str(), "签名验证成功\n");
}

TEST_F(KeldrantKeyFiles, GenKeyReplacesOldFilesAndGivesThemTheKeyFileModes) {
    writeFile(dir / "k_priv.pem", "old private key that was world readable\n");
    writeFile(dir / "k_pub.pem", "old public key that anyone could swap\n");
    fs::permissions(dir / "k_priv.pem", fs::perms(0644));
    fs::permissions(dir / "k_pub.pem", fs::perms(0666));

    ASSERT_TRUE(genKey(prefix(), out));
    EXPECT_EQ(modeOf(dir / "k_priv.pem"), 0600u);
    EXPECT_EQ(modeOf(dir / "k_pub.pem"), 0644u);
    const std::string first = readFile(dir / "k_priv.pem");
    EXPECT_TRUE(first.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(readFile(dir / "k_pub.pem").starts_with("-----BEGIN PUBLIC KEY-----\n"));

    ASSERT_TRUE(genKey(prefix(), out));
    EXPECT_NE(readFile(dir / "k_priv.pem"), first);
    EXPECT_EQ(modeOf(dir / "k_priv.pem"), 0600u);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"k_priv.pem", "k_pub.pem"}));
}

TEST_F(KeldrantKeyFiles, GenKeyReplacesALinkAtAKeyNameInsteadOfWritingThroughIt) {
    // One link to a file that exists, one to a name that does not: neither the file is written nor the
    // name created.
    writeFile(dir / "victim", "someone else's file\n");
    fs::create_symlink(dir / "victim", dir / "k_pub.pem");
    fs::create_symlink(dir / "created-through-link", dir / "k_priv.pem");

    ASSERT_TRUE(genKey(prefix(), out));
    EXPECT_EQ(readFile(dir / "victim"), "someone else's file\n");
    EXPECT_FALSE(fs::exists(dir / "created-through-link"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "k_priv.pem")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "k_pub.pem")));
    EXPECT_TRUE(readFile(dir / "k_priv.pem").starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_EQ(modeOf(dir / "k_priv.pem"), 0600u);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"k_priv.pem", "k_pub.pem", "victim"}));
}

TEST_F(KeldrantKeyFiles, GenKeyReportsAKeyFileThatCannotTakeItsNameAndKeepsWhatStoodThere) {
    // An old pair stands; one of its names is then made a directory, so no file can take that name. A
    // failed command leaves the files named as they were, byte for byte: the public key, renamed first, is
    // put back when the private key cannot take its name, or removed when there was none before.
    const KeyPair old = newKeyPair();
    struct Case {
        std::string blocked, other;
        bool otherExisted;
        std::string label;
    } cases[] = {
        {"k_priv.pem", "k_pub.pem", true, "创建私钥文件失败:"},
        {"k_priv.pem", "k_pub.pem", false, "创建私钥文件失败:"},
        {"k_pub.pem", "k_priv.pem", true, "创建公钥文件失败:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked + (c.otherExisted ? " beside the old " : " without ") + c.other);
        TempDir fresh;
        writeFile(fresh / "k_priv.pem", old.priv);
        writeFile(fresh / "k_pub.pem", old.pub);
        fs::remove(fresh / c.blocked);
        fs::create_directory(fresh / c.blocked);
        writeFile(fresh / c.blocked / "kept", "");
        if (!c.otherExisted) fs::remove(fresh / c.other);
        std::ostringstream printed;
        auto status = genKey((fresh / "k").string(), printed);
        ASSERT_FALSE(status);
        const std::string message = "rename " + (fresh / c.blocked).string() + ": is a directory";
        EXPECT_EQ(status.error().message(), message);
        EXPECT_EQ(printed.str(), c.label + " " + message + "\n");
        EXPECT_TRUE(fs::exists(fresh / c.blocked / "kept"));
        if (c.otherExisted) {
            EXPECT_EQ(readFile(fresh / c.other), c.other == "k_priv.pem" ? old.priv : old.pub);
            EXPECT_EQ(namesIn(fresh.path()), (std::vector<std::string>{"k_priv.pem", "k_pub.pem"}));
        } else {
            EXPECT_EQ(namesIn(fresh.path()), std::vector<std::string>{c.blocked});
        }
    }
}

TEST_F(KeldrantKeyFiles, GenKeyThatCannotWriteTheKeyKeepsTheOldFileAndLeavesNoNewOne) {
    writeFile(dir / "k_priv.pem", "old private key\n");
    // A file size limit below the key's size makes the write fail (without the limit's signal).
    struct FileSizeLimit {
        rlimit saved{};
        void (*savedHandler)(int);
        FileSizeLimit() : savedHandler(std::signal(SIGXFSZ, SIG_IGN)) {
            ::getrlimit(RLIMIT_FSIZE, &saved);
            rlimit small = saved;
            small.rlim_cur = 100;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, savedHandler);
        }
    };
    Status status;
    {
        FileSizeLimit limit;
        status = genKey(prefix(), out);
    }
    ASSERT_FALSE(status);
    const std::string message = "write " + prefix() + "_priv.pem: file too large";
    EXPECT_EQ(status.error().message(), message);
    EXPECT_EQ(out.str(), "写入私钥文件失败: " + message + "\n");
    EXPECT_EQ(readFile(dir / "k_priv.pem"), "old private key\n");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"k_priv.pem"});
}

TEST_F(KeldrantKeyFiles, GenKeyInAMissingDirectoryWritesNothing) {
    const std::string pre = (dir / "missing" / "k").string();
    auto status = genKey(pre, out);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "open " + pre + "_priv.pem: no such file or directory");
    EXPECT_EQ(out.str(), "创建私钥文件失败: " + status.error().message() + "\n");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(KeldrantKeyFiles, SignAndVerifyReportFileAndFormatFailuresWithoutPrinting) {
    ASSERT_TRUE(genKey(prefix(), out));
    const std::string priv = prefix() + "_priv.pem", pub = prefix() + "_pub.pem";
    const std::string missing = (dir / "none.pem").string(), empty = (dir / "empty.pem").string();
    writeFile(empty, "");
    std::ostringstream sigOut;
    ASSERT_TRUE(signID(priv, "ABC", 69, sigOut));
    std::string sig = sigOut.str();
    sig.pop_back();

    struct SignCase {
        std::string file, message;
    } signCases[] = {
        {missing, "open " + missing + ": no such file or directory"},
        {dir.path().string(), "read " + dir.path().string() + ": is a directory"},
        {empty, "openssl sm2_sign failed"},
        {pub, "openssl sm2_sign failed"},
    };
    for (const auto& c : signCases) {
        std::ostringstream printed;
        auto status = signID(c.file, "ABC", 69, printed);
        ASSERT_FALSE(status) << c.file;
        EXPECT_EQ(status.error().message(), c.message);
        EXPECT_EQ(printed.str(), "");
    }

    struct VerifyCase {
        const char* what;
        std::string file, id, sig;
        std::uint64_t boot;
        std::string message;
    } verifyCases[] = {
        {"missing file before bad text", missing, "ABC", "***", 69, "open " + missing + ": no such file or directory"},
        {"bad text", pub, "ABC", sig.substr(0, 3), 69, "illegal base64 data at input byte 0"},
        {"empty key file", empty, "ABC", sig, 69, "签名验证失败"},
        {"line breaks only", pub, "ABC", "\n\r\n", 69, "签名验证失败"},
        {"other boot count", pub, "ABC", sig, 70, "签名验证失败"},
        {"other case", pub, "abc", sig, 69, "签名验证失败"},
    };
    for (const auto& c : verifyCases) {
        std::ostringstream printed;
        auto status = verifyID(c.file, c.id, c.sig, c.boot, printed);
        ASSERT_FALSE(status) << c.what;
        EXPECT_EQ(status.error().message(), c.message) << c.what;
        EXPECT_EQ(printed.str(), "") << c.what;
    }

    std::string broken = sig;
    for (std::size_t at = broken.size() - 16; at > 0; at -= 16) broken.insert(at, at % 32 == 0 ? "\r\n" : "\n");
    std::ostringstream printed;
    EXPECT_TRUE(verifyID(pub, "ABC", broken, 69, printed)) << broken;
    EXPECT_EQ(printed.str(), "签名验证成功\n");
}

}  // namespace
}  // namespace keldrant
