#include "velmorad/router/server.hpp"

#include "common/read_file.hpp"
#include "velmorad/router/static_files.hpp"
#include "velmorad/router/tls_stream.hpp"
#include "velmorad/support/caller.hpp"
#include "velmorad/support/log.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

namespace velmorad::router {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::string lower_first(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::optional<std::uint16_t> parse_port(const std::string& text) {
    if (text.empty()) return 0;
    if (text.size() > 5 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    const unsigned long value = std::stoul(text);
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A certificate chain or key in PEM takes a few kilobytes.
constexpr std::size_t tls_file_limit = std::size_t{1} << 20;

Result<std::string> read_file(const std::string& path) {
    auto data = ReadWholeFile(path, tls_file_limit);
    if (!data) return fail(errorf("{} {}: {}", data.error().op, path, lower_first(data.error().reason())));
    return std::move(*data);
}

// The service has no one to ask for a pass phrase: the library's default would prompt on the controlling
// terminal and hold the server there. An encrypted key is refused like any other key it cannot use.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

Status load_tls(ssl::context& ctx, const std::string& cert_file, const std::string& key_file) {
    auto cert = read_file(cert_file);
    if (!cert) return fail(cert.error());
    auto key = read_file(key_file);
    if (!key) return fail(key.error());
    beast::error_code ec;
    SSL_CTX_set_default_passwd_cb(ctx.native_handle(), refuse_pass_phrase);
    ctx.use_certificate_chain(asio::buffer(*cert), ec);
    if (ec) return fail(errorf("tls: failed to load certificate {}: {}", cert_file, ec.message()));
    ctx.use_private_key(asio::buffer(*key), ssl::context::pem, ec);
    if (ec) return fail(errorf("tls: failed to load private key {}: {}", key_file, ec.message()));
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
        return fail(errorf("tls: private key {} does not match the certificate {}", key_file, cert_file));
    }
    return {};
}

void harden_tls(ssl::context& ctx) {
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    // TLS 1.2: forward-secret AEAD suites only; TLS 1.3 suites are all modern.
    SSL_CTX_set_cipher_list(native,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
}

std::string client_address(const tcp::endpoint& peer) {
    const auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// Fills path and query from the raw target; false when the path's escapes are malformed.
bool split_target(Request& r) {
    std::string_view t = r.target;
    if (t.starts_with("http://") || t.starts_with("https://")) {
        t.remove_prefix(t.find("://") + 3);
        const auto slash = t.find_first_of("/?");
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    if (const auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
    std::string_view raw_path = t;
    if (const auto q = t.find('?'); q != std::string_view::npos) {
        raw_path = t.substr(0, q);
        r.query = std::string(t.substr(q + 1));
    }
    if (raw_path.empty()) raw_path = "/";
    return percent_decode(raw_path, r.path);
}

// An HTTP/1.1 request without exactly one Host, or one whose transfer coding does not end in chunked:
// its end cannot be told for sure, and a proxy in front may have read it differently.
template <class Fields>
bool ambiguous_framing(const http::request_header<Fields>& req) {
    if (req.version() >= 11 && req.count(http::field::host) != 1) return true;
    beast::string_view last_coding;
    const auto codings = req.equal_range(http::field::transfer_encoding);
    for (auto field = codings.first; field != codings.second; ++field) {
        beast::string_view value = field->value();
        if (const auto comma = value.rfind(','); comma != beast::string_view::npos) value.remove_prefix(comma + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        last_coding = value;
    }
    return req.count(http::field::transfer_encoding) != 0 && !beast::iequals(last_coding, "chunked");
}

// Formatted once per second and thread.
const std::string& date_now() {
    thread_local std::time_t last = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        text = http_date(now);
        last = now;
    }
    return text;
}

// A file answer is read in parts of at most this size, into one buffer per answer: a slow reader holds
// 64 KiB, not the file. A file that fits in one part (the index page, the icon, most scripts and styles)
// is read whole in one step, and its buffer is only as large as the file.
constexpr std::size_t kFilePart = 64 * 1024;

// The part of a file an answer still has to send and the buffer it is read into. The I/O thread reads
// what of a piece the kernel has in memory and writes from the buffer; the pool reads the rest of a piece
// that is not in memory, from where the I/O thread stopped. The two take turns, handing over through a post.
struct FileSource {
    explicit FileSource(FilePart p)
        : part(std::move(p)),
          buffer(std::make_unique_for_overwrite<char[]>(std::min<std::uint64_t>(part.size(), kFilePart))) {}

    // Bytes the piece in the buffer still lacks; none once it is whole or the part has been read to its end.
    std::size_t missing() const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(kFilePart - filled, part.size() - done));
    }

    // Reads what of the piece is in memory, without waiting; true once the piece is whole.
    bool read_cached() {
        const std::size_t got = part.read_cached(done, {buffer.get() + filled, missing()});
        done += got;
        filled += got;
        return missing() == 0;
    }

    // Reads the rest of the piece; may wait for the disk, so it runs in a pool only.
    void read_rest(const std::function<void()>& before_read) {
        const std::size_t n = missing();
        if (before_read) before_read();
        error = part.read(done, {buffer.get() + filled, n});
        done += n;
        filled += n;
    }

    // Gives the piece to the writer; the buffer may be filled again once the writer has sent it.
    std::size_t take() { return std::exchange(filled, 0); }

    FilePart part;
    std::unique_ptr<char[]> buffer;
    std::uint64_t done = 0;   // bytes of the part read so far
    std::size_t filled = 0;   // bytes of the buffer read and not yet given to the writer
    beast::error_code error;  // of the last read in the pool
};

// A look at a client's connection from a device-pool job, which may wait long behind other chip requests.
// It keeps a duplicate of the socket's descriptor, so the connection's own thread may close the socket
// meanwhile without the look ever landing on another connection that reused the number. A TLS client that
// leaves sends close_notify and then FIN, so unread data proves nothing; the hang-up flags do.
class ClientWatch {
public:
    explicit ClientWatch(int fd) : fd_(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}
    ~ClientWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

    // False once the client has closed or reset the connection; true when that cannot be told.
    bool waiting() const {
        if (fd_ < 0) return true;
        pollfd p{fd_, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) <= 0) return true;
        return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
    }

private:
    int fd_;
};

// The connections of one I/O loop that wait between requests (after an answer, or before their first
// request), oldest first: a connection joins at the end when it begins to wait and leaves when bytes
// arrive, so the order is that of the moments they began to wait. Only the loop's own thread touches the
// list; the moment its oldest began to wait is published, so that a listener at the connection limit can
// tell, without locks, on which loop the connection that has waited longest lives.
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

    IdleHook* oldest() const { return head_; }
    // When the oldest began to wait; kNone when none waits. Read from any thread.
    rep oldest_since() const { return oldest_since_.load(std::memory_order_relaxed); }

private:
    void publish() { oldest_since_.store(head_ != nullptr ? head_->since : kNone, std::memory_order_relaxed); }

    IdleHook* head_ = nullptr;
    IdleHook* tail_ = nullptr;
    std::atomic<rep> oldest_since_{kNone};
};

// What every session shares; owned by the server.
struct Shared {
    Shared(const Engine& e, const ServerOptions& o) : engine(e), options(o) {}

    ssl::context tls{ssl::context::tls_server};
    const Engine& engine;
    const ServerOptions& options;
    Engine::Offload offload;
    std::atomic<std::size_t> open{0};
    // Called once for every connection that ends.
    std::function<void()> released;
};

class Session : public std::enable_shared_from_this<Session>, public IdleHook {
public:
    Session(tcp::socket&& socket, std::string client, Shared& shared, IdleConnections& idle)
        : shared_(shared), idle_(idle), client_(std::move(client)), socket_(std::move(socket)),
          first_byte_(socket_.get_executor()) {}
    ~Session() {
        idle_.remove(*this);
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
        idle_.add(*this);
        first_byte_.expires_after(shared_.options.handshake_timeout);
        first_byte_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // Expired just as the byte came: the handshake's own time-out has taken over.
            if (!ec && !self->stream_) self->socket_.close(ec);
        });
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            self->idle_.remove(*self);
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
        // Nothing of the next request is here yet: the connection waits, and may be closed to make room
        // for a newcomer, until its first bytes come.
        idle_.add(*this);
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
        http::async_read_header(*stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->read_failed(ec);
                                    self->after_header();
                                });
    }

