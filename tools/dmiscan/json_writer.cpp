#include "json_writer.h"

#include <charconv>

namespace dmiscan {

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

void JsonWriter::string_body(std::string_view s, bool latin1)
{
    static const char kHex[] = "0123456789abcdef";
    out_ += '"';
    size_t run = 0;  // bytes of s[run, i) need no escape: appended in one go
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && (c < 0x80 || !latin1))
            continue;
        out_.append(s.data() + run, i - run);
        run = i + 1;
        if (c >= 0x80) {
            out_ += char(0xC0 | c >> 6);
            out_ += char(0x80 | (c & 0x3F));
            continue;
        }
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
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
}

}  // namespace dmiscan
