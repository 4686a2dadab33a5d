#include "velmorad/router/server.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>

#include "velmorad/router/connection.hpp"
#include "velmorad/router/tls_context.hpp"
#include "velmorad/support/log.hpp"

namespace velmorad::router {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::optional<std::uint16_t> parse_port(const std::string& text) {
    if (text.empty()) return 0;
    if (text.size() > 5 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    const unsigned long value = std::stoul(text);
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string client_address(const tcp::endpoint& peer) {
    const auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// Lets the daemon hold as many connections as its hard limit allows, so idle clients cannot use up
// the default soft limit of descriptors.
void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// How many connections the descriptor limit has room for. A connection holds its socket and, while it
// sends a file, that file: two descriptors each, so a newcomer's file still opens at the cap. Beside what
// is open already, some are left for what the rest of the service opens while it serves (the store's
// connections, the USB devices the search opens, a folder looked up on the way to a file).
std::size_t descriptor_room() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    std::size_t open = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
    const std::size_t limit = lim.rlim_cur;
    const std::size_t spare = std::min<std::size_t>(128, limit / 8);
    return limit > open + spare + 2 ? (limit - open - spare) / 2 : 1;
}

}  // namespace

// The one acceptor: a thread and event loop of its own, the only one woken when a client comes. It takes
// each connection and hands it to the I/O loop with fewest connections, where it stays; at the connection
// limit it alone decides whom to close, so one client waiting is worth exactly one connection closed.
struct Acceptor {
    asio::io_context loop{1};
    tcp::acceptor socket{loop};
    asio::steady_timer retry{loop};
    tcp::endpoint peer;  // of the connection being accepted
    std::size_t next = 0;  // the loop the next connection goes to
    std::uint64_t wait = 0;  // which wait the retry timer belongs to
};

struct Server::Impl {
    Impl(Engine& e, ServerOptions o)
        : options(o),
          shared(e, options),
          idle(make_idle_lists(o.io_threads)),
          loops(make_loops(o.io_threads)),
          trim(loops.front()->get_executor()),
          device_workers(std::max(1u, o.device_workers)),
          workers(std::max(1u, o.workers)) {
        shared.offload = [this](Dispatch where, std::function<void()> job) {
            asio::post(where == Dispatch::device ? device_workers : workers, std::move(job));
        };
        shared.released = [this] { released(); };
        guards.emplace_back(a.loop.get_executor());
        for (auto& loop : loops) guards.emplace_back(loop->get_executor());
    }

    static unsigned loop_count(unsigned threads) {
        return threads != 0 ? threads : std::max(2u, std::thread::hardware_concurrency());
    }

    static std::vector<std::unique_ptr<asio::io_context>> make_loops(unsigned threads) {
        std::vector<std::unique_ptr<asio::io_context>> out;
        for (unsigned i = 0; i < loop_count(threads); ++i) out.push_back(std::make_unique<asio::io_context>(1));
        return out;
    }

    static std::vector<std::unique_ptr<IdleConnections>> make_idle_lists(unsigned threads) {
        std::vector<std::unique_ptr<IdleConnections>> out;
        for (unsigned i = 0; i < loop_count(threads); ++i) out.push_back(std::make_unique<IdleConnections>());
        return out;
    }

    // Counts the connection about to be accepted among the open ones before it comes; false at the cap.
    bool reserve() {
        if (shared.open.load() >= cap) return false;
        ++shared.open;
        return true;
    }

    // Everything from here to released() runs on the acceptor's thread.
    void accept() {
        if (stopped) return;
        ++a.wait;  // a retry still pending is stale now
        a.retry.cancel();
        if (!reserve()) return wait_at_limit();
        accept_reserved(false);
    }

    // At the limit nothing is accepted until a client waits in the kernel's queue: room is made for it
    // then, and not before, so that no connection is closed for nobody. Out of descriptors, accepting is
    // tried once more first: one may have come free since (a connection or a file closed).
    void wait_at_limit() {
        a.socket.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
            if (ec || stopped || !a.socket.is_open()) return;
            if (reserve()) return accept_reserved(true);
            make_room();
        });
    }

