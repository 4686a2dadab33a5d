#pragma once
// The two layers around every handler: recovery (a handler that throws is answered with status 500 and
// reported on standard error with its stack) and the request log (one line per answered request on
// standard output, handed to its writer so that an I/O thread never waits for it).

#include <chrono>
#include <string>

#include "velmorad/router/exchange.hpp"

namespace velmorad::router {

// Runs `handler` in `ctx`; a handler that throws leaves a 500 answer in the context and nothing handed on.
void run_recovered(const Handler& handler, Context& ctx, const Request& request);

// Takes the finished answer out of `ctx` and writes its request-log line, timed from `start`.
Reply logged_reply(Context& ctx, const Request& request, std::chrono::steady_clock::time_point start);

// Writes the request-log line of an answer given before the request reached the engine (refused for its
// framing, its size or its target), timed from when its first bytes came.
void log_unrouted(const Request& request, unsigned status, std::chrono::nanoseconds took);

// Appends the request-log line of one answered request: "TIME | STATUS | DURATION | CLIENT | METHOD TARGET"
// and a line break, with the local time ("2026/12/17 04:03:31"), the status in three columns, the time the
// answer took in twelve ("999ns", then three decimals of µs, ms or s), the client in fifteen, and the
// method and decoded target with control bytes written as \xHH.
void format_request_log(std::string& out, const Request& request, unsigned status, std::chrono::nanoseconds took);

}  // namespace velmorad::router
