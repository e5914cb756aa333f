// Real firmware at the module level: each item of the firmware corpus booted
// through the simulated host, its nine identity strings compared with the
// item's expected.json, legacy and (for the sysfs dumps) as EFI would hand it.
#include "machine.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace {

using namespace mt;
namespace fs = std::filesystem;
using nlohmann::json;

// The directory need not exist: items_with then finds no item and returns its placeholder, and the
// suites skip instead of failing.
const fs::path kCorpus = DMI_FIRMWARE_DIR;
// Where sysfs dumps are placed: their table, and their entry point when handed over as EFI would.
constexpr uint64_t kDumpTable = 0x3000000;
// Lies 0x100000 bytes below kDumpTable, so the entry point and the table are two separate regions
// of simulated memory.
constexpr uint64_t kDumpEp = 0x2F00000;
constexpr size_t kDumpEpInFseg = 0x1230;  // a 16-byte position of the F segment

// Binary mode keeps the bytes exactly as they are in the dump. An unreadable file throws, so it
// can't pass for an empty one.
Bytes read_file(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + p.string());
    return Bytes((std::istreambuf_iterator<char>(f)), {});
}

// expected.json decodes bytes as Latin-1: one character per byte.
std::string latin1(const std::string &utf8)
{
    // The JSON library hands strings over as UTF-8, while the identity read from firmware is raw
    // bytes, so both sides must be brought to one byte per character before they are compared.
    // This holds for characters up to U+00FF, which take at most two bytes in UTF-8.
    std::string r;
    for (size_t i = 0; i < utf8.size(); i++) {
        const auto c = uint8_t(utf8[i]);
        if (c < 0x80) {
            r += char(c);
        } else {
            // Joins the five low bits of the lead byte with the six of its follower: C3 A9 gives
            // (3 << 6) | 0x29 = 0xE9. The extra i++ then steps over the follower, which would
            // otherwise be decoded again as a character of its own.
            r += char(((c & 0x1F) << 6) | (uint8_t(utf8[i + 1]) & 0x3F));
            i++;
        }
    }
    return r;
}

std::map<int, std::string> expected_ident(const json &j)
{
    std::map<int, std::string> r;
    for (const sim::SlotName &n : sim::kSlotNames)
        if (!j.at("ident").at(n.key).is_null())
            r[n.slot] = latin1(j.at("ident").at(n.key).get<std::string>());
    return r;
}

// Base 16 accepts the text with or without a leading 0x. Text that doesn't start with a hex number
// throws.
uint64_t hex_at(const std::string &s) { return std::stoull(s, nullptr, 16); }

// "table@0xf5a20.bin" -> 0xf5a20
std::optional<uint64_t> address_in(const std::string &name, const std::string &prefix)
{
    // rfind with position 0 is a starts-with test. The length check comes before both substr
    // calls, so prefix and suffix can't overlap and the subtractions can't wrap below zero.
    if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 4 || name.substr(name.size() - 4) != ".bin")
        return std::nullopt;
    return hex_at(name.substr(prefix.size(), name.size() - prefix.size() - 4));
}

// Returns a pointer into j, which must outlive it. The first entry point of that kind wins, and
// null means there is none.
const json *entry_point(const json &j, const std::string &kind)
{
    for (const json &e : j.at("entry_points"))
        if (e.at("kind") == kind)
            return &e;
    return nullptr;
}

// The presence lines the walk of `ep` logs; `efi` for the EFI SMBIOS 2.x path.
std::vector<std::string> presence(const json &ep, bool efi)
{
    // Splits at the first dot and keeps both halves as text, so "2.7" becomes "2" and "7" and goes
    // into the message digit for digit.
    const std::string v = ep.at("version");
    const std::string major = v.substr(0, v.find('.')), minor = v.substr(v.find('.') + 1);
    // A version 3 entry point logs this single line on either boot path, so `efi` plays no part
    // here.
    if (ep.at("kind") == "SMBIOS3")
        return {"<2>SMBIOS " + major + "." + minor + " present.\n"};
    std::vector<std::string> r;
    if (efi)
        r.push_back("<2>SMBIOS " + major + "." + minor + " present.\n");
    // The revision holds one digit in each half of the byte: 0x27 gives 0x27 >> 4 = 2 and 0x27 &
    // 15 = 7, hence "DMI 2.7". With revision zero a legacy boot logs the line without numbers, and
    // an EFI boot has nothing to add to its SMBIOS line.
    const unsigned rev = unsigned(hex_at(ep.at("dmi_revision").get<std::string>()));
    if (rev)
        r.push_back("<2>DMI " + std::to_string(rev >> 4) + "." + std::to_string(rev & 15) + " present.\n");
    else if (!efi)
        r.push_back("<2>DMI present.\n");
    return r;
}

