// The direct JSON writer gives the bytes nlohmann's dump() gives for the
// same document: every byte value as the bytes rule writes it, escapes, numbers, nesting,
// and every byte value at every position of a word-at-a-time string scan.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json_writer.h"
#include "report.h"

namespace dmiscan {
namespace {

// Bytes as the writer's rule gives them, written here the slow way: the
// longest prefix of the rest that the library reads as one UTF-8 character
// (2 to 4 bytes, not U+F780..U+F7FF) is kept, any other byte from 0x80 on is
// U+F700 plus the byte.
std::string as_record_text(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t kept = 0;
        for (size_t n = 2; b >= 0x80 && n <= 4 && i + n <= s.size() && !kept; ++n) {
            const auto u = nlohmann::json::parse("\"" + s.substr(i, n) + "\"", nullptr, false);
            if (!u.is_discarded() && u.get<std::string>() == s.substr(i, n)) {
                const std::string t = s.substr(i, n);
                const bool byte_char = n == 3 && static_cast<unsigned char>(t[0]) == 0xEF &&
                                       (static_cast<unsigned char>(t[1]) == 0x9E || static_cast<unsigned char>(t[1]) == 0x9F);
                if (!byte_char)
                    kept = n;
            }
        }
        if (b < 0x80) {
            out += char(b);
            i++;
        } else if (kept) {
            out += s.substr(i, kept);
            i += kept;
        } else {
            const uint32_t cp = 0xF700 + b;
            out += char(0xE0 | cp >> 12);
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
            i++;
        }
    }
    return out;
}

// The bytes back from a record's text: each character as its UTF-8, U+F780..U+F7FF as one byte.
std::string record_bytes(const std::string &t)
{
    std::string out;
    for (size_t i = 0; i < t.size();) {
        const auto b = static_cast<unsigned char>(t[i]);
        const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (n == 3 && b == 0xEF && (static_cast<unsigned char>(t[i + 1]) & 0xFE) == 0x9E)
            out += char(0x80 | (static_cast<unsigned char>(t[i + 1]) & 1) << 6 | (static_cast<unsigned char>(t[i + 2]) & 0x3F));
        else
            out += t.substr(i, n);
        i += n;
    }
    return out;
}

TEST(JsonWriter, FirmwareBytesAreUtf8TextOrTheirByteCharacters)
{
    // Every byte and every pair of bytes, valid UTF-8 of each length, the byte characters themselves.
    std::vector<std::string> cases = {"Soci\xc3\xa9t\xc3\xa9", "\xe2\x82\xac 5", "\xf0\x9f\x98\x80", "Caf\xe9",
                                      "\xef\x9e\x80\xef\x9f\xbf", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                      "\xe2\x82", "\xc3"};
    for (int a = 0x80; a < 256; ++a)
        for (int b = 0; b < 256; b += 7)
            cases.push_back(std::string{char(a), char(b)});
    for (const std::string &s : cases) {
        std::string out;
        JsonWriter w(out);
        w.bytes(s);
        const auto parsed = nlohmann::json::parse(out);  // valid UTF-8 JSON, or this throws
        EXPECT_EQ(record_bytes(parsed.get<std::string>()), s) << out;
        EXPECT_EQ(parsed.get<std::string>(), as_record_text(s)) << out;
    }
    // Valid UTF-8 is the text itself.
    std::string out;
    JsonWriter w(out);
    w.bytes("Soci\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(out, "\"Soci\xc3\xa9t\xc3\xa9\"");
}

TEST(JsonWriter, WritesWhatTheLibraryWritesForTheSameDocument)
{
    std::string every_byte;
    for (int b = 1; b < 256; ++b)
        every_byte += char(b);
    const std::string cases[] = {"", "plain", "\"quoted\" \\ slash", "tab\tnl\ncr\rbs\bff\f", std::string("\x01\x1f\x7f", 3),
                                 every_byte, "trailing blanks   "};
    std::string out;
    JsonWriter w(out);
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    w.begin_object();
    int k = 0;
    for (const std::string &s : cases) {
        const std::string key = "k" + std::to_string(k++) + s.substr(0, 3);
        w.key(latin1_to_utf8(key));
        w.bytes(s);
        j[latin1_to_utf8(key)] = as_record_text(s);
    }
    w.key("numbers");
    w.begin_array();
    w.value(0);
    w.value(-1);
    w.value(std::numeric_limits<uint64_t>::max());
    w.value(std::numeric_limits<int64_t>::min());
    w.end_array();
    j["numbers"] = {0, -1, std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min()};
    w.key("nested");
    w.begin_array();
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.null();
    w.value(true);
    w.value(false);
    w.value("utf-8 as it is: \xc3\xa9");
    w.end_array();
    j["nested"] = {nlohmann::ordered_json::object(), nlohmann::ordered_json::array(), nullptr, true, false,
                   "utf-8 as it is: \xc3\xa9"};
    w.end_object();
    EXPECT_EQ(out, j.dump());
    EXPECT_EQ(nlohmann::ordered_json::parse(out), j);

    // --pretty re-indents what the writer wrote as the library indents it,
    // also when the text comes in two pieces split anywhere (inside a
    // string, an escape, between a bracket and its partner).
    EXPECT_EQ(pretty_json(out), j.dump(2));
    for (size_t cut = 0; cut <= out.size(); ++cut) {
        std::string indented;
        JsonIndenter in;
        in.feed(std::string_view(out).substr(0, cut), indented);
        in.feed(std::string_view(out).substr(cut), indented);
        ASSERT_EQ(indented, j.dump(2)) << "cut at " << cut;
    }
}

// Text a person gave: UTF-8 passes as it is, other bytes as U+F700 plus the byte;
// members() splices an object written before into the one open.
TEST(JsonWriter, TextAndSharedMembers)
{
    const struct {
        std::string given, want;
    } cases[] = {
        {"plain", "\"plain\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},      // UTF-8 as it is
        {"caf\xe9", "\"caf\xef\x9f\xa9\""},       // a byte that is no UTF-8: U+F7E9
        {"\xc3\x28", "\"\xef\x9f\x83(\""},        // a broken sequence: its byte, never invalid output
        {"\xed\xa0\x80", "\"\xef\x9f\xad\xef\x9e\xa0\xef\x9e\x80\""},  // a surrogate is no UTF-8
    };
    for (const auto &c : cases) {
        std::string out;
        JsonWriter(out).text(c.given);
        EXPECT_EQ(out, c.want) << c.given;
    }

    std::string ref, out;
    JsonWriter r(ref);
    r.begin_object();
    r.key("table");
    r.value("t");
    r.key("row");
    r.value(1);
    r.end_object();
    JsonWriter w(out);
    w.begin_array();
    w.begin_object();
    w.members(ref);
    w.key("matched");
    w.value(true);
    w.end_object();
    w.begin_object();
    w.key("first");
    w.null();
    w.members(ref);
    w.members("{}");
    w.end_object();
    w.end_array();
    EXPECT_EQ(out, R"([{"table":"t","row":1,"matched":true},{"first":null,"table":"t","row":1}])");
}

// One string written from pieces (a machine key's prefix and the firmware's
// text) is the string of their concatenation, whatever the pieces hold:
// escapes, UTF-8, bytes that are none, the byte characters' own range.
TEST(JsonWriter, PiecesAreTheStringOfTheirConcatenation)
{
    const std::vector<std::vector<std::string_view>> cases = {
        {},
        {"uuid:", "4c4c4544-0046-3610-8036-b4c04f4d3132"},
        {"serial:", "\"quoted\"\\ and\ttab", " product:", ""},
        {"serial:", "caf\xc3\xa9 caf\xe9 \xef\x9f\xa9", " product:", "\x01\x1f\x7f\xff"},
        {"source:", "dir/\xed\xa0\x80.bin"},
        {"", "", "a", ""},
    };
    for (const auto &pieces : cases) {
        std::string whole;
        for (std::string_view p : pieces)
            whole += p;
        std::string want, got;
        JsonWriter(want).bytes(whole);
        JsonWriter(got).bytes(pieces.data(), pieces.size());
        EXPECT_EQ(got, want) << whole;
    }
    // After a key, in an array: the separators as for any value.
    std::string got;
    JsonWriter w(got);
    const std::string_view two[] = {"a", "b"};
    w.begin_array();
    w.bytes(two, 2);
    w.bytes(two, 2);
    w.end_array();
    EXPECT_EQ(got, R"(["ab","ab"])");
}

// The string writer skips sixteen plain bytes at a time (eight in a string
// shorter than sixteen): each byte value, at each position of strings up to
// forty bytes long (the last sixteen of a longer one taken again), and UTF-8
// sequences that straddle a word boundary come out as the library writes them.
TEST(JsonWriter, EveryByteAtEveryPositionOfTheWordScan)
{
    auto written = [](auto &&write) {
        std::string out;
        JsonWriter w(out);
        write(w);
        return out;
    };
    for (int b = 0; b < 256; ++b) {
        for (size_t len = 1; len <= 40; ++len) {
            for (size_t at = 0; at < len; ++at) {
                std::string s(len, 'a');
                s[at] = char(b);
                if (at + 2 < len)
                    s[len - 1] = '"';  // a second escape after the first
                const std::string want = nlohmann::ordered_json(as_record_text(s)).dump();
                ASSERT_EQ(written([&](JsonWriter &w) { w.bytes(s); }), want) << "byte " << b << " at " << at << " of " << len;
                if (b < 0x80)
                    ASSERT_EQ(written([&](JsonWriter &w) { w.value(s); }), want) << "byte " << b << " at " << at;
            }
        }
    }
    const std::string sequences[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    for (const std::string &seq : sequences) {
        for (size_t at = 0; at <= 33; ++at) {
            const std::string s = std::string(at, 'x') + seq + std::string(9, 'y');
            ASSERT_EQ(written([&](JsonWriter &w) { w.value(s); }), nlohmann::ordered_json(s).dump()) << at;
            ASSERT_EQ(written([&](JsonWriter &w) { w.key(s); }), nlohmann::ordered_json(s).dump() + ":") << at;
        }
    }
}

}  // namespace
}  // namespace dmiscan
