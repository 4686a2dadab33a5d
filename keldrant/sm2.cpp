#include "keldrant/sm2.hpp"

#include "common/fd.hpp"
#include "common/read_file.hpp"
#include "keldrant/base64.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string_view>
#include <vector>

namespace keldrant {

namespace {

using velmorad::Fd;

template <auto Release>
struct Releaser {
    template <typename T>
    void operator()(T* p) const noexcept { Release(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Releaser<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Releaser<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Releaser<EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Releaser<BIO_free>>;

void freeText(char* p) noexcept { std::free(p); }
using TextPtr = std::unique_ptr<char, Releaser<freeText>>;

void releaseSig(unsigned char* p) noexcept { OPENSSL_free(p); }
using SigPtr = std::unique_ptr<unsigned char, Releaser<releaseSig>>;

constexpr int sm2KeyType = EVP_PKEY_SM2;  // 1172
constexpr int distinguishingIdLen = 16;
static_assert(sizeof distinguishingId - 1 == distinguishingIdLen);

// Copies the text a memory BIO holds into a NUL-terminated malloc'ed string.
// 0 on success, infoCode when the BIO yields no text, allocCode when memory runs out.
int takeBioText(BIO* bio, char** out, int infoCode, int allocCode) {
    char* data = nullptr;
    long len = BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
    if (len < 0) return infoCode;
    auto* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(len) + 1));
    if (text == nullptr) return allocCode;
    if (len > 0) std::memcpy(text, data, static_cast<std::size_t>(len));
    text[len] = '\0';
    *out = text;
    return 0;
}

// The tool reads no terminal: an encrypted key is a key it cannot use, never a reason to ask for a pass
// phrase (the library's default would prompt on the controlling terminal and wait).
int refusePassPhrase(char*, int, int, void*) { return -1; }

// Attaches an SM2 key context carrying the distinguishing identifier to a fresh digest context.
// The digest context does not take ownership of the key context, so both come back.
// Members are declared so that the digest context is destroyed before the key context it borrows.
struct SignContexts {
    PkeyCtxPtr pkey;
    MdCtxPtr md;
};

int makeContexts(EVP_PKEY* key, SignContexts& ctx) {
    ctx.md.reset(EVP_MD_CTX_new());
    ctx.pkey.reset(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx.md || !ctx.pkey) return 2;
    if (EVP_PKEY_CTX_set1_id(ctx.pkey.get(), distinguishingId, distinguishingIdLen) != 1) return 7;
    EVP_MD_CTX_set_pkey_ctx(ctx.md.get(), ctx.pkey.get());
    return 0;
}

// --- file layer ----------------------------------------------------------------------------------

// A key file holds a PEM text of a few hundred bytes; a file far beyond that is none, and reading it
// whole (or a device that never ends) would only spend memory.
constexpr std::size_t keyFileLimit = std::size_t{1} << 20;

velmorad::Result<std::string> readWholeFile(const std::string& path) {
    auto content = velmorad::ReadWholeFile(path, keyFileLimit);
    if (!content) return velmorad::fail(content.error().describe(path));
    return std::move(*content);
}

// 0 once every byte is written, else the errno of the failed write.
int writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Prints a failure of the key files in detail before it is returned.
Status reportFailure(std::ostream& out, const char* label, std::string message) {
    out << label << ' ' << message << '\n';
    return velmorad::fail(std::move(message));
}

// A key file's new content waits in a new file in the same directory until it is renamed over the name.
// The new file is one only this run can have created (exclusive, never through a link), has its final
// mode whatever the umask, and reaches the disk before any rename, so whatever stands at the name (a file
// of another user, a link planted to some other file) is never opened: it neither receives the key nor
// loses its content unless the rename replaces it. A new file that is not renamed is removed. Messages
// name the key file itself: the new file is an implementation detail that no longer exists by then.
class StagedKeyFile {
public:
    StagedKeyFile(std::string path, const char* createLabel, const char* writeLabel)
        : path_(std::move(path)), createLabel_(createLabel), writeLabel_(writeLabel) {}
    StagedKeyFile(const StagedKeyFile&) = delete;
    StagedKeyFile& operator=(const StagedKeyFile&) = delete;
    ~StagedKeyFile() {
        if (!newPath_.empty()) ::unlink(newPath_.c_str());
    }

    const std::string& path() const { return path_; }

    Status write(std::string_view text, mode_t mode, std::ostream& out) {
        std::random_device entropy;
        int fd = -1;
        for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(entropy()));
            std::string candidate = path_ + suffix;
            fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0) newPath_ = std::move(candidate);
            else if (errno != EEXIST) return failed(out, createLabel_, "open", errno);
        }
        if (fd < 0) return failed(out, createLabel_, "open", EEXIST);