// The table handout an expected.json entry point describes, at addr.
sim::TableHandout handout_of(const json &ep, uint64_t addr)
{
    // The address comes from the caller because the dumps are placed at kDumpTable and not at the
    // address expected.json records.
    return {ep.at("kind") == "SMBIOS3" ? "SMBIOSv3" : "DMI", addr, ep.at("table_len").get<uint32_t>()};
}

// What every corpus boot must show: no fault, the identity, the expected
// presence lines first, and no quirk but the one the Fujitsu item asks for.
void expect_boot(const std::string &id, const json &j, const sim::Trace &t, const std::vector<std::string> &lines)
{
    expect_clean(t);
    EXPECT_EQ(ident_of(t), expected_ident(j));
    // Must be fatal: the next check builds a range of lines.size() entries from the start of the
    // log, which would run past the end of a shorter one.
    ASSERT_GE(t.log.size(), lines.size()) << ::testing::PrintToString(t);
    EXPECT_EQ(std::vector<std::string>(t.log.begin(), t.log.begin() + long(lines.size())), lines);
    // The quirk's message comes after the presence lines, so it is looked for at the end of the
    // log. For the other items the log must hold the presence lines and nothing more, which makes
    // an unexpected message fail too.
    if (id == "sb-fujitsu-t850") {
        EXPECT_EQ(t.log.back(), "<2>FSC Primergy T850 detected: force use of acpi=ht\n");
        EXPECT_TRUE(t.acpi_disabled && t.acpi_noirq && t.acpi_ht);
    } else {
        EXPECT_EQ(t.log.size(), lines.size()) << ::testing::PrintToString(t);
        EXPECT_FALSE(t.acpi_disabled || t.acpi_noirq || t.acpi_ht);
    }
}

// A sysfs entry point rewritten to find its table at `table`, checksums recomputed.
Bytes relocate(Bytes ep, uint64_t table)
{
    // The size is tested before the anchor and before any field is written. The entry point is
    // taken by value, so the caller's bytes stay as they were.
    if (ep.size() >= fw::smbios3_eps::bytes && fw::has_anchor(ep, 0, fw::smbios3_eps::anchor_text)) {
        fw::le::put64(&ep[fw::smbios3_eps::address], table);
        fw::fix_checksum(ep, 0, ep[fw::smbios3_eps::length], fw::smbios3_eps::checksum);
    } else if (ep.size() >= fw::smbios_eps::bytes && fw::has_anchor(ep, 0, fw::smbios_eps::anchor_text)) {
        constexpr size_t dmi = fw::smbios_eps::dmi;
        fw::le::put32(&ep[dmi + fw::dmi_eps::address], uint32_t(table));
        // The inner checksum goes first: its byte lies within the range the outer checksum covers,
        // so fixing it afterwards would spoil the outer sum again.
        fw::fix_checksum(ep, dmi, fw::dmi_eps::bytes, dmi + fw::dmi_eps::checksum);
        fw::fix_checksum(ep, 0, ep[fw::smbios_eps::length], fw::smbios_eps::checksum);
    } else {
        throw std::runtime_error("entry point with an unknown anchor");
    }
    return ep;
}

// The items holding `file`, by name; one placeholder when there are none,
// so that the suite says why nothing ran instead of vanishing.
std::vector<std::string> items_with(const std::string &file)
{
    std::vector<std::string> r;
    // With an error code a missing directory yields an empty iteration instead of an exception.
    // This runs while the tests are being registered, where no test could report a throw.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(kCorpus, ec)) {
        if (!e.is_directory() || !fs::exists(e.path() / "expected.json"))
            continue;
        bool has = fs::exists(e.path() / file);
        for (const auto &f : fs::directory_iterator(e.path(), ec))
            has = has || f.path().filename().string().rfind(file, 0) == 0;
        if (has)
            r.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; sorting keeps the order of the tests the same from run to
    // run.
    std::sort(r.begin(), r.end());
    if (r.empty())
        r.push_back("none");
    return r;
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so
// "sb-fujitsu-t850" becomes "sb_fujitsu_t850". Ids must still differ after this, because the names
// have to be unique within a suite.
std::string test_name(const std::string &id)
{
    std::string r;
    for (char c : id)
        r += std::isalnum(uint8_t(c)) ? c : '_';
    return r;
}

// The parameter is the name of an item's directory. SetUp leaves that directory and its parsed
// expected.json for the test bodies.
class Corpus : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        // This also catches the "none" placeholder of items_with. The skip returns from SetUp, and
        // the test body doesn't run.
        if (!fs::exists(kCorpus / GetParam() / "expected.json"))
            GTEST_SKIP() << "no firmware item of this kind under " << kCorpus.string()
                         << " (is the corpus beside the checkout?); nothing to boot";
        dir = kCorpus / GetParam();
        std::ifstream f(dir / "expected.json");
        j = json::parse(f);
    }
    fs::path dir;
    json j;
};

