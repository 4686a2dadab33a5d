// The TLS context: protocol versions below TLS 1.2 are refused.

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace velmorad::router {
namespace {

// A client on OpenSSL itself, pinned to exactly one protocol version. It runs at security level 0 with every
// cipher suite the library has, so that TLS 1.0 and 1.1 are really offered: a refusal must come from the
// server, not from the client's own defaults.
struct Pinned {
    int version = 0;          // the version agreed; 0 when the handshake failed
    std::string status_line;  // of a GET / over the connection
};

Pinned connect_pinned(std::uint16_t port, int version) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_security_level(ctx.get(), 0);
    const bool pinned = SSL_CTX_set_cipher_list(ctx.get(), "ALL:@SECLEVEL=0") == 1 &&
                        SSL_CTX_set_min_proto_version(ctx.get(), version) == 1 &&
                        SSL_CTX_set_max_proto_version(ctx.get(), version) == 1;
    const int fd = testing::connect_tcp(port);
    if (!pinned || fd < 0) {
        ADD_FAILURE() << "client not set up for version " << version;
        if (fd >= 0) ::close(fd);
        return {};
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Pinned got;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) == 1) {
        got.version = SSL_version(ssl.get());
        const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
        char buf[256];
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n > 0) {
            const std::string_view head(buf, std::size_t(n));
            got.status_line = head.substr(0, head.find("\r\n"));
        }
    }
    ERR_clear_error();
    ::close(fd);
    return got;
}

TEST_F(EngineTest, OnlyTls12AndNewer) {
    const struct {
        const char* name;
        int version;
        bool accepted;
    } table[] = {
        {"TLS 1.0", TLS1_VERSION, false},
        {"TLS 1.1", TLS1_1_VERSION, false},
        {"TLS 1.2", TLS1_2_VERSION, true},
        {"TLS 1.3", TLS1_3_VERSION, true},
    };
    for (const auto& row : table) {
        const Pinned got = connect_pinned(server().port(), row.version);
        EXPECT_EQ(got.version, row.accepted ? row.version : 0) << row.name;
        EXPECT_EQ(got.status_line, row.accepted ? "HTTP/1.1 200 OK" : "") << row.name;
    }
}

}  // namespace
}  // namespace velmorad::router
