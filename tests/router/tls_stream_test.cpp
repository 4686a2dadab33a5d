// The server's TLS stream against peers that do what ordinary clients rarely do: records in one-byte
// pieces, an end in the middle of a record, a reader slower than the answer, the client closing first,
// a handler that takes longer than the read time-out, and a connection the library has given up on.

#include <dlfcn.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "https_fixture.hpp"
#include "velmorad/router/static_files.hpp"
#include "velmorad/router/tls_stream.hpp"

// The closing exchanges that server sides start: this program's own SSL_shutdown is found before the
// library's, counts, and hands each call on.
std::atomic<int> server_shutdown_calls{0};

extern "C" int SSL_shutdown(SSL* ssl) {
    static const auto library = reinterpret_cast<int (*)(SSL*)>(::dlsym(RTLD_NEXT, "SSL_shutdown"));
    if (SSL_is_server(ssl) == 1) ++server_shutdown_calls;
    return library(ssl);
}

namespace velmorad::router {
namespace {

using namespace std::chrono_literals;

// A TLS client whose library writes into memory: the test decides how its bytes reach the socket (in
// pieces of any size, or cut short) and how fast the server's bytes are taken from it.
class ManualClient {
public:
    // receive_buffer: the socket's receive buffer in bytes (0: the system's), so that the window stays small.
    explicit ManualClient(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer != 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
    }
    ~ManualClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ::close(fd_);
        ERR_clear_error();
    }
    ManualClient(const ManualClient&) = delete;
    ManualClient& operator=(const ManualClient&) = delete;

    // Each of the client's handshake flights leaves `piece` bytes at a time.
    bool handshake(std::size_t piece = SIZE_MAX) {
        if (!connected_) return false;
        for (;;) {
            const int r = SSL_do_handshake(ssl_);
            send_raw(sealed(), piece);
            if (r == 1) return true;
            if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || receive(16384) <= 0) return false;
        }
    }

    // The records carrying `plain`, not sent yet.
    std::string seal(std::string_view plain) {
        SSL_write(ssl_, plain.data(), static_cast<int>(plain.size()));
        return sealed();
    }
    void send(std::string_view plain, std::size_t piece = SIZE_MAX) { send_raw(seal(plain), piece); }
    void send_raw(std::string_view bytes, std::size_t piece = SIZE_MAX) {
        while (!bytes.empty()) {
            const std::size_t n = std::min(piece, bytes.size());
            if (::send(fd_, bytes.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
            bytes.remove_prefix(n);
            // Small pieces must reach the server one by one, not merged in the socket.
            if (piece < 64) std::this_thread::sleep_for(200us);
        }
    }
    // Sends our close_notify.
    void close_notify() {
        SSL_shutdown(ssl_);
        send_raw(sealed());
    }
    void end_writing() { ::shutdown(fd_, SHUT_WR); }

    enum class End { close_notify, eof, silence };
    // Plain text until the server ends the connection (or says nothing for 5 s); at most `most` bytes
    // from the socket at a time, with `pause` after each.
    std::string read_to_end(End& how, std::size_t most = 16384, std::chrono::microseconds pause = 0us) {
        std::string text;
        char buf[16384];
        for (;;) {
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                text.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) {
                how = End::close_notify;
                return text;
            }
            ERR_clear_error();
            const ssize_t got = receive(most);
            if (got <= 0) {
                how = got == 0 ? End::eof : End::silence;
                return text;
            }
            if (pause.count() != 0) std::this_thread::sleep_for(pause);
        }
    }
    // Plain text until it holds `until`.
    std::string read_until(std::string_view until) {
        std::string text;
        char buf[16384];
        while (text.find(until) == std::string::npos) {
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                text.append(buf, static_cast<std::size_t>(n));
            } else if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || receive(16384) <= 0) {
                break;
            }
        }
        return text;
    }
    // True when the server ends the TCP connection within 5 s; what it sent before is dropped.
    bool closed_by_server() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
            if (n < 0) return false;
            received_ += std::string_view(buf, static_cast<std::size_t>(n)).size();
        }
    }

private:
    std::string sealed() {
        std::string bytes;
        char buf[16384];
        int n;
        while ((n = BIO_read(out_, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
        return bytes;
    }
    ssize_t receive(std::size_t most) {
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, std::min(most, sizeof buf), 0);
        if (n > 0) BIO_write(in_, buf, static_cast<int>(n));
        return n;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::size_t received_ = 0;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;   // the client's library reads from here
    BIO* out_ = nullptr;  // and writes here
};

// Bytes that differ from one position to the next (251 is prime, so no record-sized period), so that a
// part sent twice or left out shows.
std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('!' + i % 251 % 90);
    return s;
}

class TlsStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::make_certificate(dir_);
        dir_.write("files/big.bin", big_);
        ServeStatic(engine_, "/files", dir_ / "files");
        engine_.Handle("POST", "/echo", [this](Context& ctx) {
            ++served_;
            ctx.Json(200, "\"" + ctx.request().body + "\"");
        });
        engine_.Handle("GET", "/late", [](Context& ctx) {
            std::this_thread::sleep_for(800ms);
            ctx.Json(200, "\"late\"");
        }, Dispatch::worker);
    }

    testing::RunningServer& server(ServerOptions options = {}) {
        if (!server_) server_ = std::make_unique<testing::RunningServer>(engine_, dir_, options);
        return *server_;
    }

    // Larger than what the kernel's socket buffers of both ends take in (the sending one grows to 4 MiB).
    const std::string big_ = patterned(8u << 20);
    testing::TempDir dir_;
    Engine engine_;
    std::atomic<int> served_{0};
    std::unique_ptr<testing::RunningServer> server_;
};

