#pragma once
// Checks on the service's log lines shared by the tests that read them.

#include <cctype>
#include <string_view>

namespace testing_support {

// True when line starts with "YYYY/MM/DD HH:MM:SS " followed by body (any body when body is null).
inline bool isLogLine(std::string_view line, const char* body = nullptr) {
    constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return body == nullptr || line.substr(shape.size()) == body;
}

}  // namespace testing_support