// Kept as separate types so that each suite can be instantiated over its own list of items.
class Legacy : public Corpus {};
class Efi : public Corpus {};

TEST_P(Legacy, IdentityFromFirmware)
{
    sim::Config cfg;
    // The F segment goes to its base and each table file to the address in its name, so the table
    // address inside the unmodified entry point leads to real bytes.
    cfg.memory.push_back({sim::kFsegBase, read_file(dir / "fseg.bin")});
    for (const auto &e : fs::directory_iterator(dir))
        if (auto at = address_in(e.path().filename().string(), "table@"))
            cfg.memory.push_back({*at, read_file(e.path())});

    const json &ep = j.at("entry_points").at(0);
    const sim::Trace t = boot(cfg);
    expect_boot(GetParam(), j, t, presence(ep, false));
    const uint64_t table = hex_at(ep.at("table_addr").get<std::string>());
    // The whole list is compared, so an additional mapping, a refused one or a different length
    // fails as well.
    EXPECT_EQ(maps_of(t), (std::vector<MapReq>{{table, ep.at("table_len").get<uint64_t>(), false}}));
    EXPECT_EQ(t.answers.tables, std::vector<sim::TableHandout>{handout_of(ep, table)});
}

TEST_P(Efi, IdentityFromFirmwareOnlySmbios3Mapped)
{
    sim::Config cfg;
    cfg.efi_enabled = true;
    bool any = false;
    for (const auto &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (auto at = address_in(name, "table@")) {
            cfg.memory.push_back({*at, read_file(e.path())});
        } else if (auto ep = address_in(name, "ep@")) {
            // The anchor in the bytes, not the file name, decides which of the two EFI addresses
            // this entry point supplies.
            const Bytes b = read_file(e.path());
            (fw::has_anchor(b, 0, fw::smbios3_eps::anchor_text) ? cfg.efi_smbios3 : cfg.efi_smbios) = *ep;
            cfg.memory.push_back({*ep, b});
            any = true;
        }
    }
    ASSERT_TRUE(any) << "no ep@ADDR.bin in " << dir.string();
    ASSERT_NE(cfg.efi_smbios3, sim::kAbsent) << "the EFI item has no SMBIOS 3 entry point";

    const json *ep3 = entry_point(j, "SMBIOS3");
    ASSERT_NE(ep3, nullptr);
    const sim::Trace t = boot(cfg);
    expect_boot(GetParam(), j, t, presence(*ep3, true));
    // Only the SMBIOS 3 entry point and table are mapped; the 2.x ones are never touched.
    const uint64_t table3 = hex_at(ep3->at("table_addr").get<std::string>());
    // The entry point is mapped twice: 24 bytes to begin with, then the length it declares. The
    // table follows, and the order counts.
    EXPECT_EQ(maps_of(t), (std::vector<MapReq>{{cfg.efi_smbios3, 24, false},
                                               {cfg.efi_smbios3, ep3->at("ep_len").get<uint64_t>(), false},
                                               {table3, ep3->at("table_len").get<uint64_t>(), false}}));
    if (const json *ep2 = entry_point(j, "SMBIOS2")) {
        EXPECT_FALSE(mapped(t, hex_at(ep2->at("table_addr").get<std::string>())));
        EXPECT_FALSE(mapped(t, cfg.efi_smbios));
    }
    EXPECT_EQ(t.answers.tables, std::vector<sim::TableHandout>{handout_of(*ep3, table3)});
}

