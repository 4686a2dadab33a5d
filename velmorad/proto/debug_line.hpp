#pragma once
// Diagnostics of the packet routines: standard output, tagged with the printing statement's source line.
// Callers pass only headers, lengths, sequence numbers and checks, never key material.

#include <cstdio>

#define XFER_DBG(fmt, ...) \
    std::printf("[dbg/morvik-trans:%u] " fmt, static_cast<unsigned>(__LINE__) __VA_OPT__(, ) __VA_ARGS__)
