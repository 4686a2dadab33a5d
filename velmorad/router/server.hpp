#pragma once
// The HTTPS listener: one acceptor on every interface (IPv6 and IPv4), TLS 1.2 or newer, one session
// object per connection with explicit time-outs, and two pools for the handlers that may block: one for
// those waiting for the chip, one for the rest, so that neither kind queues behind the other.
// Each I/O thread runs an event loop of its own and accepts its connections itself, from the one listening
// socket: a connection is taken by a loop that is free to take it and never changes threads.
//
// Session states (each on its connection's thread, nothing shared between sessions but the engine):
//   first byte -> handshake -> read header -> [100 Continue] -> read body -> engine -> write -> read header ...
//                                                                    \-> close (error, time-out,
//                                                                        "Connection: close", 4xx of the reader)
// A file answer is written in turns: read a part -> write it (I/O thread) -> read the next once the peer
// took it. A part in memory is read on the I/O thread without waiting; what is not is read in the worker
// pool, so a slow disk holds a worker, not the I/O thread, and a slow reader holds one buffer, not the
// file. A failed read ends the connection: the answer's length is already promised.
// A connection holds no TLS state until its first byte arrives, so idle connections stay small.
// Each loop keeps its connections that wait between requests in the order they began to wait, so that at
// the connection limit the one that has waited longest can make room for a newcomer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "velmorad/router/engine.hpp"

namespace velmorad::router {

struct ServerOptions {
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
    // Covers the header and the body of one request, and the wait for the next one on a kept-alive
    // connection: a client that trickles its request in is cut off after it.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
    // Covers the wait for the peer to take the next part of an answer: a slow reader that keeps reading
    // gets the whole answer however long it takes; one that stops reading is cut off.
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
    std::size_t body_limit = 1024 * 1024;
    std::size_t header_limit = 16 * 1024;
    unsigned io_threads = 0;  // 0: one per processor, at least two
    unsigned workers = 16;         // threads for Dispatch::worker handlers
    unsigned device_workers = 16;  // threads for Dispatch::device handlers (waiting for the chip)
    // Open connections at most. At the limit, a client waiting in the kernel's queue makes the server end
    // the connection that has waited longest between requests (or for its first), and takes the client
    // in its place; with none waiting, the client waits for a connection to end. Running out of
    // descriptors counts as the limit reached.
    std::size_t max_connections = 10000;
    // Called in the pool just before each read of a file an answer sends, so that tests can stand in for a
    // slow or changing disk; empty in the service.
    std::function<void()> before_file_read;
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
