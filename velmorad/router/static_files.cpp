#include "velmorad/router/static_files.hpp"

#include "common/fd.hpp"
#include "velmorad/router/file_reads.hpp"
#include "velmorad/router/http_text.hpp"
#include "velmorad/support/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmorad::router {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Without openat2 (old kernels, strict system-call filters) the name is walked one component at a
// time and no symbolic link is followed at all: stricter than needed, never looser.
int open_walking(int dirfd, const std::string& relative, int flags) {
    Fd current(::openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) return -1;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', pos);
        const std::string part = relative.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (slash == std::string::npos) return ::openat(current.get(), part.c_str(), flags | O_NOFOLLOW);
        const int next = ::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return -1;
        current.reset(next);
        pos = slash + 1;
    }
}

// How a name is opened and a file looked at: on an I/O thread only from what the kernel holds in memory
// (a step that would wait fails with EAGAIN and the whole answer is made again in the worker pool),
// elsewhere as it comes.
enum class Access { cached, waiting };

Access access_for(const Context& ctx) { return ctx.where() == Dispatch::io ? Access::cached : Access::waiting; }

// Opens `relative` (no "." or ".." left in it) so that it can never name anything outside dirfd, also
// not through a symbolic link.
int open_beneath(int dirfd, const std::string& relative, int flags, Access access) {
    if (access == Access::cached) {
        return open_cached(dirfd, relative.c_str(), flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return open_walking(dirfd, relative, flags);
    return static_cast<int>(fd);
}

struct Opened {
    int fd = -1;
    int error = 0;  // errno of the failed step when fd < 0 and the name is neither of the kinds below
    bool directory = false;
    bool special = false;  // FIFO, socket, device: never served
    struct stat st {};
};

// Looks at what the name is before opening it for reading: opening a FIFO waits for a writer and
// opening a device may act on it. Non-blocking, so that nothing swapped in between can hold the thread.
template <class OpenFn>
Opened open_regular(const std::string& name, OpenFn&& open_with) {
    Opened o;
    if (name.find('\0') != std::string::npos) {
        o.error = EINVAL;
        return o;
    }
    {
        Fd probe(open_with(O_PATH | O_CLOEXEC));
        if (probe.get() < 0 || ::fstat(probe.get(), &o.st) != 0) {
            o.error = errno;
            return o;
        }
    }
    o.directory = S_ISDIR(o.st.st_mode);
    o.special = !o.directory && !S_ISREG(o.st.st_mode);
    if (o.directory || o.special) return o;
    Fd fd(open_with(O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0 || ::fstat(fd.get(), &o.st) != 0) {
        o.error = errno;
        return o;
    }
    if (!S_ISREG(o.st.st_mode)) {
        o.special = true;
        return o;
    }
    o.fd = fd.release();
    return o;
}

Opened open_path(const std::string& path, Access access) {
    return open_regular(path, [&path, access](int flags) {
        return access == Access::cached ? open_cached(AT_FDCWD, path.c_str(), flags, 0) : ::open(path.c_str(), flags);
    });
}

Opened open_below(int dirfd, const std::string& relative, Access access) {
    return open_regular(relative,
                        [dirfd, &relative, access](int flags) { return open_beneath(dirfd, relative, flags, access); });
}

// Out of descriptors or memory: the name may well be there, it just cannot be opened now.
bool out_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// On the I/O thread, a failed open that is no answer about the name goes on in the worker pool: a
// descriptor may have come free by then, and the failure is answered and logged there, so that an I/O
// thread never waits for standard error.
bool goes_to_pool(int error, Access access) {
    return access == Access::cached && (error == EAGAIN || out_of_resources(error));
}

bool would_wait(const Opened& o, Access access) { return o.fd < 0 && goes_to_pool(o.error, access); }

void answer_text(Context& ctx, unsigned status, std::string text) {
    ctx.Text(status, std::string(kTextPlain), std::move(text));
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The type that the name's extension stands for; empty when it stands for none.
std::string_view type_by_extension(std::string_view name) {
    static const std::vector<std::pair<std::string_view, std::string_view>> by_extension = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".map", "application/json"},          {".svg", "image/svg+xml"},
        {".png", "image/png"},                 {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
        {".webp", "image/webp"},               {".avif", "image/avif"},
        {".ico", "image/x-icon"},              {".woff", "font/woff"},
        {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
        {".otf", "font/otf"},                  {".txt", kTextPlain},
        {".xml", "text/xml; charset=utf-8"},   {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
    };
    const std::size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view ext = base.substr(dot);
    for (const auto& [e, type] : by_extension) {
        if (e.size() == ext.size() && std::equal(e.begin(), e.end(), ext.begin(), [](char a, unsigned char b) {
                return a == static_cast<char>(std::tolower(b));
            })) {
            return type;
        }
    }
    return {};
}

// A GET or HEAD whose copy is still current (no entity tags are given, so If-None-Match never matches
// and only keeps If-Modified-Since from being used, as HTTP asks). A date later than our clock vouches
// for nothing: the client cannot have had the file then, so the date is ignored.
bool not_modified(const Request& req, std::time_t modified) {
    if (req.method != "GET" && req.method != "HEAD") return false;
    if (!req.header("If-None-Match").empty()) return false;
    const auto since = parse_http_date(req.header("If-Modified-Since"));
    return since && modified <= *since && *since <= std::time(nullptr);
}

// A file time is a safe validator for If-Range only once the file has not changed for a second: two
// changes within one second share a Last-Modified, and a client resuming with it would join the bytes
// of two versions.
bool settled(const struct stat& st) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto at = [](const timespec& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec); };
    return at(st.st_mtim) + std::chrono::seconds(1) <= at(now);
}

// Hands the open descriptor (or the requested part of it) to the reply, which streams it. False when the
// content had to be looked at and is not in memory (Access::cached only); the reply is then unfinished.
bool answer_with(Context& ctx, Opened& o, std::string_view name, Access access) {
    Fd fd(std::exchange(o.fd, -1));
    const Request& req = ctx.request();
    Reply& r = ctx.reply();
    const std::string modified = http_date(o.st.st_mtim.tv_sec);
    r.headers.emplace_back("Last-Modified", modified);
    if (not_modified(req, o.st.st_mtim.tv_sec)) {
        r.status = 304;
        r.body = std::string();
        return true;
    }
    const auto size = static_cast<std::uint64_t>(o.st.st_size);
    ByteRange range;
    if (req.method == "GET") {
        const std::string_view if_range = req.header("If-Range");
        if (if_range.empty() || (if_range == modified && settled(o.st))) range = byte_range(req.header("Range"), size);
    }
    if (range.kind == ByteRange::unsatisfiable) {
        answer_text(ctx, 416, "416 Requested Range Not Satisfiable\n");
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return true;
    }
    r.status = 200;
    r.content_type = type_by_extension(name);
    if (r.content_type.empty()) {
        std::array<char, 512> head{};
        std::size_t n = 0;
        if (access == Access::cached) {
            n = read_cached(fd.get(), head, 0);
            if (n < std::min<std::uint64_t>(head.size(), size)) return false;
        } else {
            const ssize_t got = ::pread(fd.get(), head.data(), head.size(), 0);
            n = got < 0 ? 0 : static_cast<std::size_t>(got);
        }
        r.content_type = sniff_content_type(std::string_view(head.data(), n));
    }
    r.headers.emplace_back("Accept-Ranges", "bytes");
    if (range.kind == ByteRange::whole) {
        range.first = 0;
        range.length = size;
    } else {
        r.status = 206;
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.first + range.length - 1) + "/" +
                                                    std::to_string(size));
    }
    r.body = FilePart(std::move(fd), range.first, range.length);
    return true;
}

// When descriptors or memory run out, every request fails alike: one line a second tells the operator
// without flooding standard error.
void log_unavailable(const std::string& name, int error) {
    using Clock = std::chrono::steady_clock;
    static std::atomic<Clock::rep> last{std::numeric_limits<Clock::rep>::min()};
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep before = last.load(std::memory_order_relaxed);
    const Clock::rep second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
    if (now - second < before || !last.compare_exchange_strong(before, now, std::memory_order_relaxed)) return;
    logx::printf("cannot open {}: {} (answered 503; such failures are logged at most once a second)", name,
                 std::generic_category().message(error));
}

// The name could not be opened for want of descriptors or memory, not because it is missing: the client
// is asked to come back, not told that there is nothing.
void answer_unavailable(Context& ctx, const std::string& name, int error) {
    log_unavailable(name, error);
    answer_text(ctx, 503, "503 Service Unavailable\n");
    ctx.reply().headers.emplace_back("Retry-After", "1");
}

void answer_error(Context& ctx, const std::string& name, int error) {
    if (out_of_resources(error)) {
        answer_unavailable(ctx, name, error);
    } else if (error == EACCES || error == EPERM) {
        answer_text(ctx, 403, "403 Forbidden\n");
    } else {
        answer_text(ctx, 404, "404 page not found\n");
    }
}

bool starts_with_ci(std::string_view data, std::string_view prefix) {
    if (data.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(prefix[i])) return false;
    }
    return true;
}

