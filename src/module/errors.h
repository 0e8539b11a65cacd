// Message helpers shared by every part of the module. Errors are standard
// exceptions carrying the module's texts; the binding layer translates them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ulmora {

// A caller's byte shown inside a message: printable ASCII as itself, any other
// byte as \xNN. Messages become Python str through UTF-8 decoding and C-string
// handling, so a raw NUL or a lone byte >= 0x80 would truncate the text or turn
// the ValueError into a UnicodeDecodeError.
inline void append_escaped_byte(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    if (c >= 0x20 && c <= 0x7e) {
        out.push_back(static_cast<char>(c));
    } else {
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
}

inline std::string escaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) append_escaped_byte(out, static_cast<unsigned char>(c));
    return out;
}

// `"` + escaped(s) + `"`: how every message names a symbol string.
inline std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (char c : s) append_escaped_byte(out, static_cast<unsigned char>(c));
    out.push_back('"');
    return out;
}

}  // namespace ulmora
