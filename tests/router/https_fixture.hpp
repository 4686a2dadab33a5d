#pragma once
// Loopback HTTPS for the router tests: a temporary folder with a throw-away certificate, an engine served
// on a port the system picks, and a libcurl client that skips certificate checks.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "tests/testing/temp_dir.hpp"
#include "velmorad/router/engine.hpp"
#include "velmorad/router/server.hpp"

namespace velmorad::router::testing {

using testing_support::TempDir;

// Writes cert.pem and key.pem (self-signed, P-256) into dir.
void make_certificate(const TempDir& dir);

class RunningServer {
public:
    RunningServer(Engine& engine, const TempDir& certs, ServerOptions options = {}, std::string port = "0");
    ~RunningServer();
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& target) const;

private:
    Server server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

struct HttpResult {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string error;                           // the client's error, empty when a reply came
};

struct Fetch {
    std::string method = "GET";
    std::string body;
    bool send_body = false;
    std::vector<std::string> headers{};  // "Name: value"
    long max_recv_speed = 0;             // bytes per second; 0: as fast as it comes
};

HttpResult fetch(const std::string& url, const Fetch& how = {});

// A TLS connection kept alive across requests, on one descriptor and without an event loop of its own,
// so that a test can hold many and count their descriptors. Connects (TCP) at once; the handshake comes
// with the first request.
class KeptAliveClient {
public:
    explicit KeptAliveClient(std::uint16_t port);
    ~KeptAliveClient();
    KeptAliveClient(const KeptAliveClient&) = delete;
    KeptAliveClient& operator=(const KeptAliveClient&) = delete;

    // Sends a GET and reads its whole answer; its status, or 0 when the connection failed or no whole
    // answer came within the limit.
    int get(const std::string& target, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same, reading no further than the answer's head: the rest stays with the server, as with a
    // reader that has stalled.
    int get_head(const std::string& target, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when the server ends the connection within the limit (nothing else comes on a connection
    // that waits between requests).
    bool ended(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const;
    // Says goodbye (TLS close_notify, then the end of what it sends) and waits until the server has closed
    // its end; true when that happened within the limit.
    bool leave(std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool connected() const { return fd_ >= 0; }

private:
    int request(const std::string& target, std::chrono::milliseconds limit, bool whole);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// A plain TCP connection to the loopback port; -1 on failure.
int connect_tcp(std::uint16_t port);
// True when the peer closes the connection within the limit.
bool closed_by_peer(int fd, std::chrono::milliseconds limit);

}  // namespace velmorad::router::testing
