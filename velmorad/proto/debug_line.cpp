/*
 * Sends diagnostic text to the hook set by set_debug_output, or to stdout when none is set;
 * debug_printf formats on the stack first.
 */
#include "velmorad/proto/debug_line.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace velmorad {
namespace {

std::atomic<DebugOutput> output{nullptr};

}  // namespace

void set_debug_output(DebugOutput to) { output.store(to); }

void debug_write(std::string_view lines) {
    if (DebugOutput to = output.load()) {
        to(lines);
        return;
    }
    std::fwrite(lines.data(), 1, lines.size(), stdout);
}

void debug_printf(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof line) return debug_write({line, static_cast<std::size_t>(n)});
    // n excludes the terminator: a 300-character text gives n = 300 and a 301-byte string for
    // vsnprintf, then pop_back drops the terminator.
    std::string longer(static_cast<std::size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(longer.data(), longer.size(), format, args);
    va_end(args);
    longer.pop_back();
    debug_write(longer);
}

}  // namespace velmorad
