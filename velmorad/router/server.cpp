#include "velmorad/router/server.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
#include <fcntl.h>
#include <unistd.h>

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


}  // namespace

// Accepts connections for one I/O loop, on that loop. Every loop's listener waits on the same listening
// socket: a loop waiting for work takes a new connection at once, one busy with others only once it is
// back in its event loop, and the connection stays on the loop that took it, with no hand-over between
// threads.
struct Listener {
    Listener(asio::io_context& loop, IdleConnections& waiting) : acceptor(loop), retry(loop), idle(waiting) {}

    tcp::acceptor acceptor;
    asio::steady_timer retry;
    tcp::endpoint peer;  // of the connection being accepted
    IdleConnections& idle;  // of this loop, where its connections live
    // Set while this listener waits for a connection to end (at the connection limit).
    std::atomic<bool> paused{false};
    bool making_room = false;  // this listener holds Impl::making_room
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
        for (std::size_t i = 0; i < loops.size(); ++i) {
            guards.emplace_back(loops[i]->get_executor());
            listeners.push_back(std::make_unique<Listener>(*loops[i], *idle[i]));
        }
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

    tcp::acceptor& acceptor() { return listeners.front()->acceptor; }

    // Counts the connection a listener is about to accept among the open ones before it comes, so that
    // listeners accepting at the same time never go past the limit together; false at the limit.
    bool reserve() {
        std::size_t now = shared.open.load();
        do {
            if (now >= options.max_connections) return false;
        } while (!shared.open.compare_exchange_weak(now, now + 1));
        return true;
    }

    void accept(Listener& l) {
        if (!reserve()) return wait_at_limit(l, false);
        accept_reserved(l);
    }

    // At the limit nothing is accepted until a client waits in the kernel's queue: room is made for it
    // then, and not before, so that waiting connections are not ended for nobody. Out of descriptors,
    // accepting fails whether a client waits or not, so only a waiting client is a reason to try again.
    void wait_at_limit(Listener& l, bool out_of_descriptors) {
        l.acceptor.async_wait(tcp::acceptor::wait_read, [this, &l, out_of_descriptors](beast::error_code ec) {
            if (ec == asio::error::operation_aborted || !l.acceptor.is_open()) return;
            if (!out_of_descriptors && reserve()) return accept_reserved(l);
            make_room(l, !out_of_descriptors);
        });
    }

    // Ends the connection that has waited longest between requests (one in the middle of a request or
    // an answer is never chosen), on its own loop, then waits for a place to come free. Only one
    // listener makes room at a time: every listener sees the same newcomer, and one newcomer is worth
    // one connection. When no connection waits, or the one chosen began a request meanwhile, the wait
    // ends after a while all the same and the listener looks again.
    void make_room(Listener& l, bool at_limit) {
        if (!making_room.exchange(true)) {
            l.making_room = true;
            close_longest_idle();
        }
        l.paused = true;
        // At the count's limit, a place that came free before paused was set was not seen by released().
        // (Out of descriptors, the count says nothing: only an end or the time-out resumes.)
        if (at_limit && shared.open.load() < options.max_connections && l.paused.exchange(false)) return resume(l);
        l.retry.expires_after(kRoomWait);
        l.retry.async_wait([this, &l](beast::error_code ec) {
            if (!ec && l.paused.exchange(false)) resume(l);
        });
    }

    void resume(Listener& l) {
        if (std::exchange(l.making_room, false)) making_room = false;
        accept(l);
    }

    void close_longest_idle() {
        std::size_t loop = idle.size();
        IdleConnections::rep oldest = IdleConnections::kNone;
        for (std::size_t i = 0; i < idle.size(); ++i) {
            if (const auto since = idle[i]->oldest_since(); since < oldest) {
                oldest = since;
                loop = i;
            }
        }
        if (loop == idle.size()) return;
        // The loop ends whichever of its connections has waited longest when this runs there.
        asio::post(*loops[loop], [&list = *idle[loop]] { EvictOldest(list); });
    }

