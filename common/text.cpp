// Text helpers: cp1251 codec, case mapping, number texts, file-safe names.
#include "text.h"

#include <cstdio>
#include <limits>

namespace {

// Code points of cp1251 bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F. 0x98 has no character
// in the code page and is kept as U+0098 so that every byte survives a round trip.
constexpr char32_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

// Maps one cp1251 byte to its code point. ASCII passes through, and 0xC0..0xFF form the contiguous
// А..я block, so only 0x80..0xBF need the table; e.g. 0xC1 gives 0x0410 + 1 = U+0411.
char32_t cp1251ToCode(unsigned char b) {
    if (b < 0x80) return b;
    if (b >= 0xC0) return 0x0410 + (b - 0xC0);
    return kHigh[b - 0x80];
}

// Inverse of cp1251ToCode, returning -1 when the code point has no cp1251 byte; callers turn that
// into '?' or '_'. The table is searched linearly over its 64 entries.
int codeToCp1251(char32_t c) {
    if (c < 0x80) return static_cast<int>(c);
    if (c >= 0x0410 && c <= 0x044F) return static_cast<int>(0xC0 + (c - 0x0410));
    for (int i = 0; i < 64; ++i)
        if (kHigh[i] == c) return 0x80 + i;
    return -1;
}

// Encodes one code point as 1 to 4 UTF-8 bytes chosen by its range, without range or surrogate
// checks. For example, U+0410 is below 0x800, so it gives 0xC0|0x10 = 0xD0, then 0x80|0x10 = 0x90.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 sequence at text[i]; advances i. Returns false for an invalid sequence
// (i then advances by one byte).
bool nextCode(std::string_view text, size_t& i, char32_t& c) {
    // Precondition: i < text.size(), because text[i] is read unchecked; every caller loops while i
    // is below the size.
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        c = b0;
        ++i;
        return true;
    }
    // The lead byte fixes how many continuation bytes follow and the smallest code point that
    // length may carry. An overlong form such as 0xC0 0x80 for NUL then fails the min check below.
    int extra = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, c = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return false;
    }
    for (int k = 1; k <= extra; ++k) {
        // A sequence cut off at the end of the text fails here instead of reading past it.
        if (i + k >= text.size()) {
            ++i;
            return false;
        }
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        // Each continuation byte adds 6 bits; e.g. 0xD0 0x90 gives (0x10 << 6) | 0x10 = 0x410.
        c = (c << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and UTF-16 surrogates. Every failure advances
    // i by one byte only, so decoding resumes at the very next byte.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += extra + 1;
    return true;
}

// Applies map to each decoded code point and re-encodes the result. The bytes of an invalid
// sequence are copied unchanged, one byte per failure, so case mapping leaves cp1251 or broken
// input intact.
template <typename Map>
std::string mapCodes(std::string_view text, Map map) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        char32_t c;
        if (!nextCode(text, i, c)) {
            out.append(text.substr(start, i - start));
            continue;
        }
        appendUtf8(out, map(c));
    }
    return out;
}

bool isHexDigit(char ch, int& v) {
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else return false;
    return true;
}

}  // namespace

// Each byte that fails to decode yields exactly one '?', since nextCode moves on by a single byte.
// For example, a stray 0xFF becomes '?'.
std::string toCp1251(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        char32_t c;
        if (!nextCode(utf8, i, c)) {
            out += '?';
            continue;
        }
        const int b = codeToCp1251(c);
        out += b < 0 ? '?' : static_cast<char>(b);
    }
    return out;
}

// Every byte has a code point (0x98 included), so this never fails, and toCp1251 turns the result
// back into the same bytes.
std::string fromCp1251(std::string_view cp1251) {
    std::string out;
    out.reserve(cp1251.size() * 2);
    for (char ch : cp1251) appendUtf8(out, cp1251ToCode(static_cast<unsigned char>(ch)));
    return out;
}

// Counts an invalid byte as one character, like toCp1251 does with its '?'. The result therefore
// equals the size of toCp1251(utf8).
size_t cp1251Length(std::string_view utf8) {
    size_t n = 0, i = 0;
    char32_t c;
    while (i < utf8.size()) {
        nextCode(utf8, i, c);
        ++n;
    }
    return n;
}

// Stops on a sequence boundary, so a multi-byte character is never split. Invalid bytes count as
// one character each, as in cp1251Length.
std::string cutChars(std::string_view utf8, size_t maxChars) {
    size_t n = 0, i = 0;
    char32_t c;
    while (i < utf8.size() && n < maxChars) {
        nextCode(utf8, i, c);
        ++n;
    }
    return std::string(utf8.substr(0, i));
}

// Empty input counts as valid.
bool isValidUtf8(std::string_view bytes) {
    size_t i = 0;
    char32_t c;
    while (i < bytes.size())
        if (!nextCode(bytes, i, c)) return false;
    return true;
}

// Text of only ASCII bytes is valid UTF-8 and comes back unchanged, which is also what fromCp1251
// would give for it.
std::string utf8OrCp1251(std::string_view bytes) {
    return isValidUtf8(bytes) ? std::string(bytes) : fromCp1251(bytes);
}

