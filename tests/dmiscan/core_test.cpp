// dmiscan's core library: the --match parser, the loaders, the boot run and
// the JSON encoding, tested directly.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quirks/match_file.h"
#include "report.h"
#include "run.h"
#include "fw/firmware.h"
#include "fw/machine.h"
#include "command.h"
#include "input/machine.h"
#include "inventory/inventory.h"

extern "C" {
#include "asm/page.h"
}

namespace dmiscan {
namespace {

using Bytes = std::vector<uint8_t>;

// --- the inventory's walk ----------------------------------------------------

// Random tables (headers, formatted areas, string sets of every length,
// double NULs at every offset from a word's start, tables cut short) walked
// by the decode, fresh and into one reused inventory, against the walk
// byte by byte: a structure ends after the first two NULs at or after its
// formatted area, one whose strings run past the table ends the walk.
TEST(Inventory, WalkFindsEachStringSetsEndAndReuseKeepsNothing)
{
    // The seed is fixed, so with the same standard library a failing round fails again with the
    // same table, and the trace gives its number.
    std::mt19937 rng(2027);
    auto pick = [&](int lo, int hi) { return int(std::uniform_int_distribution<int>(lo, hi)(rng)); };
    // This one inventory lives through all the rounds. If decoding into it left anything behind, a
    // short or empty table after a longer one would show extra structures or values beside the
    // fresh decode.
    inventory::Inventory reused;
    const inventory::Version v{2, 8, 0, false};
    for (int round = 0; round < 2000; round++) {
        SCOPED_TRACE(round);
        Bytes t;
        const int structures = pick(0, 6);
        for (int i = 0; i < structures; i++) {
            // Type 127 is SMBIOS's end-of-table structure. It is drawn about once in six, at any
            // position, so some tables carry further structures after it that the walk must not
            // reach.
            const int type = pick(0, 5) == 0 ? 127 : pick(0, 4);
            // The length byte counts the four-byte header, so 4 means no formatted data at all.
            // Lengths under 4 are never generated here, but the walk can still meet one once it is
            // out of step.
            const int length = pick(4, 40);
            t.push_back(uint8_t(type));
            t.push_back(uint8_t(length));
            // The handle's low byte is the structure's index and its high byte is zero, so the
            // handles compared below tell which structure was skipped or found twice.
            t.push_back(uint8_t(i));
            t.push_back(0);
            for (int k = 4; k < length; k++)
                t.push_back(uint8_t(pick(0, 3) == 0 ? 0 : pick(1, 255)));
            for (int k = pick(0, 4); k > 0; k--) {  // strings; a lone NUL ends each
                // A string has at least one byte and none of its bytes is zero, so a string cannot
                // form a double NUL early.
                for (int c = pick(1, 19); c > 0; c--)
                    t.push_back(uint8_t(pick(1, 255)));
                t.push_back(0);
            }
            t.push_back(0);
            // After strings, the last string's NUL and the one just pushed already make the pair.
            // Without strings, a formatted area ending in zero also suppresses the second NUL, yet
            // that zero lies inside the area and does not count as a terminator. The walk then
            // reads on into the next structure, or pairs the single NUL with a following type 0
            // and starts the next structure one byte late.
            if (t.size() < 2 || t[t.size() - 2] != 0)
                t.push_back(0);
        }
        t.resize(size_t(pick(0, int(t.size()))));  // cut anywhere
        // The walk byte by byte.
        std::vector<inventory::StructureRef> want;
        bool truncated = false;
        // A structure needs its four header bytes. Fewer bytes left over end the walk without
        // marking the table truncated.
        for (size_t pos = 0; pos + 4 <= t.size();) {
            const uint8_t length = t[pos + 1];
            if (length < 4)
                break;
            // The search starts after the formatted area, so zeros inside it never end the
            // structure. With a length of 40 and only 10 bytes left, the start is already past the
            // table and the truncation check below catches it.
            size_t end = pos + length;
            while (end + 1 < t.size() && !(t[end] == 0 && t[end + 1] == 0))
                end++;
            // No pair of NULs was found, so the structure is dropped from the result. An
            // end-of-table structure cut this way is dropped too but does not count as truncation,
            // since nothing was to follow it.
            if (end + 1 >= t.size()) {
                truncated = t[pos] != 127;
                break;
            }
            // The handle is little-endian: bytes 03 00 give 3. The end-of-table structure is
            // itself listed before the walk stops.
            want.push_back({t[pos], length, uint16_t(t[pos + 2] | t[pos + 3] << 8)});
            if (t[pos] == 127)
                break;
            pos = end + 2;
        }
        // The same bytes and settings go through both forms of the decode, the one that returns a
        // new inventory and the one that refills an existing one.
        const inventory::Inventory fresh =
            inventory::decode_table(t.data(), t.size(), -1, v, inventory::Keep::ValuesAndStructures);
        inventory::decode_table(t.data(), t.size(), -1, v, inventory::Keep::ValuesAndStructures, reused);
        // The cast gives both pointers one type, without which the braced list would not deduce.
        // Both inventories face the same expected walk.
        for (const inventory::Inventory *inv : {&fresh, static_cast<const inventory::Inventory *>(&reused)}) {
            ASSERT_EQ(inv->structures.size(), want.size());
            for (size_t i = 0; i < want.size(); i++) {
                EXPECT_EQ(inv->structures[i].type, want[i].type);
                EXPECT_EQ(inv->structures[i].length, want[i].length);
                EXPECT_EQ(inv->structures[i].handle, want[i].handle);
            }
            EXPECT_EQ(inv->truncated, truncated);
        }
        // Only structures have an independent expectation above. The keyword values are compared
        // between the two decodes, which shows that reuse changes nothing.
        for (size_t k = 0; k < inventory::kKeywordCount; k++) {
            const auto a = fresh.values(k), b = reused.values(k);
            ASSERT_EQ(a.size(), b.size()) << inventory::kKeywords[k].name;
            for (size_t i = 0; i < a.size(); i++) {
                EXPECT_EQ(a[i].text, b[i].text);
                EXPECT_EQ(a[i].firmware, b[i].firmware);
            }
        }
    }
}

// --- the --match format ----------------------------------------------------

struct MatchCase {
    const char *name;
    // A std::string, not a C string, so that the NUL byte case can carry its zero with an explicit
    // length.
    std::string text;
    std::vector<Row> rows;       // expected, when error is empty
    std::string error;           // expected substring of the message
};

// Parses each text under the file name "t", so an expected message such as "t:2: ..." also fixes
// the line it must blame. The number closing each expected row is its line, counted from 1 with
// blank lines included.
TEST(MatchFile, ParsesRowsAndRefusesBadLines)
{
    // The compiler undoes one level of escapes first: \\x41\\t reaches the parser as \x41\t, which
    // it must turn into an A and a tab. In the raw bytes case, \xe9 is already a single byte when
    // the parser sees it.
    const std::vector<MatchCase> cases = {
        {"empty file", "", {}, ""},
        {"comments and blanks", "# x\n\n   \t\n  # y\n", {}, ""},
        {"ident only matches every machine", "anything\n", {{"anything", {}, 1}}, ""},
        {"three spellings of a slot", "r bios_vendor=A system-product-name=B DMI_BOARD_NAME=C\n",
         {{"r", {{DMI_BIOS_VENDOR, "A"}, {DMI_PRODUCT_NAME, "B"}, {DMI_BOARD_NAME, "C"}}, 1}}, ""},
        {"quoted ident and text with escapes", "\"Two words\" product_name=\"a \\\"q\\\" \\\\ \\x41\\t\"\r\n",
         {{"Two words", {{DMI_PRODUCT_NAME, "a \"q\" \\ A\t"}}, 1}}, ""},
        {"empty quoted text and trailing comment", "r board_version=\"\" # c\n", {{"r", {{DMI_BOARD_VERSION, ""}}, 1}}, ""},
        {"trailing blanks kept inside quotes", "r product_name=\"DL585 G2   \"\n", {{"r", {{DMI_PRODUCT_NAME, "DL585 G2   "}}, 1}}, ""},
        {"raw bytes pass through", "r bios_vendor=Caf\xe9\n", {{"r", {{DMI_BIOS_VENDOR, "Caf\xe9"}}, 1}}, ""},
        {"four criteria", "r bios_vendor=a bios_vendor=b bios_vendor=c bios_vendor=d\n",
         {{"r", {{DMI_BIOS_VENDOR, "a"}, {DMI_BIOS_VENDOR, "b"}, {DMI_BIOS_VENDOR, "c"}, {DMI_BIOS_VENDOR, "d"}}, 1}}, ""},
        {"line numbers count blank lines", "\n\nr\n", {{"r", {}, 3}}, ""},
        {"five criteria", "\nr bios_vendor=a bios_vendor=b bios_vendor=c bios_vendor=d bios_vendor=e\n", {},
         "t:2: more than four criteria"},
        {"unknown slot", "r chassis=x\n", {}, "t:1: unknown slot 'chassis'"},
        {"DMI_NONE is no slot", "r DMI_NONE=x\n", {}, "t:1: unknown slot 'DMI_NONE'"},
        {"missing equals", "r product_name\n", {}, "t:1: expected SLOT=TEXT"},
        {"empty bare text", "r product_name= x\n", {}, "t:1: empty text"},
        {"unterminated quote", "ok\nr product_name=\"abc\n", {}, "t:2: unterminated quoted string"},
        {"bad escape", "r product_name=\"\\q\"\n", {}, "t:1: unknown escape \\q"},
        {"short hex escape", "r product_name=\"\\x4\"\n", {}, "t:1: \\x needs two hex digits"},
        {"NUL escape", "r product_name=\"\\x00\"\n", {}, "t:1: \\x00 cannot occur"},
        {"text glued to a quote", "r product_name=\"a\"b\n", {}, "t:1: expected a blank after the closing quote"},
        {"empty ident", "\"\" product_name=a\n", {}, "t:1: the row's ident is empty"},
        {"NUL byte", std::string("r\0x\n", 4), {}, "t:1: a NUL byte"},
    };
    for (const MatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.error.empty()) {
            try {
                parse_match_text("t", c.text);
                // Reached only when the parser accepted a text it should refuse. An exception of
                // another type is not caught here and fails the test too.
                ADD_FAILURE() << "no error";
            } catch (const InputError &e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            continue;
        }
        const RowTable t = parse_match_text("t", c.text);
        // The sizes are asserted, not just expected, because the loop below indexes both lists by
        // the same number.
        ASSERT_EQ(t.rows.size(), c.rows.size());
        for (size_t i = 0; i < t.rows.size(); i++) {
            EXPECT_EQ(t.rows[i].ident, c.rows[i].ident);
            EXPECT_EQ(t.rows[i].line, c.rows[i].line);
            ASSERT_EQ(t.rows[i].criteria.size(), c.rows[i].criteria.size());
            for (size_t k = 0; k < t.rows[i].criteria.size(); k++) {
                EXPECT_EQ(t.rows[i].criteria[k].slot, c.rows[i].criteria[k].slot);
                EXPECT_EQ(t.rows[i].criteria[k].text, c.rows[i].criteria[k].text);
            }
        }
    }
}

// --- loaders ---------------------------------------------------------------

Bytes sample_dump(uint32_t max_size_extra = 0)
{
    // Builds a dump whose table follows at the address the entry point gives. The extra size is
    // added to the entry point alone, so sample_dump(100) claims 100 bytes more than the file
    // holds.
    const Bytes table = fw::sample_table().bytes();
    fw::Smbios3Ep ep = fw::smbios3_for(table, fw::kDumpTableAt);
    ep.max_size += max_size_extra;
    return fw::dump(ep.bytes(), table);
}

// Finds the chunk that starts exactly at phys; an address in the middle of a chunk gives null. The
// pointer leads into the machine's own memory list, so it must not outlive the machine.
const sim::Chunk *chunk_at(const Machine &m, uint64_t phys)
{
    for (const sim::Chunk &c : m.config.memory)
        if (c.phys == phys)
            return &c;
    return nullptr;
}

// A legacy boot has to find the entry point by scanning low memory, so the loader copies its 24
// bytes to the F segment besides placing the whole file at address 0. With EFI the same copy is
// announced through the configuration instead, and the SMBIOS 2 address stays absent.
TEST(Loaders, DumpGoesToPhysicalZeroWithItsEntryPointInTheFSegment)
{
    const Bytes dump = sample_dump();
    const Machine legacy = load_dump_bytes("d", dump, {});
    ASSERT_NE(chunk_at(legacy, 0), nullptr);
    EXPECT_EQ(chunk_at(legacy, 0)->bytes, dump);
    const sim::Chunk *ep = chunk_at(legacy, sim::kFsegBase);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->bytes, Bytes(dump.begin(), dump.begin() + 24));
    EXPECT_FALSE(legacy.config.efi_enabled);
    EXPECT_TRUE(legacy.warnings.empty());

