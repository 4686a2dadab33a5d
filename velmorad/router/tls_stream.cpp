#include "velmorad/router/tls_stream.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <new>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

namespace velmorad::router {
namespace asio = boost::asio;
using boost::beast::error_code;

namespace tls_detail {
namespace {

// The library's own socket BIO writes with write(2): a peer that is gone would raise SIGPIPE and end the
// process. This one sends without the signal and notes what the socket said.
int bio_write(BIO* bio, const char* data, int size) {
    auto* s = static_cast<State*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(s->socket.native_handle(), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        BIO_set_retry_write(bio);
    } else {
        s->last_errno = errno;
    }
    return -1;
}

int bio_read(BIO* bio, char* data, int size) {
    auto* s = static_cast<State*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(s->socket.native_handle(), data, static_cast<std::size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
        s->eof = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        BIO_set_retry_read(bio);
    } else {
        s->last_errno = errno;
    }
    return -1;
}

long bio_ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        // The library tells an end of the stream without close_notify from a failed read by this.
        case BIO_CTRL_EOF:
            return static_cast<State*>(BIO_get_data(bio))->eof ? 1 : 0;
        default:
            return 0;
    }
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmorad socket");
        if (m == nullptr || BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
            BIO_meth_set_ctrl(m, bio_ctrl) != 1 || BIO_meth_set_create(m, bio_create) != 1) {
            throw std::bad_alloc();
        }
        return m;
    }();
    return method;
}

}  // namespace

State::State(asio::ip::tcp::socket&& s, SSL_CTX* context) : socket(std::move(s)), timer(socket.get_executor()) {
    socket.non_blocking(true);
    ssl_ = SSL_new(context);
    BIO* bio = ssl_ ? BIO_new(socket_method()) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
    // Partial writes let the write time-out measure each record the peer takes; a retried write may come
    // from a copy; the buffers go back whenever they are empty.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // A request of several records comes in with one read instead of two per record.
    SSL_set_read_ahead(ssl_, 1);
}

State::~State() { SSL_free(ssl_); }

error_code State::begin() {
    ++pending;
    if (expired) return boost::beast::error::timeout;
    return {};
}

error_code State::waited(error_code ec) const {
    if (timed_out) return boost::beast::error::timeout;
    return ec;
}

Progress State::attempt(Step step, void* data, std::size_t size, std::size_t& n, error_code& ec) {
    // The error queue belongs to the thread, and this thread serves other connections too.
    ERR_clear_error();
    last_errno = 0;
    n = 0;
    ec = fatal;
    if (fatal) return Progress::done;
    int ret = 1;
    switch (step) {
        case Step::handshake:
            ret = SSL_do_handshake(ssl_);
            break;
        case Step::read:
            if (size != 0) ret = SSL_read_ex(ssl_, data, size, &n);
            break;
        case Step::write:
            if (size != 0) ret = SSL_write_ex(ssl_, data, size, &n);
            break;
        case Step::shutdown:
            // The first call sends our close_notify, the second waits for the peer's.
            ret = SSL_shutdown(ssl_);
            if (ret == 0) ret = SSL_shutdown(ssl_);
            break;
    }
    if (ret == 1) return Progress::done;
    switch (SSL_get_error(ssl_, ret)) {
        case SSL_ERROR_WANT_READ:
            return Progress::want_read;
        case SSL_ERROR_WANT_WRITE:
            return Progress::want_write;
        case SSL_ERROR_ZERO_RETURN:
            ec = asio::error::eof;
            break;
        case SSL_ERROR_SYSCALL:
            ec = last_errno != 0 ? error_code(last_errno, boost::system::system_category())
                                 : error_code(asio::ssl::error::stream_truncated);
            fatal = ec;
            break;
        case SSL_ERROR_SSL: {
            const unsigned long e = ERR_get_error();
            ec = ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING
                     ? error_code(asio::ssl::error::stream_truncated)
                     : error_code(static_cast<int>(e), asio::error::get_ssl_category());
            fatal = ec;
            break;
        }
        default:
            ec = asio::ssl::error::unspecified_system_error;
            break;
    }
    ERR_clear_error();
    return Progress::done;
}

}  // namespace tls_detail

TlsStream::TlsStream(asio::ip::tcp::socket&& socket, SSL_CTX* context)
    : state_(std::make_shared<tls_detail::State>(std::move(socket), context)) {}

TlsStream::~TlsStream() = default;

void TlsStream::expires_after(std::chrono::steady_clock::duration after) {
    auto& s = *state_;
    const unsigned generation = ++s.generation;
    s.expired = false;
    s.timer.expires_after(after);
    s.timer.async_wait([weak = std::weak_ptr<tls_detail::State>(state_), generation](error_code ec) {
        if (ec) return;
        const auto state = weak.lock();
        if (!state || state->generation != generation) return;
        state->expired = true;
        if (state->pending == 0) return;
        state->timed_out = true;
        error_code ignored;
        state->socket.close(ignored);
    });
}

}  // namespace velmorad::router
