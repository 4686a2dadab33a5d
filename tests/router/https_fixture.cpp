/*
 * Serves an engine over loopback HTTPS on its own thread and gives tests three ways to reach it.
 * The constructor of RunningServer blocks until the server reports its bound port through a
 * promise, so url() and port() are usable at once. fetch makes one libcurl transfer per call and
 * fills an HttpResult. KeptAliveClient keeps one TCP socket and one SSL object across requests:
 * the TLS handshake happens on the first request, and each blocking call is bounded by socket
 * timeouts set from the time still left.
 */
#include "https_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cctype>
#include <chrono>
#include <future>
#include <stdexcept>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <gtest/gtest.h>

#include "tests/testing/certificate.hpp"

namespace velmorad::router::testing {

void make_certificate(const TempDir& dir) { testing_support::makeCertificate(dir.path()); }

// Port "0" lets the system choose a port. The listener callback fulfils the promise with the real
// port; when ListenAndServeTLS returns an error instead, the exception is stored, and ready.get()
// rethrows it here.
RunningServer::RunningServer(Engine& engine, const TempDir& certs, ServerOptions options, std::string port)
    : server_(engine, options) {
    std::promise<std::uint16_t> bound;
    auto ready = bound.get_future();
    thread_ = std::thread([this, &certs, &bound, port] {
        auto served = server_.ListenAndServeTLS(port, certs.file("cert.pem"), certs.file("key.pem"),
                                                [&bound](std::uint16_t p) { bound.set_value(p); });
        if (!served) bound.set_exception(std::make_exception_ptr(std::runtime_error(served.error().message())));
    });
    port_ = ready.get();
}

// The serving thread runs ListenAndServeTLS, so Stop comes first and join then waits for that call
// to return.
RunningServer::~RunningServer() {
    server_.Stop();
    thread_.join();
}

std::string RunningServer::url(const std::string& target) const {
    return "https://127.0.0.1:" + std::to_string(port_) + target;
}

namespace {

// Returning size * n tells libcurl every byte was taken; any other count makes the transfer fail.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Called once per header line. The status line and the blank line that ends the head have no colon
// and are skipped. "Content-Length: 14\r\n" becomes the entry "content-length" → "14". A repeated
// name keeps its last value.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
    }
    return size * n;
}

// Made a function-local static in fetch, so the global init runs once, on the first fetch, and the
// cleanup runs at program exit.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

}  // namespace

HttpResult fetch(const std::string& url, const Fetch& how) {
    static CurlGlobal global;
    HttpResult r;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // The certificate is a throw-away self-signed one, so neither the peer nor the host name is
    // checked.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    // Sends targets such as "/../a" unchanged, so the server sees the dot segments itself.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    // Lets fetch run from several threads at once, as the tests do through std::async, without
    // libcurl using signals for timeouts.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    // NOBODY makes curl send HEAD and expect no body; any other method except GET is sent by name.
    if (how.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (how.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, how.method.c_str());
    }
    // A throttled transfer takes longer, so the 20 s limit is raised to 60 s.
    if (how.max_recv_speed != 0) {
        curl_easy_setopt(c, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(how.max_recv_speed));
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    }
    curl_slist* headers = nullptr;
    // POSTFIELDS turns the request into a POST, so a GET that carries a body is named GET again. A
    // JSON content type always comes with a body, ahead of the caller's own headers.
    if (how.send_body || !how.body.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, how.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(how.body.size()));
        if (how.method == "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
        headers = curl_slist_append(headers, "Content-Type: application/json");
    }
    for (const auto& header : how.headers) headers = curl_slist_append(headers, header.c_str());
    if (headers != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(c);
    // On failure status stays 0 and error holds curl's text; on success error stays empty.
    if (rc != CURLE_OK) {
        r.error = curl_easy_strerror(rc);
    } else {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return r;
}

int connect_tcp(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Data that arrives is read and thrown away while waiting. Only recv returning 0 or an error
// counts as closed; a poll timeout or poll error gives false.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

// When any step fails, fd_ ends at -1, so every request returns 0 and connected() is false.
KeptAliveClient::KeptAliveClient(std::uint16_t port) {
    // A request on a connection the server has closed must fail the request, not end the test program.
    static const bool pipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)pipe_ignored;
    fd_ = connect_tcp(port);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = ctx_ != nullptr ? SSL_new(ctx_) : nullptr;
    if (ssl_ == nullptr || fd_ < 0 || SSL_set_fd(ssl_, fd_) != 1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
}

// ERR_clear_error drops OpenSSL errors queued on this thread, so they do not show up in later
// calls.
KeptAliveClient::~KeptAliveClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ERR_clear_error();
}

int KeptAliveClient::get(const std::string& target, std::chrono::milliseconds limit) {
    return request(target, limit, true);
}

int KeptAliveClient::get_head(const std::string& target, std::chrono::milliseconds limit) {
    return request(target, limit, false);
}

// Each bound() call sets both socket timeouts to what is left; with 1.5 s left, tv is {1, 500000}.
// Once the head is complete, a whole read goes on until head_end + 4 + Content-Length bytes have
// come: with head_end 100 and length 14, that is 118. Without a Content-Length, length stays 0 and
// no body is awaited. The status is the three characters after "HTTP/1.1 ", so "HTTP/1.1 206 …"
// gives 206.
int KeptAliveClient::request(const std::string& target, std::chrono::milliseconds limit, bool whole) {
    if (fd_ < 0) return 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Blocking calls, each bounded by what is left of the limit.
    const auto bound = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return true;
    };
    if (!SSL_is_init_finished(ssl_) && (!bound() || SSL_connect(ssl_) != 1)) return 0;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (!bound() || SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return 0;
    std::string answer;
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    char buf[4096];
    while (head_end == std::string::npos || (whole && answer.size() < head_end + 4 + length)) {
        if (!bound()) return 0;
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) return 0;
        answer.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos && (head_end = answer.find("\r\n\r\n")) != std::string::npos) {
            std::string head = answer.substr(0, head_end);
            for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
                length = std::stoul(head.substr(at + 17));
            }
        }
    }
    return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
}

// POLLRDHUP reports that the peer has shut its end without reading any data; a limit of 0 checks
// only the present state.
bool KeptAliveClient::ended(std::chrono::milliseconds limit) const {
    // Only the end counts: what the server sent after the handshake may still wait to be read.
    pollfd p{fd_, POLLRDHUP, 0};
    return fd_ >= 0 && ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// close_notify is sent only when a handshake happened; SHUT_WR then sends the TCP end, and ended
// waits for the server's close.
bool KeptAliveClient::leave(std::chrono::milliseconds limit) {
    if (fd_ < 0) return false;
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    return ended(limit);
}

}  // namespace velmorad::router::testing
