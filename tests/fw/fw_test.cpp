// The record layouts, byte order and builders of host/fw against real
// firmware: the corpus's dumps read through the layout give what the
// corpus records, and dmidecode decodes the built sample machine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "fw/firmware.h"
#include "fw/le.h"
#include "fw/machine.h"
#include "fw/smbios.h"
#include "fw/text.h"

namespace {

namespace fs = std::filesystem;
using fw::Bytes;

// --- Records built with their checksums -------------------------------------

struct RecordCase {
    const char *name;
    Bytes bytes;
    std::string_view anchor;
    size_t checksum_len;                                   // bytes the outer checksum covers
    std::vector<std::pair<size_t, uint64_t>> u16s, u32s, u64s;  // fields read back: (offset, value)
};

// Builds one entry point of each kind, plus two variants with a changed length field, and lists
// beside each the values that must be read back. The values use differing bytes, such as
// 0x89ABCDEF, so a swapped byte order can't pass unnoticed.
std::vector<RecordCase> record_cases()
{
    using namespace fw;
    // The table is 0x1234 zero bytes; only its length matters here, since the cases expect that
    // number back in the size field.
    DmiEp d = dmi_for(Bytes(0x1234), 77, 0x89ABCDEF, 0x31);
    SmbiosEp s;
    s.dmi = d;
    s.max_size = 0x4321;
    SmbiosEp s40 = s;
    // With the length field changed to 40, the checksum has to hold over 40 bytes; the 32-byte
    // SMBIOS3 variant below tests the same rule.
    s40.length = 40;
    Smbios3Ep v3 = smbios3_for(Bytes(0x10203), 0x0123456789ABCDEF);
    Smbios3Ep v3_32 = v3;
    v3_32.length = 32;
    // The _DMI_ record sits inside the _SM_ one, so its field offsets count from here and need
    // this base added.
    constexpr size_t e = smbios_eps::dmi;
    return {
        {"dmi", d.bytes(), dmi_eps::anchor_text, dmi_eps::bytes,
         {{dmi_eps::size, 0x1234}, {dmi_eps::num_structures, 77}}, {{dmi_eps::address, 0x89ABCDEF}}, {}},
        {"smbios", s.bytes(), smbios_eps::anchor_text, smbios_eps::bytes,
         {{smbios_eps::max_size, 0x4321}, {e + dmi_eps::size, 0x1234}}, {{e + dmi_eps::address, 0x89ABCDEF}}, {}},
        {"smbios 40 bytes", s40.bytes(), smbios_eps::anchor_text, 40, {{e + dmi_eps::num_structures, 77}}, {}, {}},
        {"smbios3", v3.bytes(), smbios3_eps::anchor_text, smbios3_eps::bytes, {},
         {{smbios3_eps::max_size, 0x10203}}, {{smbios3_eps::address, 0x0123456789ABCDEF}}},
        {"smbios3 32 bytes", v3_32.bytes(), smbios3_eps::anchor_text, 32, {}, {}, {{smbios3_eps::address, 0x0123456789ABCDEF}}},
    };
}

TEST(FwRecords, ChecksumsHoldAndFieldsReadBack)
{
    for (const RecordCase &c : record_cases()) {
        SCOPED_TRACE(c.name);
        // Must stop the test on failure: sum8 gets a bare pointer and a length, so a short record
        // would be read past its end.
        ASSERT_GE(c.bytes.size(), c.checksum_len);
        EXPECT_TRUE(fw::has_anchor(c.bytes, 0, c.anchor));
        // A record is valid when its covered bytes add up to 0 modulo 256, the checksum byte
        // included.
        EXPECT_EQ(fw::sum8(c.bytes.data(), c.checksum_len), 0);
        for (auto [at, v] : c.u16s)
            EXPECT_EQ(fw::le::get16(&c.bytes[at]), v) << "at " << at;
        for (auto [at, v] : c.u32s)
            EXPECT_EQ(fw::le::get32(&c.bytes[at]), v) << "at " << at;
        for (auto [at, v] : c.u64s)
            EXPECT_EQ(fw::le::get64(&c.bytes[at]), v) << "at " << at;
        // An _SM_ record carries two checksums. The embedded one lies within the outer range, so
        // it has to be settled before the outer one is computed, or changing it would upset the
        // outer sum.
        if (c.anchor == fw::smbios_eps::anchor_text) {
            EXPECT_TRUE(fw::has_anchor(c.bytes, fw::smbios_eps::dmi, fw::dmi_eps::anchor_text));
            EXPECT_EQ(fw::sum8(&c.bytes[fw::smbios_eps::dmi], fw::dmi_eps::bytes), 0) << "embedded _DMI_";
        }
    }
}

TEST(FwBytes, ReadsAndWritesClippedToTheBuffer)
{
    Bytes b = {0x11, 0x22, 0x33};
    // Only 0x22 and 0x33 exist from offset 1 on; the two missing high bytes count as zero, giving
    // 0x00003322.
    EXPECT_EQ(fw::le::get(b, 1, 4), 0x3322u) << "bytes past the end read as zero";
    EXPECT_EQ(fw::le::get(b, 7, 2), 0u);
    // The low byte 0xCC goes first and lands at index 2; 0xBB and 0xAA would fall at 3 and 4,
    // outside the buffer.
    fw::le::put(b, 2, 0xAABBCC, 3);
    EXPECT_EQ(b, (Bytes{0x11, 0x22, 0xCC})) << "writes past the end are dropped";
    fw::fix_checksum(b, 0, 3, 9);  // checksum byte past the end: nothing changes
    EXPECT_EQ(b, (Bytes{0x11, 0x22, 0xCC}));
    // Byte 1 is the checksum here: 0x11 + 0xCC is 0xDD, so it has to become 0x23 for the sum to
    // reach 0x100.
    fw::fix_checksum(b, 0, 8, 1);  // range clipped to the buffer
    EXPECT_EQ(fw::sum8(b.data(), b.size()), 0);
    EXPECT_FALSE(fw::has_anchor(Bytes{'_', 'S', 'M'}, 0, fw::smbios_eps::anchor_text)) << "anchor cut by the end";
}

// Each identity string lands at the byte the slot's source names.
TEST(FwStructures, IdentityStringsAtTheirSlotsBytes)
{
    // Indexed by structure type below, so the order must stay BIOS (0), system (1), board (2). The
    // empty strings test fields that have no text.
    const std::vector<fw::Structure> s = {fw::bios("V", "", "D"), fw::system("S", "P", "R"), fw::board("B", "N", "")};
    const std::vector<std::string> want = {"V", "", "D", "S", "P", "R", "B", "N", ""};
    for (const fw::IdentSource &src : fw::kIdentSources) {
        const fw::Structure &st = s[src.type];
        const Bytes b = st.bytes();
        ASSERT_EQ(b[fw::dmi_header::type], src.type);
        // The field holds a string number, not text: 1 is the first string after the structure and
        // 0 means none. That is why the lookup subtracts one and is skipped for 0.
        const uint8_t n = b[src.offset];
        // Slots count from 1, so slot 1 is compared with want[0]; the expected list has to follow
        // slot order.
        const std::string &expected = want[size_t(src.slot - 1)];
        if (expected.empty())
            EXPECT_EQ(n, 0) << "slot " << src.slot;
        else
            EXPECT_EQ(n ? st.strings.at(n - 1u) : std::string(), expected) << "slot " << src.slot;
    }
}

// --- The layout on real dumps -------------------------------------------------

std::string corpus()
{
    // The environment variable takes precedence over the path compiled in under the same name. If
    // the chosen path isn't a directory the result is empty, with no second try at the other one.
    const char *d = std::getenv("DMI_FIRMWARE_DIR");
    const std::string dir = d ? d : DMI_FIRMWARE_DIR;
    return fs::is_directory(dir) ? dir : std::string();
}

// A file that can't be opened gives an empty buffer, not an error, so a caller notices only
// through its own checks.
Bytes read_file(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), {});
}

