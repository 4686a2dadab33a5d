#pragma once
// The HTTPS server: binding one listening socket on every interface (IPv6 and IPv4), the acceptor that
// takes every connection and the connection limit, the I/O loops, handing memory back after a burst of
// clients, and two pools for the handlers that may block: one for those waiting for the chip, one for the
// rest, so that neither kind queues behind the other.
// The acceptor has a thread and event loop of its own and is the only one woken when a client comes; it
// hands each connection to the I/O loops in turn, and a connection never changes threads.
//
// Each loop keeps its connections that wait between requests in the order they began to wait, so that at
// the connection limit the one that has waited longest can make room for a newcomer. One connection's
// life is connection.hpp's; the TLS settings are tls_context.hpp's.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "velmorad/router/engine.hpp"
#include "velmorad/router/server_options.hpp"

namespace velmorad::router {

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
