#pragma once
// One client connection, on the I/O loop that accepted it: its state machine, the write path of text and
// file answers, its place in its loop's list of connections that wait between requests, and the watch a
// device-pool job keeps on whether its client still waits.
//
// States (each on its connection's thread, nothing shared between connections but the engine):
//   first byte -> handshake -> read header -> [100 Continue] -> read body -> engine -> write -> read header ...
//                                                                    \-> close (error, time-out,
//                                                                        "Connection: close", 4xx of the reader,
//                                                                        each such answer with its log line)
// A file answer is written in turns: read a part -> write it (I/O thread) -> read the next once the peer
// took it. A part in memory is read on the I/O thread without waiting; what is not is read in the worker
// pool, so a slow disk holds a worker, not the I/O thread, and a slow reader holds one buffer, not the
// file. A failed read ends the connection: the answer's length is already promised.
// A connection holds no TLS state until its first byte arrives, so idle connections stay small.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "velmorad/router/engine.hpp"
#include "velmorad/router/server_options.hpp"

namespace velmorad::router {

// The connections of one I/O loop that wait between requests after an answer, oldest first: a connection
// joins at the end when it begins to wait and leaves when bytes arrive, so the order is that of the
// moments they began to wait. One that has had no answer yet never joins: at the connection limit a
// newcomer may close a connection its client has stopped using, never one still on its way in. Only the
// loop's own thread touches the list; the moment its oldest began to wait is published, so that the
// acceptor at the connection limit can tell, without locks, on which loop the connection that has waited
// longest lives.
struct IdleHook {
    IdleHook* prev = nullptr;
    IdleHook* next = nullptr;
    bool linked = false;
    std::chrono::steady_clock::rep since = 0;
};

class alignas(64) IdleConnections {
public:
    using rep = std::chrono::steady_clock::rep;
    static constexpr rep kNone = std::numeric_limits<rep>::max();

    void add(IdleHook& c) {
        c.since = std::chrono::steady_clock::now().time_since_epoch().count();
        c.prev = tail_;
        c.next = nullptr;
        c.linked = true;
        (tail_ != nullptr ? tail_->next : head_) = &c;
        tail_ = &c;
        if (head_ == &c) publish();
    }

    void remove(IdleHook& c) {
        if (!c.linked) return;
        const bool was_oldest = head_ == &c;
        (c.prev != nullptr ? c.prev->next : head_) = c.next;
        (c.next != nullptr ? c.next->prev : tail_) = c.prev;
        c.prev = c.next = nullptr;
        c.linked = false;
        if (was_oldest) publish();
    }

    // The loop's connections, from the moment the acceptor chose the loop for one until it ends: the
    // acceptor hands the next connection to the loop with fewest, so a loop slowed down (by a burst of
    // handshakes, or by other processes taking its core) gets fewer newcomers. Any thread.
    std::size_t live() const { return live_.load(std::memory_order_relaxed); }
    void arriving() { live_.fetch_add(1, std::memory_order_relaxed); }
    void left() { live_.fetch_sub(1, std::memory_order_relaxed); }

    IdleHook* oldest() const { return head_; }
    // When the oldest began to wait; kNone when none waits. Read from any thread.
    rep oldest_since() const { return oldest_since_.load(std::memory_order_relaxed); }

private:
    void publish() { oldest_since_.store(head_ != nullptr ? head_->since : kNone, std::memory_order_relaxed); }

    IdleHook* head_ = nullptr;
    IdleHook* tail_ = nullptr;
    std::atomic<rep> oldest_since_{kNone};
    std::atomic<std::size_t> live_{0};
};

// What every connection shares; owned by the server.
struct ConnectionShared {
    ConnectionShared(const Engine& e, const ServerOptions& o) : engine(e), options(o) {}

    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
    const Engine& engine;
    const ServerOptions& options;
    Engine::Offload offload;
    std::atomic<std::size_t> open{0};
    // Called once for every connection that ends.
    std::function<void()> released;
};


class Connection;

// A connection for a socket just accepted; it counts as open until it is destroyed, when it calls
// `shared.released`. Nothing happens on it before StartConnection.
std::shared_ptr<Connection> NewConnection(boost::asio::ip::tcp::socket&& socket, std::string client,
                                          ConnectionShared& shared, IdleConnections& idle);
// Begins the connection's life on its loop: it waits for the client's first byte.
void StartConnection(const std::shared_ptr<Connection>& connection);
// Ends the connection of `list` that has waited longest between requests, if any, to make room for a
// newcomer; on the list's loop's thread. False when none waits.
bool EvictOldest(IdleConnections& list);

}  // namespace velmorad::router