    void after_header() {
        const auto& req = parser_->get();
        version_ = req.version();
        if (ambiguous_framing(req)) return write_reply(plain(400, "400 Bad Request\n"), false);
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
        if (ec == http::error::body_limit) {
            return write_reply(plain(413, "413 Request Entity Too Large\n"), false);
        }
        if (ec == http::error::header_limit) {
            return write_reply(plain(431, "431 Request Header Fields Too Large\n"), false);
        }
        if (ec == http::error::end_of_stream) return close();
        if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::partial_message) {
            return write_reply(plain(400, "400 Bad Request\n"), false);
        }
        drop();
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
        if (!split_target(request)) return write_reply(plain(400, "400 Bad Request\n"), false);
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
        msg.set(http::field::date, date_now());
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

    Shared& shared_;
    IdleConnections& idle_;  // of this connection's loop
    std::string client_;
    tcp::socket socket_;  // moved into stream_ once the handshake begins
    asio::steady_timer first_byte_;
    std::optional<TlsStream> stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keep_alive_ = false;
    unsigned version_ = 11;
};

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
        asio::post(*loops[loop], [&list = *idle[loop]] {
            if (IdleHook* c = list.oldest()) static_cast<Session*>(c)->evict();
        });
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
            std::shared_ptr<Session> session;
            try {
                session = std::make_shared<Session>(std::move(socket), client_address(l.peer), shared, l.idle);
            } catch (...) {
                // It never became a connection; the next client must still be taken.
                released();
                accept(l);
                throw;  // reported by the loop like any other failure while serving
            }
            accept(l);
            session->start();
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
    Shared shared;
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

    harden_tls(d.shared.tls);
    // An idle connection gives its TLS read and write buffers back.
    SSL_CTX_set_mode(d.shared.tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    if (auto loaded = load_tls(d.shared.tls, cert_file, key_file); !loaded) {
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