        Fd file(fd);
        if (::fchmod(file.get(), mode) != 0) return failed(out, createLabel_, "chmod", errno);
        if (int err = writeAll(file.get(), text); err != 0) return failed(out, writeLabel_, "write", err);
        if (::fsync(file.get()) != 0) return failed(out, writeLabel_, "sync", errno);
        return {};
    }

    // Puts the new file at the name. With `keepOld`, whatever stood there is kept aside until the run ends,
    // so that putBack() can return it should a later step fail. Should this rename fail, `earlier` (the
    // public key's file, renamed first) is put back, and when that fails too the message says so.
    Status rename(std::ostream& out, bool keepOld = false, StagedKeyFile* earlier = nullptr) {
        struct stat st {};
        // A directory at the name stays where it is: the plain rename refuses to replace it.
        const bool exchange = keepOld && ::lstat(path_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
        if (exchange && ::renameat2(AT_FDCWD, newPath_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0) {
            old_ = Old::kept;  // the old entry now stands under the new file's name and goes with it
            return {};
        }
        // Nothing stood at the name (it vanished meanwhile), or the file system cannot exchange two names.
        const bool existed = exchange || ::lstat(path_.c_str(), &st) == 0;
        if (::rename(newPath_.c_str(), path_.c_str()) != 0) {
            std::string message = fileError("rename", path_, errno);
            if (earlier != nullptr && !earlier->putBack()) message += "; the public key file already holds the new key";
            return reportFailure(out, createLabel_, std::move(message));
        }
        newPath_.clear();
        old_ = keepOld && !existed ? Old::none : Old::gone;
        return {};
    }

    // Returns the name to what it was before rename(); false when that cannot be done.
    bool putBack() {
        switch (old_) {
        case Old::kept:
            if (::rename(newPath_.c_str(), path_.c_str()) != 0) return false;
            newPath_.clear();
            return true;
        case Old::none: return ::unlink(path_.c_str()) == 0;
        case Old::gone: return false;
        }
        return false;
    }

private:
    Status failed(std::ostream& out, const char* label, const char* op, int err) {
        return reportFailure(out, label, fileError(op, path_, err));
    }

    // What rename() did with the entry that stood at the name.
    enum class Old { none, kept, gone };

    std::string path_;
    std::string newPath_;
    Old old_ = Old::gone;
    const char* createLabel_;
    const char* writeLabel_;
};

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int sm2_gen_key(char** priv_pem, char** pub_pem) {
    PkeyPtr key(EVP_PKEY_new());
    if (!key) return 1;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(sm2KeyType, nullptr));
    if (!ctx) return 2;
    if (EVP_PKEY_keygen_init(ctx.get()) != 1) return 3;
    EVP_PKEY* generated = key.get();
    if (EVP_PKEY_keygen(ctx.get(), &generated) != 1) return 4;

    BioPtr privBio(BIO_new(BIO_s_mem()));
    if (!privBio) return 5;
    if (PEM_write_bio_PrivateKey(privBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return 6;
    char* privRaw = nullptr;
    if (int code = takeBioText(privBio.get(), &privRaw, 7, 8); code != 0) return code;
    TextPtr privText(privRaw);
    privBio.reset();

    BioPtr pubBio(BIO_new(BIO_s_mem()));
    if (!pubBio) return 9;
    if (PEM_write_bio_PUBKEY(pubBio.get(), key.get()) != 1) return 10;
    char* pubRaw = nullptr;
    if (int code = takeBioText(pubBio.get(), &pubRaw, 11, 12); code != 0) return code;

    *priv_pem = privText.release();
    *pub_pem = pubRaw;
    return 0;
}

int sm2_sign(const char* priv_pem, const char* data, unsigned char** sig, std::size_t* siglen) {
    PkeyPtr key;
    {
        BioPtr bio(BIO_new_mem_buf(priv_pem, -1));
        if (!bio) return 1;
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassPhrase, nullptr));
    }
    if (!key) return 1;

    SignContexts ctx;
    if (int code = makeContexts(key.get(), ctx); code != 0) return code;
    if (EVP_DigestSignInit(ctx.md.get(), nullptr, EVP_sm3(), nullptr, key.get()) != 1) return 3;
    if (EVP_DigestSignUpdate(ctx.md.get(), data, std::strlen(data)) != 1) return 4;
    std::size_t len = 0;
    if (EVP_DigestSignFinal(ctx.md.get(), nullptr, &len) != 1) return 5;
    SigPtr out(static_cast<unsigned char*>(OPENSSL_malloc(len)));
    if (!out) return 6;
    if (EVP_DigestSignFinal(ctx.md.get(), out.get(), &len) != 1) return 6;

    *sig = out.release();
    *siglen = len;
    return 0;
}

int sm2_verify(const char* pub_pem, const char* data, const unsigned char* sig, std::size_t siglen) {
    PkeyPtr key;
    {
        BioPtr bio(BIO_new_mem_buf(pub_pem, -1));
        if (!bio) return 1;
        key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, refusePassPhrase, nullptr));
    }
    if (!key) return 1;

    SignContexts ctx;
    if (int code = makeContexts(key.get(), ctx); code != 0) return code;
    if (EVP_DigestVerifyInit(ctx.md.get(), nullptr, EVP_sm3(), nullptr, key.get()) != 1) return 5;
    if (EVP_DigestVerifyUpdate(ctx.md.get(), data, std::strlen(data)) != 1) return 5;
    if (EVP_DigestVerifyFinal(ctx.md.get(), sig, siglen) != 1) return 5;
    return 0;
}