const std::string kEcho = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

TEST_F(TlsStreamTest, RecordsInOneBytePiecesMakeTheHandshakeAndTheRequest) {
    ManualClient client(server().port());
    ASSERT_TRUE(client.handshake(1));
    client.send(kEcho, 1);
    ManualClient::End how{};
    const std::string answer = client.read_to_end(how);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n\"hello\"")) << answer;
    EXPECT_EQ(how, ManualClient::End::close_notify);
}

TEST_F(TlsStreamTest, AnEndInsideARecordIsNoRequest) {
    ManualClient client(server().port());
    ASSERT_TRUE(client.handshake());
    // The head and the start of the body in one record; the rest of the body in a second record that
    // loses its last byte, then the client stops sending.
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhel");
    const std::string last = client.seal("lo");
    client.send_raw(std::string_view(last).substr(0, last.size() - 1));
    client.end_writing();
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(served_.load(), 0);
}

TEST_F(TlsStreamTest, ASlowReaderGetsALargeAnswerWhole) {
    ManualClient client(server().port(), 16 * 1024);
    ASSERT_TRUE(client.handshake());
    client.send("GET /files/big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ManualClient::End how{};
    // About 16 MB/s at most, slower than the server sends, so it finds the socket full again and again.
    const std::string answer = client.read_to_end(how, 16384, 1ms);
    const auto body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer.substr(0, 200);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(answer.size() - body - 4, big_.size());
    EXPECT_TRUE(answer.substr(body + 4) == big_) << "the body differs from the file";
    EXPECT_EQ(how, ManualClient::End::close_notify);
}

TEST_F(TlsStreamTest, TheClientsCloseNotifyIsAnswered) {
    ManualClient client(server().port());
    const int shutdowns = server_shutdown_calls;
    ASSERT_TRUE(client.handshake());
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_NE(client.read_until("\"hi\"").find("\"hi\""), std::string::npos);
    client.close_notify();
    ManualClient::End how{};
    EXPECT_EQ(client.read_to_end(how), "");
    EXPECT_EQ(how, ManualClient::End::close_notify);
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_GT(server_shutdown_calls, shutdowns) << "the count of closing exchanges sees none";
}

// The library forbids any call on a connection after it failed, the closing exchange included: the stream
// itself refuses them, whatever its user asks, and reports the failure again.
TEST(TlsStreamAlone, AfterTheLibraryFailedNothingIsAskedOfIt) {
    testing::TempDir dir;
    testing::make_certificate(dir);
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(dir.file("cert.pem"));
    tls.use_private_key_file(dir.file("key.pem"), boost::asio::ssl::context::pem);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const int client = testing::connect_tcp(acceptor.local_endpoint().port());
    ASSERT_GE(client, 0);
    TlsStream stream(acceptor.accept(), tls.native_handle());
    // Plain text where a handshake should begin: the library gives up on the connection.
    const std::string plain = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(client, plain.data(), plain.size(), MSG_NOSIGNAL), static_cast<ssize_t>(plain.size()));

    const int shutdowns = server_shutdown_calls;
    boost::beast::error_code handshake, closing, reading;
    char buf[16];
    stream.async_handshake([&](boost::beast::error_code ec) {
        handshake = ec;
        stream.async_shutdown([&](boost::beast::error_code ec) {
            closing = ec;
            stream.async_read_some(boost::asio::buffer(buf), [&](boost::beast::error_code ec, std::size_t) { reading = ec; });
        });
    });
    io.run_for(10s);
    EXPECT_TRUE(handshake);
    EXPECT_EQ(server_shutdown_calls, shutdowns);
    EXPECT_EQ(closing, handshake) << closing.message();
    EXPECT_EQ(reading, handshake) << reading.message();
    ::close(client);
}

// The read time-out covers reading, not the handler's work: a handler slower than it still answers.
TEST_F(TlsStreamTest, TheReadTimeOutDoesNotRunWhileTheHandlerWorks) {
    ServerOptions options;
    options.read_timeout = 300ms;
    ManualClient client(server(options).port());
    ASSERT_TRUE(client.handshake());
    client.send("GET /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ManualClient::End how{};
    const std::string answer = client.read_to_end(how);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\"late\"")) << answer;
}

}  // namespace
}  // namespace velmorad::router
