#pragma once
// A server's TLS over a connected, non-blocking TCP socket: the library reads and writes the descriptor
// itself, so a connection carries no staging buffers of its own, and with its buffers released while they
// are empty an idle connection after the handshake costs about 15 KiB in all instead of about 70.
//
// It is an asynchronous read and write stream (get_executor, async_read_some, async_write_some) for the
// HTTP reader and writer, with the handshake and the closing exchange beside them. One operation runs at a
// time. Every operation is the same loop:
//
//   try the library call ──done──────────────────────────────> complete (never inside the initiating call)
//        │  ▲  └─fails──> error (see below) ─────────────────> complete
//        │  └──────────── socket ready ──┐
//        └─wants read / wants write──> wait for the socket ──failed or cancelled──> complete
//
// The connection itself goes handshake -> open (reads and writes) -> closing (our close_notify sent, the
// peer's awaited) -> done; any failure or time-out leaves it to be dropped. After a failure of the
// library itself the stream refuses every further operation, the closing exchange included.
//
// Errors as the HTTP reader expects them from a stream: the peer's close_notify ends reading with eof (a
// clean end between requests); an end of the socket without close_notify is stream_truncated, which is
// never taken for the end of a message; a time-out is beast::error::timeout.
//
// Time-outs follow beast::tcp_stream: expires_after sets a deadline for the operations that run until it
// is set again. If it passes while an operation waits, the socket is closed; if it passes between
// operations (a handler still working), nothing happens until the next operation, which then fails at
// once.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/ssl.h>

namespace velmorad::router {

namespace tls_detail {

enum class Step : unsigned char { handshake, read, write, shutdown };
enum class Progress : unsigned char { done, want_read, want_write };

// Shared with the time-out's handler, which must find out whether the connection still exists.
class State {
public:
    State(boost::asio::ip::tcp::socket&& socket, SSL_CTX* context);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // One library call; n is what it read or wrote, ec its failure when done.
    Progress attempt(Step step, void* data, std::size_t size, std::size_t& n, boost::beast::error_code& ec);
    // An operation begins (its failure when the deadline already passed) and ends.
    boost::beast::error_code begin();
    void end() { --pending; }
    // A failed wait for the socket, as the operation reports it.
    boost::beast::error_code waited(boost::beast::error_code ec) const;

    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    unsigned generation = 0;  // counts deadlines; a late handler of an older one does nothing
    bool expired = false;     // the current deadline passed
    bool timed_out = false;   // and the socket was closed for it
    int pending = 0;          // operations under way
    int last_errno = 0;       // of the last failed send or receive
    bool eof = false;         // the peer ended the TCP stream
    // The library's failure (SSL_ERROR_SSL or SSL_ERROR_SYSCALL) that ended the connection. The library
    // allows no further call on it, not even the closing exchange: every later operation fails with it.
    boost::beast::error_code fatal;

private:
    SSL* ssl_ = nullptr;
};

template <bool Sized>
struct Op {
    State& s;
    Step step;
    void* data;
    std::size_t size;
    // Several small buffers to write go out as one record: copied here, and kept until the library has
    // taken them (a retried write must offer the same bytes).
    std::unique_ptr<char[]> gathered{};
    enum class Phase : unsigned char { start, wait, finish } phase = Phase::start;
    boost::beast::error_code result{};
    std::size_t transferred = 0;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}) {
        if (phase == Phase::finish) return finish(self);
        if (phase == Phase::wait && ec) {
            result = s.waited(ec);
            return finish(self);
        }
        if (phase == Phase::start) {
            result = s.begin();
            if (result) return finish_later(self);
        }
        switch (s.attempt(step, data, size, transferred, result)) {
            case Progress::want_read:
                phase = Phase::wait;
                return s.socket.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
            case Progress::want_write:
                phase = Phase::wait;
                return s.socket.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
            case Progress::done:
                break;
        }
        if (phase == Phase::start) return finish_later(self);
        finish(self);
    }

    template <class Self>
    void finish_later(Self& self) {
        phase = Phase::finish;
        boost::asio::post(s.socket.get_executor(), std::move(self));
    }

    template <class Self>
    void finish(Self& self) {
        s.end();
        gathered.reset();
        if constexpr (Sized) {
            self.complete(result, transferred);
        } else {
            self.complete(result);
        }
    }
};

}  // namespace tls_detail

class TlsStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    // Takes over a connected socket and makes the server side of a TLS connection with the context's
    // settings. Throws std::bad_alloc when the library cannot make its state.
    TlsStream(boost::asio::ip::tcp::socket&& socket, SSL_CTX* context);
    ~TlsStream();
    TlsStream(TlsStream&&) noexcept = default;
    TlsStream& operator=(TlsStream&&) noexcept = default;

    executor_type get_executor() noexcept { return state_->socket.get_executor(); }
    boost::asio::ip::tcp::socket& socket() noexcept { return state_->socket; }

    void expires_after(std::chrono::steady_clock::duration after);

    template <class Token>
    auto async_handshake(Token&& token) {
        return start<false, void(boost::beast::error_code)>(tls_detail::Step::handshake, nullptr, 0, {},
                                                            std::forward<Token>(token));
    }

    // The peer's close_notify is awaited after ours, as a kept connection needs it.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return start<false, void(boost::beast::error_code)>(tls_detail::Step::shutdown, nullptr, 0, {},
                                                            std::forward<Token>(token));
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        boost::asio::mutable_buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            first = *it;
            if (first.size() != 0) break;
        }
        return start<true, void(boost::beast::error_code, std::size_t)>(tls_detail::Step::read, first.data(),
                                                                        first.size(), {}, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        boost::asio::const_buffer first;
        std::size_t total = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::const_buffer b = *it;
            if (first.size() == 0) first = b;
            total += b.size();
        }
        std::unique_ptr<char[]> gathered;
        void* data = const_cast<void*>(first.data());
        std::size_t size = first.size();
        if (size < kRecord && total > size) {
            size = std::min(total, kRecord);
            gathered = std::make_unique_for_overwrite<char[]>(size);
            boost::asio::buffer_copy(boost::asio::buffer(gathered.get(), size), buffers);
            data = gathered.get();
        }
        return start<true, void(boost::beast::error_code, std::size_t)>(
            tls_detail::Step::write, data, size, std::move(gathered), std::forward<Token>(token));
    }

private:
    // The most plain text one record carries.
    static constexpr std::size_t kRecord = 16384;

    template <bool Sized, class Signature, class Token>
    auto start(tls_detail::Step step, void* data, std::size_t size, std::unique_ptr<char[]> gathered,
               Token&& token) {
        return boost::asio::async_compose<Token, Signature>(
            tls_detail::Op<Sized>{*state_, step, data, size, std::move(gathered)}, token, state_->socket);
    }

    std::shared_ptr<tls_detail::State> state_;
};

}  // namespace velmorad::router
