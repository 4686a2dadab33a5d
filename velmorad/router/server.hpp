#pragma once
// The HTTPS listener: one acceptor on every interface (IPv6 and IPv4), TLS 1.2 or newer, one session
// object per connection with explicit time-outs, and a worker pool for the handlers that may block.
//
// Session states (one strand each, nothing shared between sessions but the engine):
//   handshake -> read header -> [100 Continue] -> read body -> engine -> write -> read header ...
//                                                                    \-> close (error, time-out,
//                                                                        "Connection: close", 4xx of the reader)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "velmorad/router/engine.hpp"
#include "velmorad/support/error.hpp"

namespace velmorad::router {

struct ServerOptions {
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
    // Covers the header and the body of one request, and the wait for the next one on a kept-alive
    // connection: a client that trickles its request in is cut off after it.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
    std::size_t body_limit = 1024 * 1024;
    std::size_t header_limit = 16 * 1024;
    unsigned io_threads = 0;  // 0: one per processor, at least two
    unsigned workers = 16;    // threads for Dispatch::worker handlers
};

class Server {
public:
    explicit Server(Engine& engine, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds ":" + port, then loads the PEM certificate chain and key, then serves until Stop(). Returns
    // the error that ended serving; on success (after Stop) an empty result. on_listening gets the
    // bound port once connections are accepted.
    Status ListenAndServeTLS(const std::string& port, const std::string& cert_file, const std::string& key_file,
                             std::function<void(std::uint16_t)> on_listening = {});
    // Ends serving; safe from any thread, also before serving started.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmorad::router
