#pragma once
// Loopback HTTPS for the router tests: a temporary folder with a throw-away certificate, an engine served
// on a port the system picks, and a libcurl client that skips certificate checks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// A plain TCP connection to the loopback port; -1 on failure.
int connect_tcp(std::uint16_t port);
// True when the peer closes the connection within the limit.
bool closed_by_peer(int fd, std::chrono::milliseconds limit);

}  // namespace velmorad::router::testing
