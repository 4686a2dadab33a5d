#include "velmorad/router/tls_context.hpp"

#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <openssl/ssl.h>

#include "common/read_file.hpp"

namespace velmorad::router {
namespace {

namespace ssl = boost::asio::ssl;

// A certificate chain or key in PEM takes a few kilobytes.
constexpr std::size_t tls_file_limit = std::size_t{1} << 20;

Result<std::string> read_file(const std::string& path) {
    auto data = ReadWholeFile(path, tls_file_limit);
    if (!data) return fail(data.error().describe(path));
    return std::move(*data);
}

// The service has no one to ask for a pass phrase: the library's default would prompt on the controlling
// terminal and hold the server there. An encrypted key is refused like any other key it cannot use.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

Status load_tls(ssl::context& ctx, const std::string& cert_file, const std::string& key_file) {
    auto cert = read_file(cert_file);
    if (!cert) return fail(cert.error());
    auto key = read_file(key_file);
    if (!key) return fail(key.error());
    boost::system::error_code ec;
    SSL_CTX_set_default_passwd_cb(ctx.native_handle(), refuse_pass_phrase);
    ctx.use_certificate_chain(boost::asio::buffer(*cert), ec);
    if (ec) return fail(errorf("tls: failed to load certificate {}: {}", cert_file, ec.message()));
    ctx.use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec);
    if (ec) return fail(errorf("tls: failed to load private key {}: {}", key_file, ec.message()));
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
        return fail(errorf("tls: private key {} does not match the certificate {}", key_file, cert_file));
    }
    return {};
}

void harden_tls(ssl::context& ctx) {
    SSL_CTX* native = ctx.native_handle();
    // The lowest version is the one setting of the protocols: older ones are off without options of their own.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_ALL | SSL_OP_SINGLE_DH_USE | SSL_OP_NO_RENEGOTIATION |
                                    SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    // TLS 1.2: forward-secret AEAD suites only; TLS 1.3 suites are all modern.
    SSL_CTX_set_cipher_list(native,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
}

}  // namespace

Status ConfigureTls(ssl::context& ctx, const std::string& cert_file, const std::string& key_file) {
    harden_tls(ctx);
    return load_tls(ctx, cert_file, key_file);
}

}  // namespace velmorad::router
