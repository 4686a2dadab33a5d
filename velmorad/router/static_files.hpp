#pragma once
// Serving files from disk: the single-file answer (index page, icon), the folder below /assets, the
// lexical clean-up that keeps a request inside its folder, conditional and range requests, and the
// content type of a file. Registered on the route table like any other route (ServeStatic, ServeFile).

#include <cstdint>
#include <string>
#include <string_view>

#include "velmorad/router/engine.hpp"

namespace velmorad::router {

// GET and HEAD for every path below prefix + "/", served from dir; names that cannot be opened go to the
// engine's fallback. Runs on the I/O thread and goes on in the worker pool when the file is not in memory.
void ServeStatic(Engine& engine, const std::string& prefix, std::string dir);
// GET and HEAD for one path, served from one file; runs like ServeStatic.
void ServeFile(Engine& engine, const std::string& path, std::string file);

// Run on an I/O thread (Context::where), the two functions below open and look at a file only from what
// the kernel holds in memory; a file that is not there is served from the worker pool, with the same answer.

// Answers with the file: 200 and its content; 404 "404 page not found\n" when it does not exist, is a
// directory or is no regular file; 403 when it may not be read; 503 with Retry-After when it cannot be
// opened for want of descriptors or memory (logged at most once a second). Goes on in the worker pool
// (Context::Continue) when it would wait on the I/O thread, and to answer such a failure there.
void serve_file(Context& ctx, const std::string& file);

enum class Asset {
    answered,
    missing,     // the name cannot be opened: nothing was answered, the caller falls back
    would_wait,  // on the I/O thread only: nothing was answered, the caller goes on in the worker pool
};
// Answers with the file that `rest` names below `dir`; a directory answers its index.html or 404, and
// so does anything that is not a regular file; 503 as serve_file when the folder, the file or the index
// cannot be opened for want of descriptors or memory. Symbolic links are followed only while they stay below
// `dir`.
Asset serve_asset(Context& ctx, const std::string& dir, std::string_view rest);

// "/" + path with ".", ".." and repeated slashes resolved lexically; ".." never climbs above "/".
std::string clean_path(std::string_view path);

// From the name's extension, else from the first bytes of the content.
std::string content_type_of(std::string_view name, std::string_view head);
std::string sniff_content_type(std::string_view head);

struct ByteRange {
    enum Kind { whole, part, unsatisfiable } kind = whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};
// The answer a Range header value asks of a file of `size` bytes: one range of bytes is served as a
// part; several ranges, other units and malformed values get the whole file.
ByteRange byte_range(std::string_view header, std::uint64_t size);

}  // namespace velmorad::router