// "<op> <path>: <reason>", the reason in lower case as the platform's file layer words it.
std::string fileError(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + velmorad::lower_first(std::strerror(err));
}

std::string signedMessage(std::uint64_t boot, const std::string& id) { return std::to_string(boot) + id; }

Status genKey(const std::string& out, std::ostream& stdoutStream, std::ostream& warnings) {
    char* privRaw = nullptr;
    char* pubRaw = nullptr;
    if (sm2_gen_key(&privRaw, &pubRaw) != 0) return velmorad::fail("openssl sm2_gen_key failed");
    // Declared in this order so the public text is released first.
    TextPtr privText(privRaw);
    TextPtr pubText(pubRaw);

    // Both new files are on the disk before either name changes, so a failure up to then leaves the old
    // pair as it was. The public key takes its name first, with the old one kept aside: should the private
    // key then fail to take its own, the old public key is put back, and the command fails with the old
    // pair in place. Were that impossible, the old private key would still stand, and the public key can
    // always be made again from it, while an old private key once replaced is gone for good.
    StagedKeyFile priv(out + "_priv.pem", "创建私钥文件失败:", "写入私钥文件失败:");
    StagedKeyFile pub(out + "_pub.pem", "创建公钥文件失败:", "写入公钥文件失败:");
    if (auto s = priv.write(privText.get(), 0600, stdoutStream); !s) return s;
    if (auto s = pub.write(pubText.get(), 0644, stdoutStream); !s) return s;
    // The renames are only as durable as the directory that records them. It is opened now, so that a
    // directory that cannot be synced (one that may be written but not read) fails the command while the
    // old pair still stands.
    const std::string dir = directoryOf(priv.path());
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0) return reportFailure(stdoutStream, "写入私钥文件失败:", fileError("open", dir, errno));
    if (auto s = pub.rename(stdoutStream, true); !s) return s;
    if (auto s = priv.rename(stdoutStream, false, &pub); !s) return s;

    // The new pair holds both names now: whatever fails from here is told as what it is, and the command
    // succeeds, since a failure would claim that the old pair still stands.
    std::string trouble;
    if (::fsync(dirFd.get()) != 0) trouble = fileError("sync", dir, errno) + "; ";
    stdoutStream << "密钥对已生成： " << priv.path() << ' ' << pub.path() << '\n';
    if (auto printed = flushOutput(stdoutStream); !printed) trouble += printed.error().message() + "; ";
    if (!trouble.empty()) {
        warnings << "warning: " << trouble << "the new key pair is in place: " << priv.path() << ' ' << pub.path()
                 << '\n'
                 << std::flush;
    }
    return {};
}

Status flushOutput(std::ostream& out) {
    errno = 0;
    out << std::flush;
    if (out) return {};
    return velmorad::fail(fileError("write", "/dev/stdout", errno != 0 ? errno : EIO));
}

Status signID(const std::string& privFile, const std::string& id, std::uint64_t boot, std::ostream& stdoutStream) {
    auto privPem = readWholeFile(privFile);
    if (!privPem) return velmorad::fail(std::move(privPem.error()));
    const std::string data = signedMessage(boot, id);

    unsigned char* sigRaw = nullptr;
    std::size_t siglen = 0;
    if (sm2_sign(privPem->c_str(), data.c_str(), &sigRaw, &siglen) != 0) return velmorad::fail("openssl sm2_sign failed");
    SigPtr sig(sigRaw);
    stdoutStream << base64Encode({sig.get(), siglen}) << '\n';
    return {};
}

Status verifyID(const std::string& pubFile, const std::string& id, const std::string& sigBase64, std::uint64_t boot,
                std::ostream& stdoutStream) {
    // The key file is read first so a missing file is reported even for a damaged signature text.
    auto pubPem = readWholeFile(pubFile);
    if (!pubPem) return velmorad::fail(std::move(pubPem.error()));
    auto sig = base64Decode(sigBase64);
    if (!sig) return velmorad::fail(std::move(sig.error()));
    const std::string data = signedMessage(boot, id);

    static const unsigned char none = 0;
    const unsigned char* sigBytes = sig->empty() ? &none : sig->data();
    if (sm2_verify(pubPem->c_str(), data.c_str(), sigBytes, sig->size()) != 0) return velmorad::fail("签名验证失败");
    stdoutStream << "签名验证成功\n";
    return {};
}

}  // namespace keldrant
