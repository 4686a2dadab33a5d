#include "velmorad/router/static_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmorad::router {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

struct Opened {
    int fd = -1;
    int error = 0;  // errno of open/fstat when fd < 0
    bool directory = false;
    std::uint64_t size = 0;
};

Opened open_regular(const std::string& path) {
    Opened o;
    if (path.find('\0') != std::string::npos) {
        o.error = EINVAL;
        return o;
    }
    o.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (o.fd < 0) {
        o.error = errno;
        return o;
    }
    struct stat st {};
    if (::fstat(o.fd, &st) != 0) {
        o.error = errno;
        ::close(o.fd);
        o.fd = -1;
        return o;
    }
    o.directory = S_ISDIR(st.st_mode);
    o.size = static_cast<std::uint64_t>(st.st_size);
    return o;
}

// Hands the open descriptor to the reply, which streams it.
void answer_with(Context& ctx, Opened& o, std::string_view name) {
    std::array<char, 512> head{};
    ssize_t n = ::pread(o.fd, head.data(), head.size(), 0);
    if (n < 0) n = 0;
    boost::beast::file f;
    f.native_handle(o.fd);
    o.fd = -1;
    boost::beast::http::file_body::value_type body;
    boost::beast::error_code ec;
    body.reset(std::move(f), ec);
    if (ec) {
        ctx.Text(500, std::string(kTextPlain), "500 Internal Server Error\n");
        return;
    }
    Reply& r = ctx.reply();
    r.status = 200;
    r.content_type = content_type_of(name, std::string_view(head.data(), static_cast<std::size_t>(n)));
    r.body = std::move(body);
}

void answer_error(Context& ctx, int error) {
    if (error == EACCES || error == EPERM) {
        ctx.Text(403, std::string(kTextPlain), "403 Forbidden\n");
    } else {
        ctx.Text(404, std::string(kTextPlain), "404 page not found\n");
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool starts_with_ci(std::string_view data, std::string_view prefix) {
    if (data.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(prefix[i])) return false;
    }
    return true;
}

}  // namespace

void serve_file(Context& ctx, const std::string& file) {
    Opened o = open_regular(file);
    if (o.fd < 0) return answer_error(ctx, o.error);
    if (o.directory) {
        ::close(o.fd);
        return answer_error(ctx, ENOENT);
    }
    answer_with(ctx, o, file);
}

bool serve_asset(Context& ctx, const std::string& dir, std::string_view rest) {
    const std::string name = dir + clean_path(rest);
    Opened o = open_regular(name);
    if (o.fd < 0) return false;
    if (!o.directory) {
        answer_with(ctx, o, name);
        return true;
    }
    ::close(o.fd);
    const std::string index = name + (name.ends_with('/') ? "" : "/") + "index.html";
    Opened i = open_regular(index);
    if (i.fd >= 0 && !i.directory) {
        answer_with(ctx, i, index);
        return true;
    }
    if (i.fd >= 0) ::close(i.fd);
    // A folder is never listed.
    ctx.Text(404, std::string(kTextPlain), "404 page not found\n");
    return true;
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
    if (dot != std::string_view::npos) {
        const std::string ext = lower(base.substr(dot));
        for (const auto& [e, type] : by_extension) {
            if (e == ext) return std::string(type);
        }
    }
    return sniff_content_type(head);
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
