#include "json_writer.h"

#include <emmintrin.h>

#include <charconv>
#include <cstring>

#include "fw/text.h"

namespace dmiscan {

namespace {

// Bytes that are no UTF-8 text are the characters U+F780..U+F7FF: U+F700 plus the byte.
constexpr uint32_t kByteChars = 0xF700;

// Whether byte c goes into a JSON string as it is: not a control byte, a
// double quote or a backslash, and for raw bytes below 0x80 (from 0x80 on,
// string_body looks at the whole character).
bool plain_byte(unsigned char c, bool raw) { return c >= 0x20 && c != '"' && c != '\\' && (c < 0x80 || !raw); }

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when some byte of w is below n (0 < n <= 0x80). Exact as a yes or
// no; which bit is set says nothing reliable about which byte.
constexpr uint64_t has_below(uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHighs; }
constexpr uint64_t has_byte(uint64_t w, uint8_t b) { return has_below(w ^ (kOnes * b), 1); }

// Whether some byte of w needs more than a copy (plain_byte false).
constexpr uint64_t word_needs_escape(uint64_t w, bool raw)
{
    return has_below(w, 0x20) | has_byte(w, '"') | has_byte(w, '\\') | (raw ? w & kHighs : 0);
}

// A word of eight plain bytes is told from one holding any other byte.
static_assert(!word_needs_escape(0x7e7e414243445a20ULL, true));
static_assert(word_needs_escape(0x7e7e414243445a1fULL, false));
static_assert(word_needs_escape(0x2241414141414141ULL, false));
static_assert(word_needs_escape(0x414141415c414141ULL, false));
static_assert(word_needs_escape(0x4141414141414180ULL, true) && !word_needs_escape(0x4141414141414180ULL, false));
static_assert(word_needs_escape(0x0041414141414141ULL, false));

uint64_t load8(const char *s)
{
    uint64_t w;
    std::memcpy(&w, s, 8);
    return w;
}

// The n bytes at s (0 < n < 8) in one word, each at least once, the rest of
// the word plain filler: two overlapping loads instead of a byte loop.
uint64_t load_short(const char *s, size_t n)
{
    constexpr uint64_t kFiller = kOnes * 'a';
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        return a | uint64_t(b) << 32;
    }
    if (n >= 2) {
        uint16_t a, b;
        std::memcpy(&a, s, 2);
        std::memcpy(&b, s + n - 2, 2);
        return (kFiller & ~0xFFFFFFFFULL) | a | uint64_t(b) << 16;
    }
    return (kFiller & ~0xFFULL) | static_cast<unsigned char>(s[0]);
}

// The bytes of the 16 at p that need more than a copy (plain_byte false),
// one bit each: a signed compare below 0x20 takes the bytes from 0x80 on as
// well, which raw bytes need looked at and text does not.
unsigned needs_escape16(const char *p, bool raw)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    const __m128i control = raw ? _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))
                                : _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    return unsigned(_mm_movemask_epi8(_mm_or_si128(special, control)));
}

// The length of the leading run of s that needs no escape (the fast path of
// string_body). From 16 bytes on, sixteen at a time, the last ones as the
// final sixteen (the bytes before them are known plain, so the first bit set
// is past them); a shorter string eight bytes at a time, the last few as one
// word too, and from the first word that is not plain byte by byte up to the
// first byte that is not (the byte test is the one rule).
size_t plain_run(const char *s, size_t n, bool raw)
{
    size_t i = 0;
    if (n >= 16) {
        for (; i + 16 <= n; i += 16)
            if (const unsigned b = needs_escape16(s + i, raw))
                return i + size_t(__builtin_ctz(b));
        if (i < n)
            if (const unsigned b = needs_escape16(s + n - 16, raw))
                return n - 16 + size_t(__builtin_ctz(b));
        return n;
    }
    for (; i + 8 <= n; i += 8)
        if (word_needs_escape(load8(s + i), raw))
            goto bytes;
    if (i == n || !word_needs_escape(n >= 8 ? load8(s + n - 8) : load_short(s + i, n - i), raw))
        return n;
bytes:
    while (i < n && plain_byte(static_cast<unsigned char>(s[i]), raw))
        ++i;
    return i;
}