class Dump : public Corpus {
protected:
    void SetUp() override
    {
        Corpus::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function. Without this
        // check the code below would go on to read files of an item that isn't there.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(fs::exists(dir / "DMI")) << "no DMI beside smbios_entry_point in " << dir.string();
        ep_bytes = relocate(read_file(dir / "smbios_entry_point"), kDumpTable);
        table = read_file(dir / "DMI");
        // Points into the fixture's own j, so it stays valid for the whole test.
        ep = &j.at("entry_points").at(0);
    }
    Bytes ep_bytes, table;
    const json *ep = nullptr;
};

TEST_P(Dump, BootedLegacy)
{
    const sim::Trace t = boot(legacy(fw::fseg_with(ep_bytes, kDumpEpInFseg), {{kDumpTable, table}}));
    expect_boot(GetParam(), j, t, presence(*ep, false));
    const uint64_t len = ep->at("table_len").get<uint64_t>();
    EXPECT_EQ(maps_of(t), (std::vector<MapReq>{{kDumpTable, len, false}}));
    EXPECT_EQ(t.answers.tables, std::vector<sim::TableHandout>{handout_of(*ep, kDumpTable)});
}

TEST_P(Dump, BootedAsEfi)
{
    // The F segment is all zeros and holds no entry point, so the identity can only be reached
    // through the address EFI hands over.
    sim::Config cfg = legacy(Bytes(sim::kFsegSize, 0), {{kDumpTable, table}, {kDumpEp, ep_bytes}});
    cfg.efi_enabled = true;
    (ep->at("kind") == "SMBIOS3" ? cfg.efi_smbios3 : cfg.efi_smbios) = kDumpEp;
    const sim::Trace t = boot(cfg);
    expect_boot(GetParam(), j, t, presence(*ep, true));
    const uint64_t len = ep->at("table_len").get<uint64_t>();
    // The fixed-size mapping, then the entry point's declared length, then the table.
    const bool v3 = ep->at("kind") == "SMBIOS3";
    // The declared length is read from the dump itself, at byte 6 of a version 3 entry point and
    // byte 5 of a 2.x one, because relocate leaves that field alone.
    const uint64_t fixed = v3 ? 24 : 31, declared = ep_bytes[v3 ? 6 : 5];
    EXPECT_EQ(maps_of(t), (std::vector<MapReq>{{kDumpEp, fixed, false}, {kDumpEp, declared, false},
                                               {kDumpTable, len, false}}));
    EXPECT_EQ(t.answers.tables, std::vector<sim::TableHandout>{handout_of(*ep, kDumpTable)});
}

// The one dump whose table is shorter than its entry point says: the walk
// runs into unbacked memory and still finds the whole identity.
TEST(CorpusShortDump, BeelinkMaxSizeBeyondBytesPresent)
{
    const fs::path dir = kCorpus / "real-beelink-eq12";
    if (!fs::exists(dir / "expected.json"))
        GTEST_SKIP() << "firmware item " << dir.string() << " not found";
    std::ifstream f(dir / "expected.json");
    const json j = json::parse(f);
    const uint64_t declared = j.at("entry_points").at(0).at("table_len");
    const uint64_t present = fs::file_size(dir / "DMI");
    // Checks the premise first: were the dump complete, the rest would pass without testing a
    // short table.
    EXPECT_GT(declared, present) << "the item no longer has the short table this test is about";
    bool noted = false;
    for (const json &n : j.at("notes"))
        noted = noted || n.get<std::string>().find("exceeds") != std::string::npos;
    EXPECT_TRUE(noted) << "expected.json no longer notes the short table";

    const Bytes table = read_file(dir / "DMI");
    const sim::Trace t =
        boot(legacy(fw::fseg_with(relocate(read_file(dir / "smbios_entry_point"), kDumpTable), 0x100), {{kDumpTable, table}}));
    expect_clean(t);
    // The mapping still asks for the full declared length, although only the bytes present in the
    // dump are backed.
    EXPECT_EQ(maps_of(t), (std::vector<MapReq>{{kDumpTable, declared, false}}));
    EXPECT_EQ(ident_of(t), expected_ident(j));
}

INSTANTIATE_TEST_SUITE_P(Items, Legacy, ::testing::ValuesIn(items_with("fseg.bin")),
                         [](const auto &info) { return test_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Items, Efi, ::testing::ValuesIn(items_with("ep@")),
                         [](const auto &info) { return test_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Items, Dump, ::testing::ValuesIn(items_with("smbios_entry_point")),
                         [](const auto &info) { return test_name(info.param); });

}  // namespace