// Digits only; saturates instead of overflowing, so that a huge position is just "beyond the end".
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (err == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    return value;
}

// Serves what the request's path names below `base` from `dir`; what would wait goes on in the worker pool,
// and a name that cannot be opened gets the engine's fallback.
void serve_below(const Engine& engine, Context& ctx, const std::string& base, const std::string& dir) {
    std::string_view rest = ctx.request().path;
    rest.remove_prefix(base.size());
    switch (serve_asset(ctx, dir, rest)) {
    case Asset::answered:
        return;
    case Asset::would_wait:
        return ctx.Continue(Dispatch::worker,
                            [&engine, base, dir](Context& later) { serve_below(engine, later, base, dir); });
    case Asset::missing:
        return engine.Fallback(ctx);
    }
}

}  // namespace

void ServeStatic(Engine& engine, const std::string& prefix, std::string dir) {
    std::string base = prefix.ends_with('/') ? prefix : prefix + "/";
    Handler handler = [&engine, base, dir = std::move(dir)](Context& ctx) { serve_below(engine, ctx, base, dir); };
    for (const char* method : {"GET", "HEAD"}) engine.HandlePrefix(method, base, handler);
}

void ServeFile(Engine& engine, const std::string& path, std::string file) {
    Handler handler = [file = std::move(file)](Context& ctx) { serve_file(ctx, file); };
    for (const char* method : {"GET", "HEAD"}) engine.Handle(method, path, handler);
}