    // Ends the connection that has waited longest since an answer, on its own loop; one in the middle of a
    // request or an answer, or that has had no answer yet, is never in the lists. Then waits for its place.
    void make_room() {
        std::size_t loop = idle.size();
        IdleConnections::rep oldest = IdleConnections::kNone;
        for (std::size_t i = 0; i < idle.size(); ++i) {
            if (const auto since = idle[i]->oldest_since(); since < oldest) {
                oldest = since;
                loop = i;
            }
        }
        const std::uint64_t since = releases.load();
        // None waits: look again once a connection ends, or after a while.
        if (loop == idle.size()) return wait_for_place(since, true);
        asio::post(*loops[loop], [this, &list = *idle[loop], since] {
            const bool closed = EvictOldest(list);
            asio::post(a.loop, [this, closed, since] {
                // The one chosen began a request meanwhile: choose again.
                if (!closed) return make_room();
                wait_for_place(since, false);
            });
        });
    }

    // Resumes accepting once a connection has ended since `since` (released() resumes it); with `retry`,
    // also after kRoomWait.
    void wait_for_place(std::uint64_t since, bool retry) {
        paused = true;
        // A connection that ended before paused was set was not seen by released().
        if (releases.load() != since && paused.exchange(false)) return accept();
        if (!retry) return;
        a.retry.expires_after(kRoomWait);
        a.retry.async_wait([this, wait = a.wait](beast::error_code ec) {
            if (!ec && wait == a.wait && paused.exchange(false)) accept();
        });
    }

    // `client_waits`: the listening socket has just said that a client waits. Out of descriptors, the
    // system fails an accept whether one waits or not, so only then is that failure a reason to make room.
    void accept_reserved(bool client_waits) {
        // The loop with fewest connections; among equals, the next in turn.
        std::size_t chosen = a.next;
        for (std::size_t i = 1; i < loops.size(); ++i) {
            const std::size_t j = (a.next + i) % loops.size();
            if (idle[j]->live() < idle[chosen]->live()) chosen = j;
        }
        a.next = (chosen + 1) % loops.size();
        asio::io_context& loop = *loops[chosen];
        IdleConnections& list = *idle[chosen];
        list.arriving();
        // The socket belongs to the loop it is handed to. The peer's address comes with the connection, so
        // no further system call asks for it.
        a.socket.async_accept(loop, a.peer, [this, &loop, &list, client_waits](beast::error_code ec, tcp::socket socket) {
            if (stopped || !a.socket.is_open()) {
                --shared.open;
                list.left();
                return;
            }
            if (ec) {
                --shared.open;  // the place counted for it; no descriptor came free
                list.left();
                // Out of descriptors is the connection limit reached, whatever the count says.
                if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
                    return client_waits ? make_room() : wait_at_limit();
                }
                // Out of memory: wait a moment instead of spinning on the error.
                a.retry.expires_after(std::chrono::milliseconds(100));
                a.retry.async_wait([this](beast::error_code e) {
                    if (!e) accept();
                });
                return;
            }
            // Small answers leave at once instead of waiting for the peer's acknowledgement.
            socket.set_option(tcp::no_delay(true), ec);
            note_peak();
            asio::post(loop, [this, socket = std::move(socket), client = client_address(a.peer), &list]() mutable {
                std::shared_ptr<Connection> connection;
                try {
                    connection = NewConnection(std::move(socket), std::move(client), shared, list);
                } catch (...) {
                    list.left();
                    released();  // it never became a connection
                    throw;  // reported by the loop like any other failure while serving
                }
                StartConnection(connection);
            });
            accept();
        });
    }

    // From any thread, once for every connection that ends.
    void released() {
        --shared.open;
        ++releases;
        if (stopped) return;
        if (paused.load() && paused.exchange(false)) asio::post(a.loop, [this] { accept(); });
    }

    void note_peak() {
        const std::size_t now = shared.open.load();
        std::size_t seen = peak.load();
        while (seen < now && !peak.compare_exchange_weak(seen, now)) {
        }
    }

    // The allocator keeps what connections freed; after the number of connections has gone down it is
    // handed back to the system, so a burst of clients does not leave the service large for good. The
    // trim walks the whole heap and may take a while: it runs in the worker pool, not on this timer's
    // thread, which is an I/O loop's.
    void return_memory() {
        trim.expires_after(std::chrono::seconds(10));
        trim.async_wait([this](beast::error_code ec) {
            if (ec) return;
            const std::size_t now = shared.open.load();
            if (now < peak.exchange(now)) asio::post(workers, [] { ::malloc_trim(0); });
            return_memory();
        });
    }

    // How long the acceptor, finding no connection to close, waits before it looks again.
    static constexpr std::chrono::milliseconds kRoomWait{200};

    ServerOptions options;
    std::size_t cap = 0;  // the connection limit: max_connections or less, as the descriptors allow
    std::atomic<bool> stopped{false};
    // Counted by released(), so that a wait for a place can tell whether one came free since it began.
    std::atomic<std::uint64_t> releases{0};
    // Set while the acceptor waits for a connection to end; released() then resumes it.
    std::atomic<bool> paused{false};
    ConnectionShared shared;
    // One per loop; they outlive the loops, whose end destroys the connections still on them.
    std::vector<std::unique_ptr<IdleConnections>> idle;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // Destroyed before the loops, to which an accept still pending belongs; after them the counters above,
    // which a connection that ends as its loop is destroyed still counts on.
    Acceptor a;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    asio::steady_timer trim;
    std::atomic<std::size_t> peak{0};
    // Declared last: destroyed (joined) first, while the loops their jobs post to still exist.
    asio::thread_pool device_workers;
    asio::thread_pool workers;
};

