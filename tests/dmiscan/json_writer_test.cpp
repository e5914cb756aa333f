// The direct JSON writer gives the bytes nlohmann's dump() gives for the
// same document: every byte value as Latin-1, escapes, numbers, nesting.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string>

#include "json_writer.h"
#include "report.h"

namespace dmiscan {
namespace {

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
        w.latin1(s);
        j[latin1_to_utf8(key)] = latin1_to_utf8(s);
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
}

}  // namespace
}  // namespace dmiscan
