/*
 * Encodes bytes to padded Base64 and decodes it back, with one alphabet string for encoding and a
 * 256-entry reverse table built from it at compile time. The decoder walks the text with a single
 * cursor and reads four-character groups, skipping line breaks. It stops at the first group that
 * ends in padding. Any character after that padding other than a line break fails with its own
 * offset.
 */
#include "keldrant/base64.hpp"

#include <array>
#include <cstdint>

namespace keldrant {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;

// Every byte outside the alphabet maps to invalid, so '=', line breaks and stray bytes fall to the
// checks after the lookup.
constexpr std::array<std::uint8_t, 256> decodeTable() {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto table = decodeTable();

bool isBreak(char c) { return c == '\n' || c == '\r'; }

std::string illegalAt(std::size_t offset) {
    return "illegal base64 data at input byte " + std::to_string(offset);
}

}  // namespace

std::string base64Encode(std::span<const unsigned char> bytes) {
    std::string out;
    // Four characters for each started group of three bytes: 5 bytes give (5+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 0x3F];
        out += alphabet[(v >> 12) & 0x3F];
        out += alphabet[(v >> 6) & 0x3F];
        out += alphabet[v & 0x3F];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A tail of one byte yields two characters and "=="; a tail of two bytes yields three
        // characters and "=".
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out += alphabet[(v >> 18) & 0x3F];
        out += alphabet[(v >> 12) & 0x3F];
        out += rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

velmorad::Result<std::vector<unsigned char>> base64Decode(std::string_view text) {
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    std::size_t si = 0;
    auto skipBreaks = [&] {
        while (si < text.size() && isBreak(text[si])) ++si;
    };

    // One group of four characters per round; a group that ends in padding ends the text.
    while (si < text.size()) {
        std::array<std::uint8_t, 4> group{};
        std::size_t have = 0;        // characters of the group read so far
        std::size_t groupStart = 0;  // offset of the group's first character
        bool padded = false;
        while (have < 4) {
            if (si == text.size()) {
                // Text that ends on a group boundary, or with only line breaks after it, ends
                // cleanly; an empty text returns an empty vector.
                if (have == 0) return out;  // only line breaks were left
                // The group stops short without padding: point at where it began.
                return velmorad::fail(illegalAt(groupStart));
            }
            char c = text[si++];
            std::uint8_t v = table[static_cast<unsigned char>(c)];
            if (v != invalid) {
                if (have == 0) groupStart = si - 1;
                group[have++] = v;
                continue;
            }
            if (isBreak(c)) continue;
            if (c != '=') return velmorad::fail(illegalAt(si - 1));
            // Padding may only complete the third or fourth place.
            if (have < 2) return velmorad::fail(illegalAt(si - 1));
            // After two characters a second '=' must follow, with line breaks allowed between
            // them: "QQ=\n=" decodes to the single byte 'A'.
            if (have == 2) {
                skipBreaks();
                if (si == text.size()) return velmorad::fail(illegalAt(text.size()));
                if (text[si] != '=') return velmorad::fail(illegalAt(si - 1));
                ++si;
            }
            skipBreaks();
            if (si < text.size()) return velmorad::fail(illegalAt(si));
            padded = true;
            break;
        }

        std::uint32_t v = (std::uint32_t{group[0]} << 18) | (std::uint32_t{group[1]} << 12) |
                          (std::uint32_t{group[2]} << 6) | group[3];
        out.push_back(static_cast<unsigned char>(v >> 16));
        // Only padding can leave have below 4 here, giving one byte for two characters and two
        // bytes for three.
        if (have >= 3) out.push_back(static_cast<unsigned char>(v >> 8));
        if (have == 4) out.push_back(static_cast<unsigned char>(v));
        if (padded) break;
    }
    return out;
}

}  // namespace keldrant