Server::Server(Engine& engine, ServerOptions options) : impl_(std::make_unique<Impl>(engine, options)) {}

Server::~Server() {
    Stop();
    impl_->workers.join();
    impl_->device_workers.join();
}

void Server::Stop() {
    impl_->stopped = true;
    impl_->a.loop.stop();
    for (auto& loop : impl_->loops) loop->stop();
}

Status Server::ListenAndServeTLS(const std::string& port, const std::string& cert_file, const std::string& key_file,
                                 std::function<void(std::uint16_t)> on_listening) {
    auto& d = *impl_;
    const auto number = parse_port(port);
    if (!number) return fail(errorf("listen tcp :{}: invalid port", port));

    beast::error_code ec;
    // One dual-stack socket answers IPv4 and IPv6; a host without IPv6 gets an IPv4 socket.
    auto& acceptor = d.a.socket;
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
        ec = {};
    } else {
        ec = {};
        acceptor.open(tcp::v4(), ec);
    }
    if (ec) return fail(errorf("listen tcp :{}: socket: {}", port, lower_first(ec.message())));
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    const auto any = acceptor.local_endpoint(ec).protocol() == tcp::v6()
                         ? tcp::endpoint(asio::ip::address_v6::any(), *number)
                         : tcp::endpoint(asio::ip::address_v4::any(), *number);
    ec = {};
    acceptor.bind(any, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        Error failed = errorf("listen tcp :{}: bind: {}", port, lower_first(ec.message()));
        acceptor.close(ec);
        return fail(std::move(failed));
    }

    if (auto loaded = ConfigureTls(d.shared.tls, cert_file, key_file); !loaded) {
        acceptor.close(ec);
        return fail(loaded.error());
    }

    raise_descriptor_limit();
    d.cap = std::min(d.options.max_connections, descriptor_room());
    const std::uint16_t bound = acceptor.local_endpoint(ec).port();
    asio::post(d.a.loop, [&d] { d.accept(); });
    if (on_listening) on_listening(bound);

    d.return_memory();
    // A handler that throws must not take an I/O thread (and with it the process) down: report and go on.
    auto serve = [](asio::io_context& loop) {
        for (;;) {
            try {
                loop.run();
                return;
            } catch (const std::exception& e) {
                logx::printf("http: unexpected failure while serving: {}", e.what());
            }
        }
    };
    std::vector<std::thread> pool;
    pool.emplace_back(serve, std::ref(d.a.loop));
    for (std::size_t i = 1; i < d.loops.size(); ++i) pool.emplace_back(serve, std::ref(*d.loops[i]));
    serve(*d.loops[0]);
    for (auto& t : pool) t.join();
    acceptor.close(ec);
    if (d.stopped) return {};
    return fail("http: server closed");
}

}  // namespace velmorad::router