void serve_file(Context& ctx, const std::string& file) {
    const Access access = access_for(ctx);
    Opened o = open_path(file, access);
    if (!would_wait(o, access)) {
        if (o.directory || o.special) return answer_error(ctx, file, ENOENT);
        if (o.fd < 0) return answer_error(ctx, file, o.error);
        if (answer_with(ctx, o, file, access)) return;
    }
    ctx.Continue(Dispatch::worker, [file](Context& later) { serve_file(later, file); });
}

Asset serve_asset(Context& ctx, const std::string& dir, std::string_view rest) {
    const Access access = access_for(ctx);
    Fd root(access == Access::cached ? open_cached(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0)
                                     : ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Answers 503 when `error` says that `name` could not be opened for want of descriptors or memory.
    const auto unavailable = [&](int error, const std::string& name) {
        if (!out_of_resources(error)) return false;
        answer_unavailable(ctx, name, error);
        return true;
    };
    if (root.get() < 0) {
        const int error = errno;
        if (goes_to_pool(error, access)) return Asset::would_wait;
        return unavailable(error, dir) ? Asset::answered : Asset::missing;
    }
    // Built in one expression: GCC 12 at -O3 warns falsely (-Wrestrict) about assigning "." afterwards.
    const std::string cleaned = clean_path(rest);
    std::string relative = cleaned.size() > 1 ? cleaned.substr(1) : std::string(".");
    // A name followed by a slash (or by "/.") names a directory or nothing; the lexical clean-up drops
    // that ending, so it is put back for the kernel to judge: "app.js/" is missing, not app.js.
    const bool names_directory = rest.ends_with('/') || rest.ends_with("/.") || rest == ".";
    if (names_directory && relative != ".") relative += "/.";
    const auto answered = [&](Opened& o, std::string_view name) {
        return answer_with(ctx, o, name, access) ? Asset::answered : Asset::would_wait;
    };
    Opened o = open_below(root.get(), relative, access);
    if (would_wait(o, access)) return Asset::would_wait;
    if (o.fd >= 0) return answered(o, relative);
    if (unavailable(o.error, dir + "/" + relative)) return Asset::answered;
    if (!o.directory && !o.special) return Asset::missing;
    if (o.directory) {
        Opened index = open_below(root.get(), relative + "/index.html", access);
        if (would_wait(index, access)) return Asset::would_wait;
        if (index.fd >= 0) return answered(index, "index.html");
        if (unavailable(index.error, dir + "/" + relative + "/index.html")) return Asset::answered;
    }
    // A folder is never listed.
    answer_text(ctx, 404, "404 page not found\n");
    return Asset::answered;
}

ByteRange byte_range(std::string_view header, std::uint64_t size) {
    ByteRange whole;
    constexpr std::string_view unit = "bytes=";
    if (header.size() < unit.size() || lower(header.substr(0, unit.size())) != unit) return whole;
    std::string_view wanted = header.substr(unit.size());
    while (!wanted.empty() && (wanted.front() == ' ' || wanted.front() == '\t')) wanted.remove_prefix(1);
    while (!wanted.empty() && (wanted.back() == ' ' || wanted.back() == '\t')) wanted.remove_suffix(1);
    const std::size_t dash = wanted.find('-');
    if (dash == std::string_view::npos || wanted.find(',') != std::string_view::npos) return whole;
    const std::string_view first_text = wanted.substr(0, dash);
    const std::string_view last_text = wanted.substr(dash + 1);
    ByteRange r;
    r.kind = ByteRange::part;
    if (first_text.empty()) {
        // The last n bytes.
        const auto n = parse_number(last_text);
        if (!n) return whole;
        if (*n == 0 || size == 0) return {ByteRange::unsatisfiable};
        r.length = std::min(*n, size);
        r.first = size - r.length;
        return r;
    }
    const auto first = parse_number(first_text);
    if (!first) return whole;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        const auto given = parse_number(last_text);
        if (!given || *given < *first) return whole;
        last = std::min(*given, last);
    }
    if (*first >= size) return {ByteRange::unsatisfiable};
    r.first = *first;
    r.length = last - *first + 1;
    return r;
}

