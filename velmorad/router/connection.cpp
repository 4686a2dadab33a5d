#include "velmorad/router/connection.hpp"

#include <poll.h>

#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>

#include "common/fd.hpp"
#include "velmorad/router/file_reads.hpp"
#include "velmorad/router/http_text.hpp"
#include "velmorad/router/layers.hpp"
#include "velmorad/router/tls_stream.hpp"
#include "velmorad/support/caller.hpp"

namespace velmorad::router {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A look at a client's connection from a device-pool job, which may wait long behind other chip requests.
// It keeps a duplicate of the socket's descriptor, so the connection's own thread may close the socket
// meanwhile without the look ever landing on another connection that reused the number. A TLS client that
// leaves sends close_notify and then FIN, so unread data proves nothing; the hang-up flags do.
class ClientWatch {
public:
    explicit ClientWatch(int fd) : fd_(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}

    // False once the client has closed or reset the connection; true when that cannot be told.
    bool waiting() const {
        if (fd_.get() < 0) return true;
        pollfd p{fd_.get(), POLLRDHUP, 0};
        if (::poll(&p, 1, 0) <= 0) return true;
        return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
    }

private:
    Fd fd_;
};


}  // namespace

class Connection : public std::enable_shared_from_this<Connection>, public IdleHook {
public:
    Connection(tcp::socket&& socket, std::string client, ConnectionShared& shared, IdleConnections& idle)
        : shared_(shared), idle_(idle), client_(std::move(client)), socket_(std::move(socket)),
          first_byte_(socket_.get_executor()) {}
    ~Connection() {
        idle_.remove(*this);
        idle_.left();
        shared_.released();
    }

    void start() {
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->await_first_byte(); });
    }

    // Ends a connection that waits between requests, to make room for a newcomer; on its loop's thread.
    void evict() {
        idle_.remove(*this);
        drop();
    }

