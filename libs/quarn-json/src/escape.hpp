#pragma once
// The escapes of JSON strings, decoded as UTF-8: the one decoder under the reader's string steps
// (the one pass's and the member-by-member reading's), so both give the same bytes and refuse
// the same escapes. Not installed.
#include "quarn_json/ascii.hpp"
#include "quarn_json/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_json::detail {

// An escape that does not read: the error's message and where it points.
struct EscapeFault {
    const char* message = nullptr; // none: the escape was read
    std::size_t at = 0;
};

// The escape whose letter is at `pos` (after its backslash), appended to `out` as UTF-8; `pos`
// goes past it, and up to the fault when it does not read.
inline EscapeFault append_escape(std::string_view text, std::size_t& pos, std::string& out) {
    const std::size_t n = text.size();
    if (pos >= n) return {"EOF while parsing a string", n};
    const char e = text[pos++];
    switch (e) {
    case '"':
        out.push_back('"');
        break;
    case '\\':
        out.push_back('\\');
        break;
    case '/':
        out.push_back('/');
        break;
    case 'b':
        out.push_back('\b');
        break;
    case 'f':
        out.push_back('\f');
        break;
    case 'n':
        out.push_back('\n');
        break;
    case 'r':
        out.push_back('\r');
        break;
    case 't':
        out.push_back('\t');
        break;
    case 'u': {
        EscapeFault fault;
        auto read4 = [&]() -> std::optional<std::uint32_t> {
            std::uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
                if (pos >= n) {
                    fault = {"EOF while parsing a string", n};
                    return std::nullopt;
                }
                const int h = ascii::hex_value(text[pos++]);
                if (h < 0) {
                    fault = {"invalid escape", pos};
                    return std::nullopt;
                }
                v = v * 16 + static_cast<std::uint32_t>(h);
            }
            return v;
        };
        auto cp = read4();
        if (!cp) return fault;
        std::uint32_t code = *cp;
        if (code >= 0xDC00 && code <= 0xDFFF) return {"lone leading surrogate in hex escape", pos};
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos + 1 >= n || text[pos] != '\\' || text[pos + 1] != 'u') {
                if (pos >= n) return {"EOF while parsing a string", n};
                return {"unexpected end of hex escape", pos};
            }
            pos += 2;
            auto low = read4();
            if (!low) return fault;
            if (*low < 0xDC00 || *low > 0xDFFF)
                return {"lone leading surrogate in hex escape", pos};
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        utf8::append(out, code);
        break;
    }
    default:
        return {"invalid escape", pos};
    }
    return {};
}

} // namespace quarn_json::detail