    void accept_reserved(Listener& l) {
        // The peer's address comes with the connection, so no further system call asks for it.
        l.acceptor.async_accept(l.peer, [this, &l](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !l.acceptor.is_open()) return;
            if (ec) {
                released();  // the place counted for it
                // Out of descriptors is the connection limit reached, whatever the count says.
                if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
                    return wait_at_limit(l, true);
                }
                // Out of memory: wait a moment instead of spinning on the error.
                l.retry.expires_after(std::chrono::milliseconds(100));
                l.retry.async_wait([this, &l](beast::error_code) { accept(l); });
                return;
            }
            // Small answers leave at once instead of waiting for the peer's acknowledgement.
            socket.set_option(tcp::no_delay(true), ec);
            note_peak();
            std::shared_ptr<Connection> connection;
            try {
                connection = NewConnection(std::move(socket), client_address(l.peer), shared, l.idle);
            } catch (...) {
                // It never became a connection; the next client must still be taken.
                released();
                accept(l);
                throw;  // reported by the loop like any other failure while serving
            }
            accept(l);
            StartConnection(connection);
        });
    }

    void released() {
        if (--shared.open >= options.max_connections || stopped) return;
        for (auto& l : listeners) {
            if (l->paused.load() && l->paused.exchange(false)) {
                asio::post(l->acceptor.get_executor(), [this, &l = *l] { resume(l); });
            }
        }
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
    // thread, which is the acceptor's.
    void return_memory() {
        trim.expires_after(std::chrono::seconds(10));
        trim.async_wait([this](beast::error_code ec) {
            if (ec) return;
            const std::size_t now = shared.open.load();
            if (now < peak.exchange(now)) asio::post(workers, [] { ::malloc_trim(0); });
            return_memory();
        });
    }

    // How long a listener that made room waits for the place before it looks again.
    static constexpr std::chrono::milliseconds kRoomWait{200};

    ServerOptions options;
    std::atomic<bool> stopped{false};
    ConnectionShared shared;
    // One per loop; they outlive the loops, whose end destroys the connections still on them.
    std::vector<std::unique_ptr<IdleConnections>> idle;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::unique_ptr<Listener>> listeners;  // one per loop; the first owns the bound socket
    asio::steady_timer trim;
    std::atomic<std::size_t> peak{0};
    std::atomic<bool> making_room{false};  // a listener has ended a connection and waits for its place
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
    for (auto& loop : impl_->loops) loop->stop();
}

Status Server::ListenAndServeTLS(const std::string& port, const std::string& cert_file, const std::string& key_file,
                                 std::function<void(std::uint16_t)> on_listening) {
    auto& d = *impl_;
    const auto number = parse_port(port);
    if (!number) return fail(errorf("listen tcp :{}: invalid port", port));

    beast::error_code ec;
    // One dual-stack socket answers IPv4 and IPv6; a host without IPv6 gets an IPv4 socket.
    auto& acceptor = d.acceptor();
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

    // The other loops wait on copies of the bound socket's descriptor; a loop whose copy cannot be made
    // accepts nothing, and the others take its share.
    for (std::size_t i = 1; i < d.listeners.size(); ++i) {
        const int copy = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) continue;
        d.listeners[i]->acceptor.assign(acceptor.local_endpoint(ec).protocol(), copy, ec);
        if (ec) ::close(copy);
    }
    raise_descriptor_limit();
    const std::uint16_t bound = acceptor.local_endpoint(ec).port();
    for (auto& l : d.listeners) {
        if (l->acceptor.is_open()) asio::post(l->acceptor.get_executor(), [&d, &l = *l] { d.accept(l); });
    }
    if (on_listening) on_listening(bound);

    d.return_memory();
    // A handler that throws must not take an I/O thread (and with it the process) down: report and go on.
    auto serve = [&d](std::size_t i) {
        for (;;) {
            try {
                d.loops[i]->run();
                return;
            } catch (const std::exception& e) {
                logx::printf("http: unexpected failure while serving: {}", e.what());
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < d.loops.size(); ++i) pool.emplace_back(serve, i);
    serve(0);
    for (auto& t : pool) t.join();
    for (auto& l : d.listeners) l->acceptor.close(ec);
    if (d.stopped) return {};
    return fail("http: server closed");
}

}  // namespace velmorad::router

