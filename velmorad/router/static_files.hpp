#pragma once
// Serving files from disk: the single-file answer (index page, icon), the folder below /assets, the
// lexical clean-up that keeps a request inside its folder, and the content type of a file.

#include <string>
#include <string_view>

#include "velmorad/router/engine.hpp"

namespace velmorad::router {

// Answers with the file: 200 and its content; 404 "404 page not found\n" when it does not exist (or is
// a directory); 403 when it may not be read.
void serve_file(Context& ctx, const std::string& file);

// Answers with the file that `rest` names below `dir`; a directory answers its index.html or 404.
// Returns false, having answered nothing, when the name cannot be opened: the caller falls back.
bool serve_asset(Context& ctx, const std::string& dir, std::string_view rest);

// "/" + path with ".", ".." and repeated slashes resolved lexically; ".." never climbs above "/".
std::string clean_path(std::string_view path);

// From the name's extension, else from the first bytes of the content.
std::string content_type_of(std::string_view name, std::string_view head);
std::string sniff_content_type(std::string_view head);

}  // namespace velmorad::router