TEST(FwCorpus, DumpEntryPointsAndHeadersReadAsRecorded)
{
    const std::string dir = corpus();
    if (dir.empty())
        GTEST_SKIP() << "no firmware corpus at " << DMI_FIRMWARE_DIR;
    // Counts the items really compared, so that a corpus directory without a complete item fails
    // at the end instead of passing with nothing checked.
    int items = 0;
    for (const auto &item : fs::directory_iterator(dir)) {
        if (!fs::exists(item.path() / "dump.bin") || !fs::exists(item.path() / "expected.json"))
            continue;
        SCOPED_TRACE(item.path().filename().string());
        items++;
        const Bytes d = read_file(item.path() / "dump.bin");
        const auto doc = nlohmann::json::parse(std::ifstream(item.path() / "expected.json"));
        // Names the entry point the dump was taken from as kind@addr. An item can list several,
        // and only the matching one describes the bytes in dump.bin. The pointer refers into doc,
        // which outlives its use.
        const std::string from = doc.at("dump_bin_from");
        const nlohmann::json *ep = nullptr;
        for (const auto &e : doc.at("entry_points"))
            if (from == e.at("kind").get<std::string>() + "@" + e.at("addr").get<std::string>())
                ep = &e;
        ASSERT_NE(ep, nullptr) << from;

        uint64_t table_at = 0, table_len = 0;
        std::string version;
        size_t ep_len = 0;
        // The two kinds differ in field widths: SMBIOS3 has a 64-bit table address and a 32-bit
        // size, the older form 32 and 16 bits. SMBIOS3 also has no structure count, so that is
        // compared only in the other branch.
        if (ep->at("kind") == "SMBIOS3") {
            ASSERT_TRUE(fw::has_anchor(d, 0, fw::smbios3_eps::anchor_text));
            ep_len = d[fw::smbios3_eps::length];
            version = std::to_string(d[fw::smbios3_eps::major]) + "." + std::to_string(d[fw::smbios3_eps::minor]);
            table_at = fw::le::get64(&d[fw::smbios3_eps::address]);
            table_len = fw::le::get32(&d[fw::smbios3_eps::max_size]);
        } else {
            ASSERT_TRUE(fw::has_anchor(d, 0, fw::smbios_eps::anchor_text));
            constexpr size_t e = fw::smbios_eps::dmi;
            ASSERT_TRUE(fw::has_anchor(d, e, fw::dmi_eps::anchor_text));
            ep_len = d[fw::smbios_eps::length];
            version = std::to_string(d[fw::smbios_eps::major]) + "." + std::to_string(d[fw::smbios_eps::minor]);
            table_at = fw::le::get32(&d[e + fw::dmi_eps::address]);
            table_len = fw::le::get16(&d[e + fw::dmi_eps::size]);
            EXPECT_EQ(fw::le::get16(&d[e + fw::dmi_eps::num_structures]), ep->at("num_structures").get<uint64_t>());
            EXPECT_EQ(fw::hex(d[e + fw::dmi_eps::revision], 2), ep->at("dmi_revision").get<std::string>());
        }
        EXPECT_EQ(ep_len, ep->at("ep_len").get<size_t>());
        EXPECT_EQ(version, ep->at("version").get<std::string>());
        EXPECT_EQ(table_len, ep->at("table_len").get<uint64_t>());
        EXPECT_EQ(table_at, fw::kDumpTableAt) << "dmidecode points a dump's entry point at its own copy";

        // The headers of the structures the corpus lists, read at their offsets.
        for (const auto &s : doc.at("structures")) {
            // The recorded offsets count from the start of the table, not of the file. The check
            // that follows keeps the header reads inside the dump.
            const size_t at = fw::kDumpTableAt + s.at("offset").get<size_t>();
            ASSERT_LE(at + fw::dmi_header::bytes, d.size());
            EXPECT_EQ(d[at + fw::dmi_header::type], s.at("type").get<int>()) << "at " << at;
            EXPECT_EQ(d[at + fw::dmi_header::length], s.at("length").get<int>()) << "at " << at;
            EXPECT_EQ(fw::le::get16(&d[at + fw::dmi_header::handle]), s.at("handle").get<int>()) << "at " << at;
        }
    }
    EXPECT_GT(items, 0) << "the corpus holds no dump with expected.json";
}