// Only bytes below 0x20 and 0x7F are escaped; e.g. LF 0x0A becomes "\x0A". Bytes from 0x80 up pass
// through, so multi-byte UTF-8 characters stay whole.
std::string logSafe(std::string_view text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// Only spaces and tabs are trimmed; CR and LF stay.
std::string trimBlanks(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    return std::string(text.substr(b, e - b));
}

// Only A-Z and U+0410..U+042F shift, e.g. 'Д' U+0414 becomes U+0434. Ё (U+0401) and the other
// letters of the 0x80..0xBF table are left as they are, and invalid bytes are copied unchanged.
std::string lowerCase1251(std::string_view text) {
    return mapCodes(text, [](char32_t c) -> char32_t {
        if (c >= 'A' && c <= 'Z') return c + 32;
        if (c >= 0x0410 && c <= 0x042F) return c + 0x20;
        return c;
    });
}

// Mirror of lowerCase1251: a-z and U+0430..U+044F shift down by 32; everything else is unchanged.
std::string upperCase1251(std::string_view text) {
    return mapCodes(text, [](char32_t c) -> char32_t {
        if (c >= 'a' && c <= 'z') return c - 32;
        if (c >= 0x0430 && c <= 0x044F) return c - 0x20;
        return c;
    });
}

// The magnitude is negated in unsigned arithmetic, so the most negative int64 does not overflow.
// Worked example with -42: width -5 counts the sign, giving "-0042", while width 5 gives "  -42".
std::string decText(int64_t value, int width) {
    const bool negative = value < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    if (width < 0) {
        const size_t w = static_cast<size_t>(-width);
        const size_t have = digits.size() + (negative ? 1 : 0);
        if (have < w) digits.insert(0, w - have, '0');
        return negative ? "-" + digits : digits;
    }
    std::string s = negative ? "-" + digits : digits;
    if (width > 0 && s.size() < static_cast<size_t>(width)) s.insert(0, width - s.size(), ' ');
    return s;
}

// Zero padding is applied to the digits before the sign is added, so width does not count "-";
// e.g. -255 with width 4 gives "FF", then "00FF", then "-00FF".
std::string hexText(int64_t value, int width) {
    static const char kDigits[] = "0123456789ABCDEF";
    const bool negative = value < 0;
    uint64_t m = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string s;
    do {
        s.insert(s.begin(), kDigits[m & 15]);
        m >>= 4;
    } while (m);
    if (width > 0 && s.size() < static_cast<size_t>(width)) s.insert(0, width - s.size(), '0');
    return negative ? "-" + s : s;
}

// Leading blanks and tabs are skipped; "$" comes before any sign, so "$-1F" is -31.
int64_t parseNumber(std::string_view text, bool* ok) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool hex = false;
    if (i < text.size() && text[i] == '$') hex = true, ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i] == '-', ++i;
    uint64_t value = 0;
    size_t digits = 0;
    bool overflow = false;
    for (; i < text.size(); ++i, ++digits) {
        int v;
        if (hex) {
            if (!isHexDigit(text[i], v)) break;
            // Once overflow is set, the loop still runs to the end of the digits, but ok ends up
            // false.
            if (value > (std::numeric_limits<uint64_t>::max() >> 4)) overflow = true;
            value = value * 16 + v;
        } else {
            if (text[i] < '0' || text[i] > '9') break;
            v = text[i] - '0';
            if (value > (std::numeric_limits<uint64_t>::max() - v) / 10) overflow = true;
            value = value * 10 + v;
        }
    }
    // Decimal texts must end after the digits (trailing blanks allowed); hex stops at the first
    // non-hex character by design.
    bool good = digits > 0 && !overflow;
    if (good && !hex) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        good = i == text.size();
    }
    if (ok) *ok = good;
    // A hex text returns the value read even when ok is false. A hex text stops silently at the
    // first non-hex character, e.g. "$1FZ" gives 31 with ok true, while "$Z" gives 0 with ok
    // false.
    if (!good && !hex) return 0;
    const auto v = static_cast<int64_t>(value);
    return negative ? -v : v;
}

// No blanks are allowed anywhere in the text. Capping the running magnitude at 2147483648 lets
// "-2147483648" through and keeps v small. The range check after the sign then rejects
// "+2147483648".
bool parseInt32(std::string_view text, int32_t& value) {
    if (text.empty()) return false;
    size_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') negative = text[0] == '-', i = 1;
    if (i == text.size()) return false;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        if (v > 2147483648LL) return false;
    }
    if (negative) v = -v;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// Each invalid UTF-8 byte becomes one '_', and kept characters are copied as their original UTF-8
// bytes. The check >= 192 keeps only the А..я block of cp1251, so Ё (byte 0xA8) becomes '_'.
std::string safeFileName(std::string_view text) {
    static const std::string_view kAllowed = "!#$%&'()-@^_`{}~";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t c;
        const size_t start = i;
        if (!nextCode(text, i, c)) {
            out += '_';
            continue;
        }
        const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c < 0x80 && kAllowed.find(static_cast<char>(c)) != std::string_view::npos) ||
                          codeToCp1251(c) >= 192;
        if (keep) out.append(text.substr(start, i - start));
        else out += '_';
    }
    return out;
}

// Below 1024 (negative values included) the plain number is returned. Otherwise one decimal place
// is used, e.g. 1536 / 1024.0 gives "1.5Kб".
std::string sizeText(int64_t bytes) {
    char buf[64];
    if (bytes < 1024) return std::to_string(bytes);
    if (bytes < 1048576) {
        std::snprintf(buf, sizeof buf, "%.1fKб", bytes / 1024.0);
    } else {
        std::snprintf(buf, sizeof buf, "%.1fMб", bytes / 1048576.0);
    }
    return buf;
}

// Any kind other than the five listed letters falls back to yes/no.
std::string onOffText(char kind, bool flag) {
    switch (kind) {
        case 'y': return flag ? "y" : "n";
        case 'e': return flag ? "включено" : "выключено";
        case 'v': return flag ? "вкл" : "выкл";
        case 'd': return flag ? "да" : "нет";
        case 'u': return flag ? "успешно" : "неуспешно";
        default: return flag ? "yes" : "no";
    }
}
