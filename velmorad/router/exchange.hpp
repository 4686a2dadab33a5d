#pragma once
// What a request and its answer are, as every file of the engine sees them: the parsed request, the
// answer (text, or a part of an open file), where a handler runs (Dispatch) and the context a handler
// works in, which may hand the rest of the work on to a pool (Context::Continue).

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmorad/router/file_reads.hpp"

namespace velmorad::router {

struct Request {
    std::string method;  // as sent, also for methods the server does not know
    std::string target;  // the raw request target
    std::string path;    // percent-decoded, without the query
    std::string query;   // raw, without the '?'
    std::string body;
    std::string client;  // remote address, IPv4-mapped addresses written as IPv4
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order

    // The first header of that name (compared without case); empty when there is none.
    std::string_view header(std::string_view name) const;
};

// One answer. The body is either text or a part of an open file, streamed by the listener.
struct Reply {
    unsigned status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::variant<std::string, FilePart> body;
    // Headers only (HEAD); Content-Length still tells the size of the body a GET would get.
    bool head_only = false;

    std::uint64_t body_size() const;
};

class Context;
using Handler = std::function<void(Context&)>;

// Where a handler runs: on the I/O thread (it never blocks), in the worker pool (it may wait for the store
// or the disk), or in the device pool (it waits for the chip, which serves one exchange at a time). The
// pools are separate so that no request queues behind requests that wait for the chip.
enum class Dispatch { io, worker, device };

class Context {
public:
    explicit Context(const Request& request, Dispatch where = Dispatch::worker) : request_(request), where_(where) {}

    const Request& request() const { return request_; }
    // Where this step runs: Dispatch::io on an I/O thread, which must never wait, else a pool (also when the
    // engine runs without pools).
    Dispatch where() const { return where_; }
    Reply& reply() { return reply_; }
    Reply take_reply() { return std::move(reply_); }

    void Text(unsigned status, std::string content_type, std::string body);
    // "application/json; charset=utf-8"; the text must already be compact JSON.
    void Json(unsigned status, std::string json_text);

    // Hands the rest of the handling to the pool for `where`: once this handler returns, `rest` runs there
    // with a fresh context for the same request and gives the answer. The request-log line covers both.
    void Continue(Dispatch where, Handler rest);
    // What Continue handed on, taken out of the context; the handler is empty when there is none.
    std::pair<Dispatch, Handler> take_rest();

private:
    const Request& request_;
    Dispatch where_;
    Reply reply_;
    Dispatch rest_where_ = Dispatch::io;
    Handler rest_;
};

}  // namespace velmorad::router