// Whether the n-byte character at s[i] is one of U+F780..U+F7FF, the characters that stand for bytes.
bool bytes_range(std::string_view s, size_t i, size_t n)
{
    return n == 3 && static_cast<unsigned char>(s[i]) == 0xEF && (static_cast<unsigned char>(s[i + 1]) & 0xFE) == 0x9E;
}

}  // namespace

bool is_utf8(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (b < 0x80) {
            i++;
            continue;
        }
        if ((b & 0xE0) == 0xC0)
            n = 1, cp = b & 0x1F;
        else if ((b & 0xF0) == 0xE0)
            n = 2, cp = b & 0x0F;
        else if ((b & 0xF8) == 0xF0)
            n = 3, cp = b & 0x07;
        else
            return false;
        if (n >= s.size() - i)
            return false;
        for (size_t k = 1; k <= n; k++) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

void JsonIndenter::newline(std::string &out)
{
    out += '\n';
    out.append(2 * depth_, ' ');
}

void JsonIndenter::feed(std::string_view in, std::string &out)
{
    for (const char c : in) {
        if (in_string_) {
            // A string as it was written, escapes and all.
            out += c;
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                in_string_ = false;
            continue;
        }
        if (opened_) {
            const char open = opened_;
            opened_ = 0;
            out += open;
            if (c == (open == '{' ? '}' : ']')) {
                out += c;
                continue;
            }
            depth_++;
            newline(out);
        }
        switch (c) {
        case '"':
            in_string_ = true;
            out += c;
            break;
        case '{':
        case '[':
            opened_ = c;
            break;
        case '}':
        case ']':
            depth_--;
            newline(out);
            out += c;
            break;
        case ',':
            out += ',';
            newline(out);
            break;
        case ':':
            out += ": ";
            break;
        default:
            out += c;
        }
    }
}

std::string pretty_json(std::string_view compact)
{
    std::string out;
    out.reserve(compact.size() * 2);
    JsonIndenter().feed(compact, out);
    return out;
}

void JsonWriter::value(uint64_t v)
{
    comma();
    char buf[24];
    out_.append(buf, size_t(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void JsonWriter::value(int64_t v)
{
    comma();
    char buf[24];
    out_.append(buf, size_t(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void JsonWriter::string_body(std::string_view s, bool raw)
{
    if (plain_run(s.data(), s.size(), raw) == s.size()) {
        // Nothing to escape, as in most strings: the quotes and the bytes in
        // one growth of the output instead of three appends.
        const size_t at = out_.size();
        out_.resize(at + s.size() + 2);
        char *p = out_.data() + at;
        p[0] = '"';
        std::memcpy(p + 1, s.data(), s.size());
        p[s.size() + 1] = '"';
        return;
    }
    out_ += '"';
    string_chars(s, raw);  // the plain run again: rare enough
    out_ += '"';
}

void JsonWriter::bytes(const std::string_view *pieces, size_t count)
{
    comma();
    out_ += '"';
    for (size_t i = 0; i < count; i++)
        string_chars(pieces[i], true);
    out_ += '"';
}

void JsonWriter::string_chars(std::string_view s, bool raw)
{
    static const char kHex[] = "0123456789abcdef";
    size_t run = plain_run(s.data(), s.size(), raw);
    size_t i = 0;
    for (;;) {
        out_.append(s.data() + i, run);
        i += run;
        if (i == s.size())
            break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // A whole UTF-8 character is copied; any other byte is U+F700 plus
            // the byte (U+F780..U+F7FF), a character kept for exactly this, so
            // a reader gets the bytes back (a character of that range in the
            // bytes themselves is written byte by byte the same way).
            const size_t n = fw::utf8_char(s, i);
            if (n && !bytes_range(s, i, n)) {
                out_.append(s.data() + i, n);
                i += n;
            } else {
                const uint32_t cp = kByteChars + c;
                out_ += char(0xE0 | cp >> 12);
                out_ += char(0x80 | (cp >> 6 & 0x3F));
                out_ += char(0x80 | (cp & 0x3F));
                i++;
            }
        } else {
            i++;
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                out_ += "\\u00";
                out_ += kHex[c >> 4];
                out_ += kHex[c & 0xF];
            }
        }
        run = plain_run(s.data() + i, s.size() - i, raw);
    }
}

}  // namespace dmiscan