    HostOptions efi;
    efi.efi = true;
    const Machine e = load_dump_bytes("d", dump, efi);
    EXPECT_TRUE(e.config.efi_enabled);
    EXPECT_EQ(e.config.efi_smbios3, sim::kFsegBase);
    EXPECT_EQ(e.config.efi_smbios, sim::kAbsent);
}

TEST(Loaders, BigDumpPushesTheEntryPointPastItsBytes)
{
    Bytes dump = sample_dump();
    // The file now fills 0 to 0xF00FF, so the copied entry point cannot sit at the start of the F
    // segment and goes to the first address after the file, 0xF0100.
    dump.resize(0xF0100, 0);  // reaches into the F segment
    const Machine m = load_dump_bytes("d", dump, {});
    EXPECT_NE(chunk_at(m, 0xF0100), nullptr);
}

// The error text must be the start of the message, not just part of it, so the file name has to
// come first.
struct ErrorCase {
    const char *name;
    Bytes bytes;
    std::string error;
};

TEST(Loaders, DumpErrorsNameTheFile)
{
    // The entry point itself is whole at 24 bytes. Only its length byte lies, claiming 40, which
    // must be caught before anything reads that far.
    Bytes len_past = fw::Smbios3Ep{}.bytes();
    len_past[fw::smbios3_eps::length] = 40;
    Bytes sm_short = fw::SmbiosEp{}.bytes();
    sm_short.resize(20);
    const std::vector<ErrorCase> cases = {
        {"empty", {}, "f.bin: empty file"},
        {"short SMBIOS 3", {'_', 'S', 'M', '3', '_', 0, 24}, "f.bin: 7 bytes, shorter than its SMBIOS 3 entry point (24 bytes)"},
        {"short SMBIOS 2", sm_short, "f.bin: 20 bytes, shorter than its SMBIOS 2 entry point (31 bytes)"},
        {"short DMI", {'_', 'D', 'M', 'I', '_', 0}, "f.bin: 6 bytes, shorter than its DMI entry point (15 bytes)"},
        {"length byte past the file", len_past, "f.bin: entry point length 40 runs past the end of the file (24 bytes)"},
        {"no anchor, short", Bytes(8, 'x'), "f.bin: 8 bytes, without an entry-point anchor"},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            load_dump_bytes("f.bin", c.bytes, {});
            ADD_FAILURE() << "no error";
        } catch (const InputError &e) {
            // Searching backwards from position 0 can match only at the start, so a result of 0
            // means the message begins with the expected text.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
    }
}

// A table larger than the file is no loading error: the machine is still built and carries one
// warning.
TEST(Loaders, TablePastTheFileWarnsAndBoots)
{
    const Machine m = load_dump_bytes("f.bin", sample_dump(100), {});
    ASSERT_EQ(m.warnings.size(), 1u);
    EXPECT_EQ(m.warnings[0].rfind("f.bin: the table (", 0), 0u);
    // A dump without an anchor boots its first 32 bytes, with a warning.
    const Machine n = load_dump_bytes("g.bin", Bytes(64, 0), {});
    ASSERT_EQ(n.warnings.size(), 1u);
    EXPECT_NE(n.warnings[0].find("no entry-point anchor"), std::string::npos);
}

// The dump loader's warnings name the table's own address and length. A
// table outside the file boots unbacked memory; one whose end wraps past
// 2^64 is refused by the host, and the module's log shows what follows.
TEST(Loaders, TableOutsideOrPastTheFileWarnsWithItsAddress)
{
    const Bytes table = fw::sample_table().bytes();
    const std::string len = std::to_string(table.size());
    struct Case {
        const char *name;
        uint64_t address;  // the entry point's table address
        size_t keep;       // bytes of the dump kept
        std::string warning;
    };
    // The file is laid out as the entry point padded to 0x40 bytes, then the table. Keeping this
    // many bytes cuts nothing off.
    const size_t whole = 0x40 + table.size();
    const std::vector<Case> cases = {
        {"cut, table at 0x20", 0x20, 0x30,
         "f.bin: the table (" + len + " bytes at 0x20) runs past the end of the file (48 bytes); the missing bytes read as unbacked memory"},
        {"cut, table at 0x40", 0x40, 0x50,
         "f.bin: the table (" + len + " bytes at 0x40) runs past the end of the file (80 bytes); the missing bytes read as unbacked memory"},
        {"at 64 MiB", 64 << 20, whole,
         "f.bin: the table (" + len + " bytes at 0x4000000) is not inside the file (" + std::to_string(whole) +
             " bytes); the module reads unbacked memory there"},
        {"end wraps past 2^64", ~0ULL, whole,
         "f.bin: the table (" + len + " bytes at 0xffffffffffffffff) is not inside the file (" + std::to_string(whole) +
             " bytes); its end lies past 2^64, so the host refuses to map it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fw::Smbios3Ep ep;
        ep.address = c.address;
        ep.max_size = uint32_t(table.size());
        Bytes dump = ep.bytes();
        dump.resize(0x40, 0);
        dump.insert(dump.end(), table.begin(), table.end());
        // Removing the padding from 0x20 to 0x3F slides the table down to 0x20, where this case's
        // entry point says it is. Both cut cases then keep just 16 bytes of table: 0x30 - 0x20 and
        // 0x50 - 0x40.
        if (c.address == 0x20)
            dump.erase(dump.begin() + 0x20, dump.begin() + 0x40);
        dump.resize(c.keep);
        const Machine m = load_dump_bytes("f.bin", dump, {});
        EXPECT_EQ(m.warnings, std::vector<std::string>{c.warning});

        // The warnings are predictions made at load time. Booting the same machine shows that they
        // hold and that none of these tables causes a fault.
        const Result r = run_machine(m);
        EXPECT_EQ(r.fault, "");
        const std::vector<sim::Event> maps = r.trace.maps();
        ASSERT_FALSE(maps.empty());
        // The table is the last thing the run maps, after whatever the search for the entry point
        // needed, so the final map event must carry its address and length.
        EXPECT_EQ(maps.back().a, c.address);
        EXPECT_EQ(maps.back().b, table.size());
        // At the highest address only one byte fits, so a longer table wraps past 2^64 and its
        // mapping must fail. The other cases map normally, even where no memory backs them.
        const bool wraps = c.address == ~0ULL;
        EXPECT_EQ(maps.back().failed, wraps);
        // The entry point is valid, so its line is logged before the table is mapped. The failed
        // mapping then adds the second line, and the exit status becomes 1.
        if (wraps)
            EXPECT_EQ(r.log, (std::vector<std::string>{"<2>SMBIOS 3.0 present.\n", "<2>DMI not present.\n"}));
        EXPECT_EQ(exit_status(r), wraps ? 1 : 0);
        if (c.keep == whole)
            EXPECT_EQ(r.ident.filled(), 0);  // all-ones bytes hold no string
    }
}

// The sysfs files hold the table apart from its entry point, so the loader takes the table's
// address from the entry point and puts the bytes there.
TEST(Loaders, SysfsTableAtItsAddress)
{
    const Bytes table = fw::sample_table().bytes();
    fw::Smbios3Ep ep;
    ep.address = 0x7FFF0000;
    ep.max_size = uint32_t(table.size());
    const Machine m = load_sysfs_bytes("dir", ep.bytes(), table, {});
    ASSERT_NE(chunk_at(m, 0x7FFF0000), nullptr);
    EXPECT_EQ(chunk_at(m, 0x7FFF0000)->bytes, table);

    // Only five bytes remain from this address to the end of the address space. Unlike the dump
    // loader, which warns about a wrapping table, this one has to place the bytes itself and
    // refuses.
    ep.address = ~0ULL - 4;
    EXPECT_THROW(load_sysfs_bytes("dir", ep.bytes(), table, {}), InputError);
    EXPECT_THROW(load_sysfs_bytes("dir", Bytes(24, 0), table, {}), InputError);  // no anchor: no address
}

// Here the table claims the start of the F segment, where an entry point would otherwise go. The
// entry point's chunk is recognised by its size and must start at or after the table's end.
TEST(Loaders, SysfsEntryPointAvoidsATableInTheFSegment)
{
    const Bytes table = fw::sample_table().bytes();
    fw::SmbiosEp ep;
    ep.dmi = fw::dmi_for(table, 0, sim::kFsegBase);
    const Machine m = load_sysfs_bytes("dir", ep.bytes(), table, {});
    for (const sim::Chunk &c : m.config.memory)
        if (c.bytes.size() == fw::smbios_eps::bytes)
            EXPECT_GE(c.phys, sim::kFsegBase + table.size());
}

TEST(Loaders, MemoryImagesOverlapOnlyWhenTheyDisagree)
{
    // Image b starts two bytes into a. In the first call 3 and 4 repeat what a holds at 0x1002 and
    // 0x1003, and 5 is new, so the two agree. In the second, 9 contradicts the 4 at 0x1003, and
    // the message names the whole overlap, not just the differing byte.
    const MemoryImage a{"a", 0x1000}, b{"b", 0x1002};
    EXPECT_NO_THROW(load_memory_bytes({{a, {1, 2, 3, 4}}, {b, {3, 4, 5}}}, {}));
    try {
        load_memory_bytes({{a, {1, 2, 3, 4}}, {b, {3, 9}}}, {});
        ADD_FAILURE();
    } catch (const InputError &e) {
        EXPECT_EQ(std::string(e.what()), "b@0x1002: overlaps a@0x1000 at 0x1002..0x1003 with different bytes");
    }
    // Two bytes starting at the last address would wrap to 0, so the image is refused; a single
    // byte there still fits.
    EXPECT_THROW(load_memory_bytes({{{"z", ~0ULL}, {1, 2}}}, {}), InputError);
    EXPECT_NO_THROW(load_memory_bytes({{{"z", ~0ULL}, {1}}}, {}));  // the last byte of the address space
    HostOptions h;
    // Giving an EFI address is enough to turn EFI on; the efi option itself is left unset here.
    h.efi_smbios3 = 0x1000;
    const Machine m = load_memory_bytes({{a, {1}}}, h);
    EXPECT_TRUE(m.config.efi_enabled);
    EXPECT_EQ(m.config.efi_smbios3, 0x1000u);
    EXPECT_EQ(m.config.efi_smbios, sim::kAbsent);
}

TEST(Loaders, ParsesNumbersAndArguments)
{
    EXPECT_EQ(cli::parse_number("0xF0000", "x"), 0xF0000u);
    EXPECT_EQ(cli::parse_number("983040", "x"), 983040u);
    EXPECT_EQ(cli::parse_number("0xffffffffffffffff", "x"), ~0ULL);
    // The last two are both 2^64, one more than the largest accepted value, so overflow must be
    // refused and not wrapped to 0. The others lack digits, hold a stray character or carry a
    // sign.
    for (const char *bad : {"", "0x", "12a", "0xg", "-1", "18446744073709551616", "0x10000000000000000"})
        EXPECT_THROW(cli::parse_number(bad, "x"), InputError) << bad;
    // The split is at the last @, since the path may contain one itself.
    const MemoryImage m = cli::parse_memory_arg("dir/table@0xf5a20.bin@0xf5a20");
    EXPECT_EQ(m.path, "dir/table@0xf5a20.bin");
    EXPECT_EQ(m.phys, 0xf5a20u);
    EXPECT_THROW(cli::parse_memory_arg("noaddress"), InputError);
    // Both halves are read as hexadecimal without a 0x prefix and must fit 16 bits, which 18086
    // does not.
    const LpcOptions l = cli::parse_lpc("8086:3a16");
    EXPECT_EQ(l.vendor, 0x8086);
    EXPECT_EQ(l.device, 0x3a16);
    EXPECT_THROW(cli::parse_lpc("8086"), InputError);
    EXPECT_THROW(cli::parse_lpc("18086:1"), InputError);
}

// --- the boot run ----------------------------------------------------------

TEST(Run, EachMachineGetsAFreshModule)
{
    const Machine sample = load_sample({});
    Bytes damaged = sample_dump();
    // Flipping one bit breaks the entry point's checksum, so the module must reject it and find no
    // table.
    damaged[fw::smbios3_eps::checksum] ^= 1;
    const Machine bad = load_dump_bytes("bad", damaged, {});

    // The damaged machine runs between two runs of the good one. It would show identity strings or
    // tables left from the first run, and the third would differ from the first if either earlier
    // run had left state behind.
    const Result first = run_machine(sample);
    const Result none = run_machine(bad);
    const Result again = run_machine(sample);
    EXPECT_TRUE(first.present);
    EXPECT_EQ(exit_status(first), 0);
    EXPECT_FALSE(none.present);
    EXPECT_EQ(exit_status(none), 1);
    EXPECT_EQ(none.log, std::vector<std::string>{"<2>DMI not present.\n"});
    for (const auto &slot : none.ident.slots)
        EXPECT_FALSE(slot.has_value());
    EXPECT_TRUE(none.tables.empty());
    // Same tables handed out again: dmi_get_table's hand-out mask was restored.
    EXPECT_EQ(json_line(again), json_line(first));
    ASSERT_EQ(first.tables.size(), 1u);
    EXPECT_EQ(first.tables[0].kind, "DMI");
    EXPECT_EQ(first.ident[DMI_PRODUCT_NAME].value_or(""), "NW-4200 Workstation");
}

TEST(Run, UserTableRowsMatchAsTheModuleMatches)
{
    // The numbers in the expected matches are line numbers, so the missing 4 and 6 are the
    // case-sensitive row and the row whose second criterion fails. The second row matches because
    // empty text occurs in any filled slot.
    const RowTable t = parse_match_text("t",
                                          "all\n"
                                          "no-board-slot-fill product_version=\"\"\n"
                                          "vendor-substring sys_vendor=wind\n"
                                          "case-sensitive sys_vendor=WIND\n"
                                          "two-criteria bios_vendor=Northwind board_name=NW-4200\n"
                                          "one-fails bios_vendor=Northwind board_name=NW-9999\n");
    const Result r = run_machine(load_sample({}), {t});
    EXPECT_EQ(r.matches, (std::vector<MatchRef>{{"t", 1, "all"}, {"t", 2, "no-board-slot-fill"}, {"t", 3, "vendor-substring"},
                                                {"t", 5, "two-criteria"}}));

    // On a machine without a table only the row without criteria matches.
    Bytes damaged = sample_dump();
    damaged[fw::smbios3_eps::checksum] ^= 1;
    // Without a table the slots are unfilled, and even the empty text of the second row does not
    // match an unfilled slot.
    const Result n = run_machine(load_dump_bytes("bad", damaged, {}), {t});
    EXPECT_EQ(n.matches, (std::vector<MatchRef>{{"t", 1, "all"}}));
}

TEST(Run, IchWorkaroundTouchesThePortItWasGiven)
{
    fw::Table t;
    t.structures = {fw::bios("Intel Corp.", "X", "01/01/2010"), fw::system("Intel", "Box", ""),
                    fw::board("Intel Corporation", "DX58SO", ""), fw::end_of_table()};
    const Bytes table = t.bytes();
    const Bytes dump = fw::dump(fw::smbios3_for(t, fw::kDumpTableAt).bytes(), table);
    HostOptions h;
    // The third value is the address register's content and the fourth is what the port read
    // returns. 0x04ff without its low seven bits is 0x480, and adding 0x30 gives the port 0x4b0
    // expected below.
    h.lpc = LpcOptions{0x8086, 0x3a18, 0x04ff, 0x20008};
    const Result r = run_machine(load_dump_bytes("ich", dump, h));
    ASSERT_EQ(r.io.size(), 2u);
    EXPECT_FALSE(r.io[0].out);
    EXPECT_EQ(r.io[0].port, 0x4b0);  // low seven bits of register 0x40 dropped, plus 0x30
    EXPECT_EQ(r.io[0].value, 0x20008u);
    EXPECT_TRUE(r.io[1].out);
    // Bits 3 and 17, the two set in 0x20008, are clear in the value written back, which leaves 0.
    EXPECT_EQ(r.io[1].value, 0u);
}

TEST(Run, AFaultEndsThatMachineOnly)
{
    const Machine sample = load_sample({});
    // A query that reads physical memory the host does not back.
    const Result f = run_machine(sample, {}, [] {
        // The volatile pointer keeps the compiler from dropping a read whose result is unused;
        // without the read there would be no fault.
        volatile const uint8_t *p = static_cast<const uint8_t *>(__maddr_to_virt(0x500000));
        (void)*p;
    });
    EXPECT_NE(f.fault.find("phys 0x500000"), std::string::npos) << f.fault;
    // Status 2 marks a fault, apart from 0 for a machine with a table and 1 for one without.
    EXPECT_EQ(exit_status(f), 2);
    EXPECT_FALSE(f.ident[DMI_BIOS_VENDOR].has_value());  // dmi_end_boot never ran
    // The fault must not spoil the process for later machines, so a normal run straight after it
    // has to give complete results.
    const Result next = run_machine(sample);
    EXPECT_TRUE(next.fault.empty());
    EXPECT_EQ(next.ident[DMI_BIOS_VENDOR].value_or(""), "Northwind Firmware Inc.");
}

// --- JSON encoding -----------------------------------------------------------

TEST(Report, EscapeLeavesOnlyPrintableAscii)
{
    // escape() leaves double quotes as they are, while quote() also escapes them and adds the
    // surrounding pair. Both double a backslash, so escaped text cannot be confused with a literal
    // \x1b in the input.
    struct Case {
        std::string bytes, escaped, quoted;
    };
    const std::vector<Case> cases = {
        {"plain text", "plain text", "\"plain text\""},
        {"a\\b \"q\"", "a\\\\b \"q\"", "\"a\\\\b \\\"q\\\"\""},
        {"esc\x1b[2J\x1b]0;t\x07", "esc\\x1b[2J\\x1b]0;t\\x07", "\"esc\\x1b[2J\\x1b]0;t\\x07\""},
        {"\n\t\x7f\x80\xc3\xa9\xff", "\\n\\t\\x7f\\x80\\xc3\\xa9\\xff", "\"\\n\\t\\x7f\\x80\\xc3\\xa9\\xff\""},
        {std::string("nul\0x", 5), "nul\\x00x", "\"nul\\x00x\""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(escape(c.bytes), c.escaped);
        EXPECT_EQ(quote(c.bytes), c.quoted);
    }
    std::string all;
    for (int b = 0; b < 256; b++)
        all += char(b);
    // Covers all 256 byte values. Where char is signed, a byte from 0x80 up that slipped through
    // would be negative and fail the lower bound.
    for (const char c : escape(all))
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);
}

TEST(Report, EveryByteSurvivesJson)
{
    // Starts at 1 because a NUL would end a C string and so cannot be part of one taken from the
    // firmware.
    std::string all;
    for (int b = 1; b < 256; b++)
        all += char(b);
    Result r;
    r.source = "x";
    r.ident[DMI_BIOS_VENDOR] = all;
    r.log = {"<2>" + all + "\n"};
    // Parsing is a check in itself: the parser throws on a bad escape or on bytes that are not
    // UTF-8.
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(json_line(r));
    const std::string back = j["ident"]["bios_vendor"].get<std::string>();
    // Each character back as its UTF-8, U+F780..U+F7FF (the bytes that are no
    // UTF-8 text: here every byte from 0x80 on, none pairing up) as one byte each.
    std::string bytes;
    for (size_t i = 0; i < back.size(); i++) {
        const auto c = static_cast<unsigned char>(back[i]);
        if (c < 0x80) {
            bytes += char(c);
        } else {
            // U+F780 to U+F7FF encode as EF 9E xx or EF 9F xx, so any other lead byte means a
            // different mapping was used.
            ASSERT_EQ(c, 0xEF);
            // The second byte's lowest bit is bit 6 of the original and the third byte holds the
            // low six bits. Byte 0xE9 becomes U+F7E9, stored as EF 9F A9: 0x80 | 1 << 6 | 0x29
            // gives 0xE9 again.
            bytes += char(0x80 | (static_cast<unsigned char>(back[i + 1]) & 1) << 6 |
                          (static_cast<unsigned char>(back[i + 2]) & 0x3F));
            // Together with the loop's own step this passes all three bytes of the character.
            i += 2;
        }
    }
    EXPECT_EQ(bytes, all);
    EXPECT_EQ(j["log"][0].get<std::string>().substr(0, 3), "<2>");
    // An unfilled slot is written as null, which keeps it distinct from a slot holding an empty
    // string.
    EXPECT_TRUE(j["ident"]["bios_version"].is_null());
}

TEST(Report, Utf8Check)
{
    struct Case {
        std::string s;
        bool ok;
    };
    // The accepted samples have sequences of one to four bytes. The refused ones include a lone
    // Latin-1 byte and sequences cut short, besides the forms marked on their lines.
    for (const Case &c : std::vector<Case>{{"plain", true},
                                           {"caf\xc3\xa9", true},
                                           {"\xe2\x82\xac", true},
                                           {"\xf0\x9f\x98\x80", true},
                                           {"caf\xe9", false},
                                           {"\xc3", false},
                                           {"\xc0\xaf", false},          // overlong
                                           {"\xed\xa0\x80", false},      // surrogate
                                           {"\xf4\x90\x80\x80", false},  // past U+10FFFF
                                           {"\xe2\x82", false}})
        EXPECT_EQ(is_utf8(c.s), c.ok) << c.s;
    // Latin-1 byte values are the code points themselves, so 0xE9 becomes U+00E9, encoded as C3
    // A9.
    EXPECT_EQ(latin1_to_utf8("caf\xe9"), "caf\xc3\xa9");
    // The trailing blanks stay inside the closing quote, where they can be seen.
    EXPECT_EQ(quote("a \"b\"\x01\n  "), "\"a \\\"b\\\"\\x01\\n  \"");
}

}  // namespace
}  // namespace dmiscan