// --- The built sample machine, as dmidecode reads it ---------------------------

bool on_ci() { return std::getenv("CI") && std::string(std::getenv("CI")) == "true"; }

// Returns what dmidecode prints for one keyword, final newline included. A failed run gives a
// marker text and a failed popen an empty string, so neither can equal an expected value.
std::string dmidecode(const fs::path &dump, const char *keyword)
{
    const std::string cmd = "dmidecode --from-dump '" + dump.string() + "' -s " + keyword + " 2>/dev/null";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[256];
        // Lines longer than the buffer arrive in pieces and are joined again by the appending.
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        if (pclose(p) != 0)
            return "<dmidecode failed>";
    }
    return out;
}

TEST(FwSample, DmidecodeReadsTheBuiltSample)
{
    // A missing tool only skips the test on a developer's machine, but fails it on CI, where a
    // skip could hide that the check never ran.
    if (std::system("command -v dmidecode >/dev/null 2>&1") != 0) {
        if (on_ci())
            FAIL() << "dmidecode is missing (scripts/deps.sh installs it)";
        GTEST_SKIP() << "dmidecode is missing";
    }
    // The sample's own entry point, moved to the dump form's table address.
    const fw::Sample s = fw::sample();
    const fw::Table t = fw::sample_table();
    // The entry point below is computed from t while the dump carries s.table, so its size, count
    // and address are right only if both are the same bytes.
    ASSERT_EQ(t.bytes(), s.table);
    const Bytes dump = fw::dump(fw::smbios_for(t, fw::kDumpTableAt).bytes(), s.table);
    // The process id keeps test runs going on at the same time from overwriting each other's file.
    const fs::path file = fs::temp_directory_path() / ("fw_test_sample_" + std::to_string(getpid()) + ".bin");
    // The stream is a temporary, destroyed at the end of this statement; that flushes and closes
    // the file before dmidecode opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(dump.data()), std::streamsize(dump.size()));

    const std::vector<std::pair<const char *, std::string>> want = {
        {"bios-vendor", "Northwind Firmware Inc."}, {"bios-version", "NW42.B07"},
        {"bios-release-date", "03/15/2024"},        {"system-manufacturer", "Northwind Systems"},
        {"system-product-name", "NW-4200 Workstation"}, {"system-version", "Rev 2"},
        {"baseboard-manufacturer", "Northwind Systems"}, {"baseboard-product-name", "NW-4200 Mainboard"},
        {"processor-version", "NW Core 8 @ 3.2GHz"},
    };
    // Mismatches are recorded without leaving the test, so every keyword is tried and the file is
    // still removed afterwards.
    for (const auto &[kw, text] : want)
        EXPECT_EQ(dmidecode(file, kw), text + "\n") << kw;
    fs::remove(file);
}

}  // namespace

namespace {

TEST(FwText, HexEscapeQuote)
{
    EXPECT_EQ(fw::hex(0xF5A00), "0xf5a00");
    EXPECT_EQ(fw::hex(0, 2), "0x00");
    // The byte 0xFF is negative where char is signed; it must still come out as two hex digits,
    // not sign-extended.
    const std::string raw = std::string("A \"q\" \\ \n\t") + char(0x01) + char(0xFF);
    // escape doubles backslashes but leaves double quotes alone; quote escapes those too and wraps
    // the whole in a pair.
    EXPECT_EQ(fw::escape(raw), "A \"q\" \\\\ \\n\\t\\x01\\xff");
    EXPECT_EQ(fw::quote(raw), "\"A \\\"q\\\" \\\\ \\n\\t\\x01\\xff\"");
}

}  // namespace