private:
    // Until the client speaks, the connection is a socket and a timer: the TLS state (tens of
    // kilobytes) is made only for a peer that begins a handshake.
    void await_first_byte() {
        first_byte_.expires_after(shared_.options.handshake_timeout);
        first_byte_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // Expired just as the byte came: the handshake's own time-out has taken over.
            if (!ec && !self->stream_) self->socket_.close(ec);
        });
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            self->first_byte_.cancel();
            if (ec || !self->socket_.is_open()) return self->drop();
            self->stream_.emplace(std::move(self->socket_), self->shared_.tls.native_handle());
            self->handshake();
        });
    }

    void handshake() {
        stream_->expires_after(shared_.options.handshake_timeout);
        stream_->async_handshake([self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->drop();
            self->read_header();
        });
    }

    void read_header() {
        // Between requests an idle connection keeps no request state and no large buffer.
        if (buffer_.size() == 0 && buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
        parser_.emplace();
        parser_->body_limit(shared_.options.body_limit);
        parser_->header_limit(static_cast<std::uint32_t>(shared_.options.header_limit));
        stream_->expires_after(shared_.options.read_timeout);
        if (buffer_.size() != 0) return read_rest_of_header();
        // Nothing of the next request is here yet: after an answer, the connection waits, and may be
        // closed to make room for a newcomer, until its first bytes come.
        if (answered_) idle_.add(*this);
        stream_->async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     self->idle_.remove(*self);
                                     // The peer's close_notify before a request is the end the HTTP
                                     // reader reports as end_of_stream.
                                     if (ec == asio::error::eof) ec = http::error::end_of_stream;
                                     if (ec) return self->read_failed(ec);
                                     self->buffer_.commit(n);
                                     self->read_rest_of_header();
                                 });
    }

    void read_rest_of_header() {
        started_ = std::chrono::steady_clock::now();
        http::async_read_header(*stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->read_failed(ec);
                                    self->after_header();
                                });
    }

    void after_header() {
        const auto& req = parser_->get();
        version_ = req.version();
        if (ambiguous_framing(req)) return refuse(400, "400 Bad Request\n");
        if (beast::iequals(req[http::field::expect], "100-continue") && !parser_->is_done()) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
            http::async_write(*stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                if (ec) return self->drop();
                self->read_body();
            });
            return;
        }
        // Nothing follows the header (no body, as with most GETs): no read is left to wait for.
        if (parser_->is_done()) return dispatch_request();
        read_body();
    }

    void read_body() {
        http::async_read(*stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->read_failed(ec);
            self->dispatch_request();
        });
    }

    void read_failed(beast::error_code ec) {
        if (ec == http::error::body_limit) return refuse(413, "413 Request Entity Too Large\n");
        if (ec == http::error::header_limit) return refuse(431, "431 Request Header Fields Too Large\n");
        if (ec == http::error::end_of_stream) return close();
        if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::partial_message) {
            return refuse(400, "400 Bad Request\n");
        }
        drop();
    }

    // Answers a request that never reaches the engine and ends the connection. Its request-log line says
    // what of the request line could be read: the parser's, else the first words of the bytes it refused;
    // a target that cannot be decoded is logged as sent.
    void refuse(unsigned status, std::string text, Request request = {}) {
        if (request.method.empty() && parser_) {
            request.method = std::string(parser_->get().method_string());
            request.target = std::string(parser_->get().target());
        }
        if (request.method.empty()) {
            const auto bytes = buffer_.cdata();
            std::tie(request.method, request.target) = request_line_words(
                std::string_view(static_cast<const char*>(bytes.data()), bytes.size()), shared_.options.header_limit);
        }
        request.client = client_;
        if (!split_target(request)) {
            request.path = request.target;
            request.query.clear();
        }
        log_unrouted(request, status, std::chrono::steady_clock::now() - started_);
        write_reply(plain(status, std::move(text)), false);
    }

    static Reply plain(unsigned status, std::string text) {
        Reply r;
        r.status = status;
        r.content_type = "text/plain; charset=utf-8";
        r.body = std::move(text);
        return r;
    }

    void dispatch_request() {
        auto& msg = parser_->get();
        Request request;
        request.method = std::string(msg.method_string());
        request.target = std::string(msg.target());
        request.body = std::move(msg.body());
        request.client = client_;
        request.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
        for (const auto& field : msg) request.headers.emplace_back(field.name_string(), field.value());
        keep_alive_ = msg.keep_alive();
        version_ = msg.version();
        parser_.reset();
        if (!split_target(request)) return refuse(400, "400 Bad Request\n", std::move(request));
        const auto io_thread = std::this_thread::get_id();
        shared_.engine.Serve(
            std::move(request),
            [self = shared_from_this(), io_thread](Reply reply) {
                // An answer made in a pool (its file was not in memory) reads the first part of its file
                // there too: a small file then costs no trip to the pool of its own. One made on the I/O
                // thread is read by send_file, from memory when it is there.
                std::shared_ptr<FileSource> file;
                auto* part = std::get_if<FilePart>(&reply.body);
                if (part != nullptr && !reply.head_only && std::this_thread::get_id() != io_thread) {
                    file = std::make_shared<FileSource>(std::move(*part));
                    file->read_rest(self->shared_.options.before_file_read);
                }
                // A handler that ran on this connection's thread answers at once; one that ran in a pool has
                // its answer carried over to that thread, where everything of the connection happens.
                asio::dispatch(self->stream_->get_executor(), [self, reply = std::move(reply), file]() mutable {
                    self->write_reply(std::move(reply), self->keep_alive_, file);
                });
            },
            watched_offload());
    }

    // The shared offload, with a device-pool job told whether this client still waits: by the chip's turn
    // it may have gone, and then its command is not sent and its log line says so.
    Engine::Offload watched_offload() {
        return [offload = shared_.offload, fd = stream_->socket().native_handle()](Dispatch where,
                                                                                   std::function<void()> job) {
            if (where != Dispatch::device) return offload(where, std::move(job));
            offload(where, [watch = std::make_shared<ClientWatch>(fd), job = std::move(job)] {
                caller::WaitScope scope([&watch] { return watch->waiting(); });
                job();
            });
        };
    }

    template <class Body>
    struct Outgoing {
        http::response<Body> msg;
        // Made once the message is complete: the serializer takes the body's size when it is made.
        std::optional<http::response_serializer<Body>> serializer;
        // A file answer's content, handed to the message's buffer body one piece at a time.
        std::shared_ptr<FileSource> file;
    };
    using FileOutgoing = Outgoing<http::buffer_body>;

    template <class Body>
    void send(std::shared_ptr<Outgoing<Body>> out, bool keep_alive) {
        if (!out->serializer) out->serializer.emplace(out->msg);
        // The time-out restarts with every part the peer takes, so it measures a stall, not the answer.
        stream_->expires_after(shared_.options.write_timeout);
        http::async_write_some(*stream_, *out->serializer,
                               [self = shared_from_this(), out, keep_alive](beast::error_code ec, std::size_t) mutable {
                                   if constexpr (std::is_same_v<Body, http::buffer_body>) {
                                       // The peer took the whole piece: the buffer may be filled again.
                                       if (ec == http::error::need_buffer) {
                                           return self->send_file(std::move(out), keep_alive);
                                       }
                                   }
                                   if (ec) return self->drop();
                                   if (!out->serializer->is_done()) return self->send(std::move(out), keep_alive);
                                   if (!keep_alive) return self->close();
                                   self->answered_ = true;
                                   self->read_header();
                               });
    }

    // Hands the next piece of the file to the message. What of it is not in memory is read in the worker
    // pool first. Nothing is written meanwhile, so the connection never holds more than one buffer.
    void send_file(std::shared_ptr<FileOutgoing> out, bool keep_alive) {
        FileSource& file = *out->file;
        if (file.missing() != 0 && !file.error && !file.read_cached()) {
            shared_.offload(Dispatch::worker, [self = shared_from_this(), out, keep_alive,
                                               io = stream_->get_executor()]() mutable {
                out->file->read_rest(self->shared_.options.before_file_read);
                asio::post(io, [self, out = std::move(out), keep_alive]() mutable {
                    self->send_file(std::move(out), keep_alive);
                });
            });
            return;
        }
        // Sending fewer bytes than the promised length and going on with the next answer would make the
        // client take that answer for the rest of this one; only ending the connection tells it.
        if (file.error) return drop();
        auto& body = out->msg.body();
        body.size = file.take();
        body.data = body.size != 0 ? file.buffer.get() : nullptr;
        body.more = file.done != file.part.size();
        send(std::move(out), keep_alive);
    }

    template <class Message>
    void fill_head(Message& msg, const Reply& reply, bool keep_alive) {
        msg.result(reply.status);
        msg.version(version_);
        msg.set(http::field::date, http_date_now());
        if (!reply.content_type.empty()) msg.set(http::field::content_type, reply.content_type);
        for (const auto& [name, value] : reply.headers) msg.set(name, value);
        msg.keep_alive(keep_alive);
    }

    // `file`: the file answer's source when its first piece was read already.
    void write_reply(Reply reply, bool keep_alive, std::shared_ptr<FileSource> file = {}) {
        if (version_ == 0) version_ = 11;
        if (reply.head_only) {
            auto out = std::make_shared<Outgoing<http::empty_body>>();
            fill_head(out->msg, reply, keep_alive);
            // A 304 tells no length: it has none of its own and stands for no particular body.
            if (reply.status != 304) out->msg.content_length(reply.body_size());
            return send(std::move(out), keep_alive);
        }
        if (auto* text = std::get_if<std::string>(&reply.body)) {
            auto out = std::make_shared<Outgoing<http::string_body>>();
            fill_head(out->msg, reply, keep_alive);
            out->msg.body() = std::move(*text);
            out->msg.prepare_payload();
            return send(std::move(out), keep_alive);
        }
        auto out = std::make_shared<FileOutgoing>();
        fill_head(out->msg, reply, keep_alive);
        out->file = file ? std::move(file) : std::make_shared<FileSource>(std::move(std::get<FilePart>(reply.body)));
        out->msg.content_length(out->file->part.size());
        send_file(std::move(out), keep_alive);
    }

    void close() {
        stream_->expires_after(std::chrono::seconds(5));
        stream_->async_shutdown([self = shared_from_this()](beast::error_code) { self->drop(); });
    }

    void drop() {
        beast::error_code ignored;
        auto& socket = stream_ ? stream_->socket() : socket_;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    static constexpr std::size_t kIdleBuffer = 4096;
    // The most one read asks of the stream, as the HTTP reader asks.
    static constexpr std::size_t kReadSize = 65536;

    ConnectionShared& shared_;
    IdleConnections& idle_;  // of this connection's loop
    std::string client_;
    tcp::socket socket_;  // moved into stream_ once the handshake begins
    asio::steady_timer first_byte_;
    std::optional<TlsStream> stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keep_alive_ = false;
    bool answered_ = false;  // an answer has gone out: from then on it may be closed while it waits
    unsigned version_ = 11;
    std::chrono::steady_clock::time_point started_;  // when the first bytes of the request came
};

std::shared_ptr<Connection> NewConnection(tcp::socket&& socket, std::string client, ConnectionShared& shared,
                                          IdleConnections& idle) {
    return std::make_shared<Connection>(std::move(socket), std::move(client), shared, idle);
}

void StartConnection(const std::shared_ptr<Connection>& connection) { connection->start(); }

bool EvictOldest(IdleConnections& list) {
    IdleHook* c = list.oldest();
    if (c != nullptr) static_cast<Connection*>(c)->evict();
    return c != nullptr;
}

}  // namespace velmorad::router
