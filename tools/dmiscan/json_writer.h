// A JSON writer straight into a string: the documents dmiscan prints per
// machine are written with it, so a fleet pays for the bytes it prints and
// nothing else (no tree of nodes per machine). Output is the compact form,
// as nlohmann::json::dump() writes it: no blanks, strings escaped the same
// way (\" \\ \b \f \n \r \t, other bytes below 0x20 as \u00xx), every other
// byte passed on, so callers give valid UTF-8 (firmware bytes go through
// latin1_to_utf8 first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dmiscan {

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
    // Raw bytes (firmware strings, file names) as Latin-1: each byte the
    // character U+0000..U+00FF of its value, so every byte sequence fits.
    void latin1(std::string_view bytes)
    {
        comma();
        string_body(bytes, true);
    }
    void value(bool b)
    {
        comma();
        out_ += b ? "true" : "false";
    }
    void value(uint64_t v);
    void value(int64_t v);
    void value(int v) { value(int64_t(v)); }
    void value(unsigned v) { value(uint64_t(v)); }
    void null()
    {
        comma();
        out_ += "null";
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
    void string_body(std::string_view s, bool latin1);

    std::string &out_;
    bool first_ = true;
    bool after_key_ = false;
};

// "name"_key: a JsonWriter::Key made when dmiscan is built.
consteval JsonWriter::Key operator""_key(const char *name, size_t n) { return JsonWriter::Key({name, n}); }

}  // namespace dmiscan
