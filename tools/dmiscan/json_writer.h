// The JSON writer: every record dmiscan prints is written with it, once,
// straight into a string, so a fleet pays for the bytes it prints and
// nothing else (no tree of nodes, no record read back). Output is the
// compact form: no blanks, strings escaped as \" \\ \b \f \n \r \t and other
// bytes below 0x20 as \u00xx, every other byte passed on; pretty_json
// re-indents it for --pretty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dmiscan {

bool is_utf8(std::string_view bytes);

class JsonWriter {
public:
    // A key known when dmiscan is built: checked then (a constant expression
    // throws no exception, so a key that needs an escape or is too long fails
    // to compile) and kept as `,"name":`, written in one append.
    class Key {
    public:
        constexpr explicit Key(std::string_view name) : size_(uint8_t(name.size() + 4))
        {
            if (name.size() > sizeof text_ - 4)
                throw "a JSON key longer than a Key holds";
            text_[0] = ',';
            text_[1] = '"';
            for (size_t i = 0; i < name.size(); ++i) {
                const auto c = static_cast<unsigned char>(name[i]);
                if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
                    throw "a JSON key that needs an escape";
                text_[i + 2] = name[i];
            }
            text_[name.size() + 2] = '"';
            text_[name.size() + 3] = ':';
        }
        // With the separator or, first in its object, without it.
        std::string_view text(bool separator) const { return {text_ + !separator, size_t(size_ - !separator)}; }

    private:
        char text_[36]{};
        uint8_t size_ = 0;
    };

    explicit JsonWriter(std::string &out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // The next value's key, inside an object.
    void key(std::string_view k)
    {
        comma();
        string_body(k, false);
        out_ += ':';
        after_key_ = true;
    }
    void key(const Key &k)
    {
        out_.append(k.text(!after_key_ && !first_));  // the separator as comma() decides it
        first_ = false;
        after_key_ = true;
    }
    void value(std::string_view s)
    {
        comma();
        string_body(s, false);
    }
    void value(const char *s) { value(std::string_view(s)); }
    // Bytes: firmware strings, file names, log lines, text a person gave.
    // A valid UTF-8 character is that character; every other byte (and each
    // byte of a character U+F780..U+F7FF) is the character U+F700 plus the
    // byte, so the output is always valid UTF-8 and a reader gets the bytes
    // back: each character as its UTF-8, but U+F780..U+F7FF as one byte each.
    void bytes(std::string_view bytes)
    {
        comma();
        string_body(bytes, true);
    }
    // The bytes of several pieces one after the other, as one string: as
    // bytes() of their concatenation when no character spans two pieces
    // (each piece is whole UTF-8, or a boundary falls only next to ASCII).
    void bytes(const std::string_view *pieces, size_t count);
    // Text a person gave (a --match ident or path) or a message carrying it: as bytes().
    void text(std::string_view s) { bytes(s); }
    void value(bool b)
    {
        comma();
        out_ += b ? "true" : "false";
    }
    void value(uint64_t v);
    void value(int64_t v);
    void value(int v) { value(int64_t(v)); }
    void value(unsigned v) { value(uint64_t(v)); }
    // A member of the object open here: its key, then its value.
    template <class T>
    void member(const Key &k, const T &v)
    {
        key(k);
        value(v);
    }
    void null()
    {
        comma();
        out_ += "null";
    }
    // The members of an object that a writer wrote before ("{...}"), added
    // to the object open here: a part many records share, written once.
    void members(std::string_view object)
    {
        if (object.size() <= 2)
            return;
        if (!first_)
            out_ += ',';
        out_.append(object.substr(1, object.size() - 2));
        first_ = false;
    }

private:
    void open(char c)
    {
        comma();
        out_ += c;
        first_ = true;
    }
    void close(char c)
    {
        out_ += c;
        first_ = false;
    }
    // A separator before every value but the first of its container and one after a key.
    void comma()
    {
        if (after_key_)
            after_key_ = false;
        else if (!first_)
            out_ += ',';
        first_ = false;
    }
    void string_body(std::string_view s, bool raw);
    // The escaped bytes of s without the quotes.
    void string_chars(std::string_view s, bool raw);

    std::string &out_;
    bool first_ = true;
    bool after_key_ = false;
};

// A document the writer wrote, indented for a person: each member and
// element on a line of its own, two blanks a level, ": " after a key, and
// empty containers as {} and []. Fed in pieces as they are written (a
// piece may end anywhere, inside a string too).
class JsonIndenter {
public:
    void feed(std::string_view piece, std::string &out);

private:
    void newline(std::string &out);
    size_t depth_ = 0;
    bool in_string_ = false, escaped_ = false;
    char opened_ = 0;  // a '{' or '[' whose line break waits for the next byte: "{}" and "[]" stay whole
};
// A whole document at once.
std::string pretty_json(std::string_view compact);

// "name"_key: a JsonWriter::Key made when dmiscan is built.
consteval JsonWriter::Key operator""_key(const char *name, size_t n) { return JsonWriter::Key({name, n}); }

}  // namespace dmiscan
