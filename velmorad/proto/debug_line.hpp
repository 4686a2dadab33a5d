#pragma once
// Diagnostics of the packet routines on standard output, whole lines each, tagged with the printing
// statement's source line. Callers pass only headers, lengths, sequence numbers and checks, never key
// material. They are printed at once through the C library unless the program hands them elsewhere: the
// service hands them to its standard-output writer, which keeps them in order with the request log and
// never lets an exchange, which prints them holding the device's exchange lock, wait for standard output.

#include <string_view>

namespace velmorad {

// Receives one or more whole lines; must not wait for anything outside the process.
using DebugOutput = void (*)(std::string_view lines);

// Where the lines go from now on; set before any packet routine runs. nullptr: the C library's stdout.
void set_debug_output(DebugOutput output);

// Formats as printf does and hands the text over in one piece.
[[gnu::format(printf, 1, 2)]] void debug_printf(const char* format, ...);

// Hands `lines` over as they are.
void debug_write(std::string_view lines);

}  // namespace velmorad

#define XFER_DBG(fmt, ...) \
    ::velmorad::debug_printf("[dbg/morvik-trans:%u] " fmt, static_cast<unsigned>(__LINE__) __VA_OPT__(, ) __VA_ARGS__)
