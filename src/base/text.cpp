// UTF-8 checks, lossy conversion and quoting of byte strings.
#include "base/text.hpp"

#include <fmt/format.h>

namespace wicketry::text {
namespace {

// Exactly one of `length` and `invalid` is non-zero, so callers test `length == 0` for failure.
// `code_point` cannot serve for that, since a valid zero byte decodes to 0 with length 1.
struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;   // bytes consumed when valid
    std::size_t invalid = 0;  // length of the maximal invalid prefix when not valid
    bool truncated = false;   // the input ended inside an otherwise valid prefix
};

// Decodes one UTF-8 sequence at the start of `s` (RFC 3629: no overlongs, no
// surrogates, nothing above U+10FFFF).
Decoded decode_one(std::string_view s) {
    // Needs a non-empty `s`; the callers' loops stop before the end of their input.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1, 0, false};
    std::size_t need = 0;
    char32_t cp = 0;
    // The range allowed for the next byte. Only the second byte of a sequence is ever held to a
    // narrower one.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // E0 80 to E0 9F would be overlong, and ED A0 to ED BF below would be surrogates.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        // F4 90 would already be U+110000, past the last code point.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or F5 and up: none can start a sequence, so one byte
        // is skipped.
        return {0, 0, 1, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) return {0, 0, i, true};
        const auto b = static_cast<unsigned char>(s[i]);
        // The offending byte is not counted, as it may start a sequence itself: in E2 41 only E2
        // is invalid, and 41 is read next as "A".
        if (b < lo || b > hi) return {0, 0, i, false};
        lo = 0x80;
        hi = 0xBF;
        // Each further byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, 0, false};
}

bool printable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
    return true;
}

}  // namespace

std::optional<Utf8DecodeError> check_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Decoded d = decode_one(bytes.substr(i));
        if (d.length == 0) {
            if (d.truncated) return Utf8DecodeError{i, std::nullopt};
            return Utf8DecodeError{i, d.invalid};
        }
        i += d.length;
    }
    return std::nullopt;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Decoded d = decode_one(bytes.substr(i));
        if (d.length == 0) {
            // One replacement stands for the whole invalid prefix, so a cut-off E2 82 at the end
            // gives one, not two.
            out += "\xEF\xBF\xBD";
            i += d.invalid;
        } else {
            out.append(bytes.substr(i, d.length));
            i += d.length;
        }
    }
    return out;
}

std::string quoted(std::string_view bytes) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Decoded d = decode_one(bytes.substr(i));
        if (d.length == 0) {
            for (std::size_t k = 0; k < d.invalid; ++k)
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[i + k]));
            i += d.invalid;
            continue;
        }
        switch (d.code_point) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (printable(d.code_point))
                    out.append(bytes.substr(i, d.length));
                else
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.code_point));
        }
        i += d.length;
    }
    out += '"';
    return out;
}

}  // namespace wicketry::text