std::string clean_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        std::string_view part = path.substr(pos, next - pos);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

std::string content_type_of(std::string_view name, std::string_view head) {
    const std::string_view type = type_by_extension(name);
    return type.empty() ? sniff_content_type(head) : std::string(type);
}

std::string sniff_content_type(std::string_view head) {
    if (head.size() > 512) head = head.substr(0, 512);
    // Markup signatures may follow leading white space and end in a blank or '>'.
    std::string_view trimmed = head;
    while (!trimmed.empty() && (trimmed[0] == ' ' || trimmed[0] == '\t' || trimmed[0] == '\n' ||
                                trimmed[0] == '\r' || trimmed[0] == '\f')) {
        trimmed.remove_prefix(1);
    }
    static const std::array<std::string_view, 17> html_tags = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
    for (auto tag : html_tags) {
        if (starts_with_ci(trimmed, tag) && trimmed.size() > tag.size() &&
            (trimmed[tag.size()] == ' ' || trimmed[tag.size()] == '>')) {
            return "text/html; charset=utf-8";
        }
    }
    if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

    struct Signature {
        std::string_view magic;
        std::string_view type;
    };
    static const std::array<Signature, 15> signatures = {{
        {"%PDF-", "application/pdf"},
        {"%!PS-Adobe-", "application/postscript"},
        {"\xFE\xFF", "text/plain; charset=utf-16be"},
        {"\xFF\xFE", "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\x89PNG\r\n\x1A\n", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"BM", "image/bmp"},
        {std::string_view("\0\0\1\0", 4), "image/x-icon"},
        {"\x1F\x8B\x08", "application/x-gzip"},
        {"PK\x03\x04", "application/zip"},
        {std::string_view("\0asm", 4), "application/wasm"},
        {"wOFF", "font/woff"},
    }};
    for (const auto& s : signatures) {
        if (head.starts_with(s.magic)) return std::string(s.type);
    }
    if (head.starts_with("wOF2")) return "font/woff2";
    if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP") return "image/webp";

    for (unsigned char c : head) {
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
            return "application/octet-stream";
        }
    }
    return std::string(kTextPlain);
}

}  // namespace velmorad::router
