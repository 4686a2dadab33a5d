#pragma once
// What the server is told: its time-outs, request limits, threads, pools and connection limit. Read by the
// server and by every connection.

#include <chrono>
#include <cstddef>
#include <functional>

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
    // Open connections at most; fewer when the descriptor limit leaves room for fewer, at two descriptors
    // each. At the limit, each client waiting in the kernel's queue makes the server end one connection,
    // the one that has waited longest since an answer, and takes the client in its place; with none to
    // end, the client waits for a connection to end. Running out of descriptors counts as the limit
    // reached.
    std::size_t max_connections = 10000;
    // Called in the pool just before each read of a file an answer sends, so that tests can stand in for a
    // slow or changing disk; empty in the service.
    std::function<void()> before_file_read;
};

}  // namespace velmorad::router
