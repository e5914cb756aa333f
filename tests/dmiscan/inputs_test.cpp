// dmidecode's text output rebuilt as a structure table, and the input
// readers' recognition of containers, tested on the core library.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "input/files.h"
#include "run.h"
#include "fleet/walk.h"
#include "input/machine.h"
#include "input/text_report.h"

namespace dmiscan {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Copies by the string's length, so a NUL added with + '\0' is kept. A bare literal ends at its
// first NUL when it becomes a std::string, which is why expected tables give their terminators as
// separate Bytes{0} parts.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The expected bytes of one structure, written out by hand: header, the
// formatted area's bytes given by offset (the rest zero), the strings.
Bytes structure(uint8_t type, uint8_t length, uint16_t handle, std::map<int, uint8_t> bytes,
                std::vector<std::string> strings)
{
    // Room for the four header bytes even if the length is smaller; the length byte below is still
    // stored as given.
    Bytes b(std::max<size_t>(length, 4), 0);
    b[0] = type;
    b[1] = length;
    // The handle is little-endian: 0x0043 becomes 43 00.
    b[2] = uint8_t(handle);
    b[3] = uint8_t(handle >> 8);
    // Offsets count from the start of the structure and are not checked, so they must stay below
    // its length; one below 4 would overwrite the header just written.
    for (auto [at, v] : bytes)
        b[size_t(at)] = v;
    // Strings are numbered from 1 in the order given. The numbers placed through `bytes` must
    // follow that order: {4, 1}, {5, 2} point at the first and second string.
    for (const std::string &s : strings) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    // The string area ends in two NULs. With strings, the last one's terminator is the first of
    // the two; without strings it has to be added here.
    if (strings.empty())
        b.push_back(0);
    b.push_back(0);
    return b;
}

// Joins structures, or pieces of one, into a table with nothing put between them: padding would
// make the byte comparison fail.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The head of an SMBIOS 3 report: a three-part version and no "structures occupying" line. It ends
// with an empty line, so a Handle line can follow directly.
const std::string kHead3 = "# dmidecode 3.5\nGetting SMBIOS data from sysfs.\nSMBIOS 3.2.0 present.\nTable at 0x7FFF0000.\n\n";
// The end-of-table structure as printed. Its handle, 0x00FF, is the one the expected end structure
// in the test below carries.
const std::string kEnd = "Handle 0x00FF, DMI type 127, 4 bytes\nEnd Of Table\n\n";

// One report and the whole table it must become, terminators included.
struct TextCase {
    const char *name;
    std::string text;
    Bytes table;
};

// Compares whole tables, so a wrong string number, a lost structure or one NUL too many fails as
// surely as a wrong string.
TEST(TextReport, RebuildsEveryStructureAndTheIdentityStrings)
{
    // The version ends in a space that must survive. Address and Characteristics are printed but
    // not turned back into bytes: the expected structure leaves their places zero.
    const std::string bios = "Handle 0x0000, DMI type 0, 24 bytes\nBIOS Information\n\tVendor: Dell Inc.\n"
                             "\tVersion: 1.2 \n\tRelease Date: 09/03/2021\n\tAddress: 0xF0000\n"
                             "\tCharacteristics:\n\t\tPCI is supported\n\n";
    // No revision lines: dmidecode prints none for 0xFF bytes.
    const Bytes bios_b = structure(0, 24, 0, {{4, 1}, {5, 2}, {8, 3}, {0x14, 0xFF}, {0x15, 0xFF}, {0x16, 0xFF}, {0x17, 0xFF}},
                                   {"Dell Inc.", "1.2 ", "09/03/2021"});
    const Bytes end_b = structure(127, 4, 0xff, {}, {});
    // "Not Specified" becomes number 0 and takes no string, so the serial after it is number 3,
    // not 4; a UUID cut to 4c4c4544 leaves zeros. <BAD INDEX> becomes one more than the count of
    // strings: with only "P" stored, 2. Among the coded fields, revision 5.17 gives bytes 5 and
    // 17, 2400 MHz is 0x0960 and so 60 09, and a locked rack chassis is 0x17 with the top bit set,
    // 0x97. ARMv8 does not fit the family byte: 0xFE there sends the reader to the word at 0x28,
    // 0x0101.
    const std::vector<TextCase> cases = {
        {"BIOS, then system with Not Specified, then end",
         kHead3 + bios +
             "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n\tManufacturer: Dell Inc.\n"
             "\tProduct Name: Precision 7510\n\tVersion: Not Specified\n\tSerial Number: --\n"
             "\tUUID: 4c4c4544\n\tSKU Number: 06D9\n\tFamily: Precision\n\n" + kEnd,
         cat({bios_b,
              structure(1, 27, 1, {{4, 1}, {5, 2}, {7, 3}, {0x19, 4}, {0x1A, 5}},
                        {"Dell Inc.", "Precision 7510", "--", "06D9", "Precision"}),
              end_b})},
        {"other types keep type, length and handle only",
         kHead3 + "Handle 0x0043, DMI type 7, 19 bytes\nCache Information\n\tSocket Designation: L1 Cache\n\n" +
             "Handle 0x0044, DMI type 2, 8 bytes\nBase Board Information\n\tManufacturer: X\n"
             "\tProduct Name: Y\n\tVersion: Z\n\tSerial Number: S\n\n" + kEnd,
         // A board structure of 8 bytes holds numbers at 4..7 only.
         cat({structure(7, 19, 0x43, {}, {}), structure(2, 8, 0x44, {{4, 1}, {5, 2}, {6, 3}, {7, 4}}, {"X", "Y", "Z", "S"}),
              end_b})},
        {"a number past the last string stays one",
         kHead3 + "Handle 0x0001, DMI type 1, 8 bytes\nSystem Information\n\tManufacturer: <BAD INDEX>\n"
                  "\tProduct Name: P\n\tVersion: Not Specified\n\n",
         structure(1, 8, 1, {{4, 2}, {5, 1}}, {"P"})},
        {"CR LF line ends and a byte-order mark",
         "\xEF\xBB\xBF# dmidecode 3.3\r\nSMBIOS 3.0.0 present.\r\nTable at 0x7FFF0000.\r\n\r\n"
         "Handle 0x0000, DMI type 0, 24 bytes\r\nBIOS Information\r\n\tVendor: V\r\n\tVersion: 1\r\n"
         "\tRelease Date: 01/02/2003\r\n\r\n",
         structure(0, 24, 0, {{4, 1}, {5, 2}, {8, 3}, {0x14, 0xFF}, {0x15, 0xFF}, {0x16, 0xFF}, {0x17, 0xFF}},
                   {"V", "1", "01/02/2003"})},
        {"the inventory's coded fields: revisions, UUID by version, chassis type and lock, family and speed",
         kHead3 + "Handle 0x0000, DMI type 0, 24 bytes\nBIOS Information\n\tBIOS Revision: 5.17\n\n"
                  "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n"
                  "\tUUID: 00112233-4455-6677-8899-AABBCCDDEEFF\n\n"
                  "Handle 0x0003, DMI type 3, 9 bytes\nChassis Information\n\tType: Rack Mount Chassis\n"
                  "\tLock: Present\n\tAsset Tag: Not Specified\n\n"
                  "Handle 0x0004, DMI type 4, 42 bytes\nProcessor Information\n\tFamily: ARMv8\n"
                  "\tManufacturer: Acme\n\tCurrent Speed: 2400 MHz\n\n"
                  "Handle 0x0005, DMI type 4, 26 bytes\nProcessor Information\n\tFamily: Core 2\n"
                  "\tCurrent Speed: Unknown\n\n",
         cat({structure(0, 24, 0, {{0x14, 5}, {0x15, 17}, {0x16, 0xFF}, {0x17, 0xFF}}, {}),
              // SMBIOS 3: the first three fields little-endian.
              structure(1, 27, 1, {{0x08, 0x33}, {0x09, 0x22}, {0x0A, 0x11}, {0x0B, 0x00}, {0x0C, 0x55}, {0x0D, 0x44},
                                   {0x0E, 0x77}, {0x0F, 0x66}, {0x10, 0x88}, {0x11, 0x99}, {0x12, 0xAA}, {0x13, 0xBB},
                                   {0x14, 0xCC}, {0x15, 0xDD}, {0x16, 0xEE}, {0x17, 0xFF}}, {}),
              structure(3, 9, 3, {{5, 0x97}}, {}),
              structure(4, 42, 4, {{6, 0xFE}, {7, 1}, {0x16, 0x60}, {0x17, 0x09}, {0x28, 0x01}, {0x29, 0x01}}, {"Acme"}),
              structure(4, 26, 5, {{6, 0xBE}}, {})})},
        {"dmidecode -u: bytes as given, a string that looks like hex included",
         kHead3 + "Handle 0x0001, DMI type 1, 8 bytes\n\tHeader and Data:\n\t\t01 08 01 00 01 02 00 07\n"
                  "\tStrings:\n\t\t34 31 20 34 32 00\n\t\t41 42\n\t\t41 09 42 20 20 00\n\t\tA.B  \n\n",
         cat({Bytes{1, 8, 1, 0, 1, 2, 0, 7}, text("41 42"), Bytes{0}, text("A\tB  "), Bytes{0, 0}})},
        {"a string longer than one hex row",
         kHead3 + "Handle 0x0000, DMI type 0, 5 bytes\n\tHeader and Data:\n\t\t00 05 00 00 01\n\tStrings:\n"
                  "\t\t30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66\n\t\t67 00\n\t\t0123456789abcdefg\n\n",
         cat({Bytes{0, 5, 0, 0, 1}, text("0123456789abcdefg"), Bytes{0, 0}})},
        {"OEM type: its bytes as hex, its strings as printed",
         kHead3 + "Handle 0x0042, DMI type 255, 8 bytes\nOEM-specific Type\n\tHeader and Data:\n"
                  "\t\tFF 08 42 00 01 02 00 00\n\tStrings:\n\t\t_SIDE3\n\t\t06.9\n\n",
         cat({Bytes{0xff, 8, 0x42, 0, 1, 2, 0, 0}, text("_SIDE3"), Bytes{0}, text("06.9"), Bytes{0, 0}})},
        {"hex that contradicts the Handle line is not taken",
         kHead3 + "Handle 0x0005, DMI type 4, 6 bytes\n\tHeader and Data:\n\t\t04 07 05 00 00 00\n\n",
         structure(4, 6, 5, {}, {})},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.name);
        const RebuiltMachine r = rebuild_from_text("r.txt", text(c.text));
        EXPECT_EQ(r.table, c.table);
        // One address serves for the whole list because each head above prints the same "Table at"
        // line.
        EXPECT_EQ(r.table_address, 0x7FFF0000u);
    }
}

// The wording of the head decides which kind of entry point is built; the structures that follow
// are the same in each case.
TEST(TextReport, EntryPointFollowsThePresenceLine)
{
    // Two structures, the BIOS one and the end-of-table one; the counts checked below come from
    // here.
    const std::string body = "Handle 0x0000, DMI type 0, 24 bytes\nBIOS Information\n\tVendor: V\n\n" + kEnd;
    struct Case {
        const char *name;
        std::string head;
        // The bytes the rebuilt entry point must begin with.
        Bytes anchor;
        uint64_t address;
    };
    // A three-part version without a count line gives _SM3_. "SMBIOS 3.0 present." with a count
    // line gives _SM_, though the version is 3. That case prints no "Table at" line, and its table
    // is put at 0x20, straight after the room for the entry point. The counts 45 and 9 are
    // deliberately not the number of structures in the body.
    const std::vector<Case> cases = {
        {"SMBIOS 3", "SMBIOS 3.3.0 present.\nTable at 0x000E6F40.\n", text("_SM3_"), 0xE6F40},
        {"SMBIOS 2 with its count", "SMBIOS 2.7 present.\n45 structures occupying 2023 bytes.\nTable at 0xBFA8C000.\n",
         text("_SM_"), 0xBFA8C000},
        {"SMBIOS 3.0 through a 2.x entry point", "SMBIOS 3.0 present.\n9 structures occupying 400 bytes.\n", text("_SM_"),
         0x20},
        {"legacy DMI", "Legacy DMI 2.0 present.\n9 structures occupying 400 bytes.\nTable at 0x000F0000.\n",
         text("_DMI_"), 0xF0000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RebuiltMachine r = rebuild_from_text("r.txt", text("# dmidecode 3.3\n" + c.head + "\n" + body));
        // Must stop the test on failure: std::equal below reads as many bytes of the entry point
        // as the anchor has.
        ASSERT_GE(r.entry_point.size(), c.anchor.size());
        EXPECT_TRUE(std::equal(c.anchor.begin(), c.anchor.end(), r.entry_point.begin()));
        EXPECT_EQ(r.table_address, c.address);
        // What was rebuilt is counted, not the 45 or 9 the head claims.
        EXPECT_EQ(r.structures, 2u);
        // The machine boots the rebuilt table: the module walks it and keeps the vendor.
        const Result res = run_machine(load_file_bytes("r.txt", text("# dmidecode 3.3\n" + c.head + "\n" + body), {}));
        EXPECT_TRUE(res.present);
        // Compared as an optional, so an identity string that was never set fails too, rather than
        // passing for an empty one.
        EXPECT_EQ(res.ident[DMI_BIOS_VENDOR], std::optional<std::string>("V"));
        ASSERT_EQ(res.tables.size(), 1u);
        // The module must have found the table through the rebuilt entry point, at the address the
        // report gave.
        EXPECT_EQ(res.tables[0].base, c.address);
    }
    // SMBIOS 2.7: the embedded DMI record says 2.7 and counts both structures.
    const RebuiltMachine r = rebuild_from_text("r.txt", text("# dmidecode 3.3\n" + cases[1].head + "\n" + body));
    // In a 2.x entry point the _DMI_ record starts at byte 16. Its byte 14 holds the version as
    // two decimal digits, 2.7 as 0x27, and its byte 12 the low byte of the structure count: 2
    // here, where the head said 45.
    EXPECT_EQ(r.entry_point[16 + 14], 0x27);
    EXPECT_EQ(r.entry_point[16 + 12], 2);
}

// Pairs a text with the start of the message it must be refused with.
TEST(TextReport, RefusesWhatIsNoReport)
{
    // Nine foreign lines before the version line are too many, while tests below accept one or
    // two. Two reports are an error here because rebuild_from_text gives one machine;
    // for_each_file_machine is the way to read several. The NUL is added to a std::string since a
    // literal would end at it. The last address leaves 16 bytes even in a 64-bit space, fewer than
    // the 24-byte structure needs.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"# dmidecode 3.3\nSMBIOS 3.0.0 present.\n", "r.txt: dmidecode's text output listing no structure"},
        {"a\nb\nc\nd\ne\nf\ng\nh\ni\n# dmidecode 3.3\nHandle 0x0000, DMI type 0, 24 bytes\n", "r.txt: not dmidecode's text output"},
        {"# dmidecode 3.3\nHandle 0x0000, DMI type 0, 24 bytes\n# dmidecode 3.3\nHandle 0x0000, DMI type 0, 24 bytes\n",
         "r.txt: holds 2 dmidecode reports"},
        {"dmidecode 3.3\nHandle 0x0000, DMI type 0, 24 bytes\n", "r.txt: not dmidecode's text output"},
        {std::string("# dmidecode 3.3\nHandle 0x0000, DMI type 0, 24 bytes\n\tVendor: a") + '\0' + "b\n", "r.txt: a NUL byte"},
        {"# dmidecode 3.3\nTable at 0xFFFFFFFFFFFFFFF0.\nHandle 0x0000, DMI type 0, 24 bytes\n",
         "r.txt: its table address runs past the end of the physical address space"},
    };
    for (const auto &[t, error] : cases) {
        SCOPED_TRACE(error);
        try {
            rebuild_from_text("r.txt", text(t));
            // Reached only if nothing was thrown. An exception of another type is not caught below
            // and fails the test through the framework.
            ADD_FAILURE() << "no error";
        } catch (const InputError &e) {
            // rfind with position 0 can match only at the start, so this is a prefix test: the
            // message may go on after the expected words.
            EXPECT_EQ(std::string(e.what()).rfind(error, 0), 0u) << e.what();
        }
    }
}

// A file that cannot be opened gives an empty vector and no error, so a missing file shows only in
// what the caller checks next.
Bytes read_all(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    // The empty braces make a default istreambuf_iterator, which marks the end of the stream; the
    // binary mode above keeps CR LF pairs as they are.
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// What a fleet's files hold around and inside reports: other programs'
// lines first, no entry point, an address a 2.x entry point cannot hold,
// several reports in one file, damaged -u hex. Each case: the machines
// the file gives, in order, and what each says.
TEST(TextReport, FormsOfRealFilesGiveEveryMachineAndSayWhatWasRebuilt)
{
    const std::string bios = "Handle 0x0000, DMI type 0, 24 bytes\nBIOS Information\n\tVendor: V\n\n";
    // A 2.x head without its address line, so that cases can append addresses that do not fit the
    // entry point's 32-bit field.
    const std::string two = "# dmidecode 3.0\nSMBIOS 2.8 present.\n2 structures occupying 40 bytes.\n";
    // Bytes 4 to 7 are string numbers: manufacturer 1 ("A"), product 2 ("B"), version none, serial
    // 7. There is no seventh string; that must not stop the others from being read.
    const std::string u_system = "Handle 0x0001, DMI type 1, 8 bytes\n\tHeader and Data:\n\t\t01 08 01 00 01 02 00 07\n"
                                 "\tStrings:\n\t\t41 00\n\t\tA\n\t\t42 00\n\t\tB\n\n";
    struct Machine1 {
        // The name the machine is handed over with or, for a report that fails, the start of its
        // error message: the name, then ": " and the words.
        std::string name;
        std::optional<std::string> vendor;  // bios_vendor, product_name as the module keeps them
        std::optional<std::string> product;
        bool present;
        std::vector<std::string> warnings;  // the start of each warning after "r.txt"
    };
    // One file and the machines it must give, in file order.
    struct Case {
        const char *name;
        std::string text;
        std::vector<Machine1> machines;
        uint64_t address = 0;  // of the first machine's table, when it has one
    };
    // Reports are numbered by their place in the file, failed ones included, so the one after #3's
    // error is #4. A broken first hex row loses the string numbers with it: "B" is still stored,
    // but no product points at it. A broken second row leaves them intact, and the product is
    // kept. In the contradicting case the hex says handle 1 and has 4 bytes, against handle 0 and
    // 24 bytes in the Handle line. Where hex and text disagree, each row counts as a string of its
    // own: "41 00" is number 1 and "Z" number 2, which the product byte names.
    const std::vector<Case> cases = {
        {"another program's lines before the report, kept as warnings",
         "[proxychains] DLL init: proxychains-ng 4.16\nERROR: ld.so: object x\n" + kHead3 + bios + kEnd,
         {{"r.txt", "V", std::nullopt, true,
           {": line 1 is not dmidecode's (another program's, before the report): [proxychains] DLL init",
            ": line 2 is not dmidecode's (another program's, before the report): ERROR: ld.so"}}},
         0x7FFF0000},
        {"no entry point found: a machine without tables",
         "ERROR: ld.so: x\n# dmidecode 3.3\n# No SMBIOS nor DMI entry point found, sorry.\n",
         {{"r.txt", std::nullopt, std::nullopt, false, {": line 1 is not dmidecode's"}}}},
        {"a 2.x table address printed sign-extended: rebuilt at its low 32 bits",
         two + "Table at 0xFFFFFFFF8D313000.\n\n" + bios + kEnd,
         {{"r.txt", "V", std::nullopt, true,
           {": the table address 0xffffffff8d313000 does not fit an SMBIOS 2 entry point; the table is rebuilt at "
            "0x8d313000"}}},
         0x8D313000},
        {"a 2.x table address past 4 GiB whose low half leaves no room: rebuilt at 0x20",
         two + "Table at 0x1FFFFFFF0.\n\n" + bios + kEnd,
         {{"r.txt", "V", std::nullopt, true, {": the table address 0x1fffffff0 does not fit"}}},
         0x20},
        {"several reports: a machine each, the second without tables, the third's error its own",
         kHead3 + bios + kEnd + "# dmidecode 3.3\n# No SMBIOS nor DMI entry point found, sorry.\n" + kHead3 +
             "\n" + kHead3 + u_system + kEnd,
         {{"r.txt", "V", std::nullopt, true, {}},
          {"r.txt#2", std::nullopt, std::nullopt, false, {}},
          {"r.txt#3: dmidecode's text output listing no structure", std::nullopt, std::nullopt, false, {}},
          {"r.txt#4", std::nullopt, "B", true, {}}},
         0x7FFF0000},
        {"a -u row that is not hex: its bytes zeros, said; the rest and the strings kept",
         kHead3 + "Handle 0x0001, DMI type 1, 20 bytes\n\tHeader and Data:\n\t\t01 14 01 00 01 02 00 07 08 09 0A 0B 0C 0D 0E 0F\n"
                  "\t\t10 1X 12 13\n\tStrings:\n\t\t41 00\n\t\tA\n\t\t42 00\n\t\tB\n\n" + kEnd,
         {{"r.txt", std::nullopt, "B", true,
           {": structure 0x0001 (type 1): Header and Data row 2 is not hex (\"10 1X 12 13\"); its bytes are rebuilt "
            "as zeros"}}},
         0x7FFF0000},
        {"a -u header row that is not hex: the Handle line gives the header",
         kHead3 + "Handle 0x0001, DMI type 1, 8 bytes\n\tHeader and Data:\n\t\t01 08 01 00 01 02 00 G7\n"
                  "\tStrings:\n\t\t41 00\n\t\tA\n\t\t42 00\n\t\tB\n\n" + kEnd,
         {{"r.txt", std::nullopt, std::nullopt, true, {": structure 0x0001 (type 1): Header and Data row 1 is not hex"}}},
         0x7FFF0000},
        {"hex that contradicts the Handle line: rebuilt from the Handle line and the fields, said",
         kHead3 + "Handle 0x0000, DMI type 0, 24 bytes\n\tHeader and Data:\n\t\t00 18 01 00\n\tVendor: V\n\n" + kEnd,
         {{"r.txt", "V", std::nullopt, true,
           {": structure 0x0000 (type 0): its Header and Data (4 bytes) does not agree with its Handle line"}}},
         0x7FFF0000},
        {"-u strings whose hex and text disagree: taken as printed, said",
         kHead3 + "Handle 0x0001, DMI type 1, 8 bytes\n\tHeader and Data:\n\t\t01 08 01 00 01 02 00 07\n"
                  "\tStrings:\n\t\t41 00\n\t\tZ\n\n" + kEnd,
         {{"r.txt", std::nullopt, "Z", true,
           {": structure 0x0001 (type 1): its Strings are not dmidecode -u's hex and printed pairs"}}},
         0x7FFF0000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        // Machines handed over so far; the callback advances it, and the check after the call uses
        // it.
        size_t i = 0;
        // The callback receives a name and a `load` to call. A broken report throws from `load`,
        // inside the callback's own try, and so does not keep the reports after it from being
        // handed over.
        for_each_file_machine("r.txt", text(c.text), {}, [&](const std::string &name, const auto &load) {
            // A failed ASSERT returns from the lambda only, so the reader goes on; what matters is
            // that an extra machine never indexes past the expected list.
            ASSERT_LT(i, c.machines.size()) << name;
            // Advanced before `load` runs, so that a report that throws still counts as a machine
            // seen.
            const Machine1 &want = c.machines[i++];
            try {
                const Machine m = load();
                // This also catches a report that loads where an error was expected: its name
                // "r.txt#3" differs from the longer text in want.name.
                EXPECT_EQ(name, want.name);
                EXPECT_EQ(m.name, want.name);
                // The counts must agree exactly, so an unexpected warning fails; the loop below
                // then indexes both lists within their ends.
                ASSERT_EQ(m.warnings.size(), want.warnings.size());
                for (size_t k = 0; k < want.warnings.size(); k++)
                    EXPECT_EQ(m.warnings[k].rfind("r.txt" + want.warnings[k], 0), 0u) << m.warnings[k];
                const Result r = run_machine(m);
                EXPECT_TRUE(r.fault.empty()) << r.fault;
                EXPECT_EQ(r.present, want.present);
                EXPECT_EQ(r.ident[DMI_BIOS_VENDOR], want.vendor);
                EXPECT_EQ(r.ident[DMI_PRODUCT_NAME], want.product);
                // `i` has already moved on, so 1 means the first machine, the only one whose
                // address the case gives.
                if (want.present && i == 1) {
                    ASSERT_EQ(r.tables.size(), 1u);
                    // 0xFFFFFFFF8D313000 keeps its low half, 0x8D313000. The low half of
                    // 0x1FFFFFFF0 is 0xFFFFFFF0, only 16 bytes below 4 GiB, so that table moves to
                    // 0x20 instead.
                    EXPECT_EQ(r.tables[0].base, c.address);
                }
            } catch (const InputError &e) {
                // An error is expected where the name carries its message.
                EXPECT_NE(want.name.find(": "), std::string::npos) << e.what();
                EXPECT_EQ(std::string(e.what()).rfind(want.name, 0), 0u) << e.what();
                // Up to the first colon the expected text is the bare name, such as r.txt#3.
                EXPECT_EQ(name, want.name.substr(0, want.name.find(':')));
            }
        });
        // Catches the opposite of the check inside the callback: fewer machines than expected.
        EXPECT_EQ(i, c.machines.size());
    }
}

// The real files behind the forms above.
TEST(TextReport, RealReportsAtTheEdgesOfFleets)
{
    // The directory comes from a macro set when the test is built; where it does not exist the
    // test is skipped, not failed.
    const fs::path dir = DMI_TEXT_REPORTS_EDGE_DIR;
    if (!fs::is_directory(dir))
        GTEST_SKIP() << "edge text reports not found at " << dir;
    struct Case {
        const char *file;
        std::optional<std::string> product;  // product_name; none: no tables
        const char *warning;                 // the start of the one warning after the path
    };
    const std::vector<Case> cases = {
        {"acer-aspire-vx5-591g-87c2fe.txt", "Aspire VX5-591G",
         ": line 1 is not dmidecode's (another program's, before the report): [proxychains]"},
        {"lenovo-ideacentre-aio-510-22ish-59656c.txt", "F0CB00N3RK",
         ": the table address 0xffffffff8d313000 does not fit an SMBIOS 2 entry point; the table is rebuilt at 0x8d313000"},
        {"raspberry-pi-38cbe7.txt", std::nullopt, ": line 1 is not dmidecode's (another program's, before the report): ERROR: ld.so"},
    };
    for (const Case &c : cases) {
        const std::string path = (dir / c.file).string();
        SCOPED_TRACE(path);
        // The full path is passed as the name because warnings begin with the name, and the prefix
        // check below includes it.
        const Machine m = load_file_bytes(path, read_all(path), {});
        // Exactly one warning, and at least one before the first is read.
        ASSERT_EQ(m.warnings.size(), 1u);
        EXPECT_EQ(m.warnings[0].rfind(path + c.warning, 0), 0u) << m.warnings[0];
        const Result r = run_machine(m);
        EXPECT_EQ(r.present, c.product.has_value());
        // Where no product is expected both sides are empty optionals, so this also checks that
        // nothing was set for a machine without tables.
        EXPECT_EQ(r.ident[DMI_PRODUCT_NAME], c.product);
    }
}

// dmidecode's output for a dump, or "" when dmidecode cannot be run.
std::string dmidecode(const std::string &args)
{
    std::string out;
    // The arguments go through the shell as they are, so a caller quotes a path itself. Error
    // output is dropped and only the report is returned.
    FILE *p = popen(("dmidecode " + args + " 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose waits for the command and gives its exit status. On failure even output already read
    // is discarded, so a caller never takes half a report for a whole one.
    return pclose(p) == 0 ? out : "";
}

// Goes from dump to report and back to a table, with dmidecode itself as the printer, so the
// reader is held against its real output and not only against texts written by hand.
TEST(TextReport, DmidecodeDashUOfEveryCorpusDumpRebuildsItsTableByteForByte)
{
    const fs::path corpus = DMI_FIRMWARE_DIR;
    if (!fs::is_directory(corpus))
        GTEST_SKIP() << "firmware corpus not found at " << corpus;
    // A cheap run to find out whether the command can be started at all; the empty result is the
    // signal.
    if (dmidecode("--version").empty())
        GTEST_SKIP() << "dmidecode not installed";
    // Counts the dumps used, so that a corpus directory holding none of them fails at the end
    // instead of passing with nothing tested.
    int items = 0;
    for (const auto &item : fs::directory_iterator(corpus)) {
        for (const char *name : {"dump.bin", "dump-smbios2.bin"}) {
            const fs::path dump = item.path() / name;
            if (!fs::exists(dump))
                continue;
            SCOPED_TRACE(dump.string());
            items++;
            const std::string report = dmidecode("-u --from-dump '" + dump.string() + "'");
            ASSERT_FALSE(report.empty());
            const RebuiltMachine r = rebuild_from_text(dump.string() + ".txt", text(report));
            // Marks a table taken from the report's own bytes, which the -u form makes possible;
            // the plain report further down is held only to the same identity.
            EXPECT_TRUE(r.exact);
            const Bytes d = read_all(dump);
            // dmidecode lists the structures up to the end-of-table one; the
            // rebuilt table is the dump's table up to there.
            ASSERT_GE(d.size(), 0x20 + r.table.size());
            // In a dump file the entry point takes the first 0x20 bytes and the table follows. The
            // size check above keeps the end iterator within the dump.
            EXPECT_EQ(r.table, Bytes(d.begin() + 0x20, d.begin() + 0x20 + long(r.table.size())));
            // The plain report rebuilds a table the module takes the same identity from.
            const std::string plain = dmidecode("--from-dump '" + dump.string() + "'");
            const Result from_text = run_machine(load_file_bytes("t.txt", text(plain), {}));
            const Result from_dump = run_machine(load_dump_bytes("d.bin", d, {}));
            // Both sides go through the same module, one from the printed text and one from the
            // raw dump, so a difference comes from the rebuilding.
            EXPECT_EQ(from_text.ident, from_dump.ident);
            EXPECT_EQ(from_text.bios_date.year, from_dump.bios_date.year);
        }
    }
    EXPECT_GT(items, 0);
}

// An independent walk of a table by the structure rules (header, formatted
// area, strings up to the double NUL): (type, length, handle) of each.
std::vector<std::array<unsigned, 3>> headers_of(const Bytes &t)
{
    // Each entry is type, length, handle, in that order; callers that compare with it must use the
    // same order.
    std::vector<std::array<unsigned, 3>> out;
    size_t at = 0;
    // Fewer than four bytes cannot hold a header, so the walk ends there instead of reading past
    // the table.
    while (at + 4 <= t.size()) {
        out.push_back({t[at], t[at + 1], unsigned(t[at + 2] | t[at + 3] << 8)});
        // The strings start after the formatted area. A length below 4 is taken as 4, so the walk
        // gets past the header whatever the byte says.
        size_t s = at + std::max<size_t>(t[at + 1], 4);
        // Stops on the first of two zero bytes in a row. The bound is tested first, so a table cut
        // off before its double NUL ends the loop without reading beyond it.
        while (s + 1 < t.size() && (t[s] || t[s + 1]))
            s++;
        // Steps over both NULs: an end-of-table structure of length 4 without strings takes 6
        // bytes. If the double NUL was missing, this lands past the end and the outer loop stops.
        at = s + 2;
    }
    return out;
}

// Holds the rebuilt tables against a second, simpler reading of the same files, so that no
// expected bytes need to be stored.
TEST(TextReport, EveryReportOfRealMachinesKeepsEveryStructureItLists)
{
    const fs::path dir = DMI_TEXT_REPORTS_DIR;
    if (!fs::is_directory(dir))
        GTEST_SKIP() << "text reports not found at " << dir;
    int reports = 0;
    for (const auto &e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".txt")
            continue;
        SCOPED_TRACE(e.path().string());
        reports++;
        const Bytes b = read_all(e.path());
        // The Handle lines, read here on their own.
        std::vector<std::array<unsigned, 3>> listed;
        std::istringstream in(std::string(b.begin(), b.end()));
        std::string line;
        while (std::getline(in, line)) {
            unsigned h, t, l;
            // Three conversions are required, so other lines that begin with "Handle" do not
            // count. The line gives handle, type, length; they are stored as type, length, handle
            // to match headers_of.
            if (std::sscanf(line.c_str(), "Handle 0x%x, DMI type %u, %u bytes", &h, &t, &l) == 3)
                listed.push_back({t, l, h});
        }
        const RebuiltMachine r = rebuild_from_text(e.path().string(), b);
        // Compares order as well as content: a structure dropped, doubled or swallowed by its
        // neighbour shifts the lists apart.
        EXPECT_EQ(headers_of(r.table), listed);
        const Result res = run_machine(load_file_bytes(e.path().string(), b, {}));
        EXPECT_TRUE(res.present);
        EXPECT_TRUE(res.fault.empty()) << res.fault;
    }
    // The exact number of reports in the directory. It has to change when one is added or removed,
    // and it stops a partly missing set from passing.
    EXPECT_EQ(reports, 25);
}

// Reports cut short and damaged, as pasted into bug reports: each is refused
// with InputError or rebuilt, never read out of bounds (the suite runs
// under ASan in CI), and what is rebuilt walks as one structure per
// Handle line taken.
TEST(TextReport, DamagedReportsAreRefusedOrRebuiltWhole)
{
    const fs::path dir = DMI_TEXT_REPORTS_DIR;
    const fs::path base = dir / "dell-precision-7510-f4870c.txt";
    if (!fs::exists(base))
        GTEST_SKIP() << "text reports not found at " << dir;
    const Bytes whole = read_all(base);
    // A fixed seed gives the same 400 damaged texts on each run, so a failure can be repeated.
    uint32_t rng = 12345;
    // Unsigned 32-bit arithmetic wraps by definition, which the generator relies on.
    auto next = [&] { return rng = rng * 1103515245u + 12345u; };
    int rebuilt = 0, refused = 0;
    for (int i = 0; i < 400; i++) {
        // Keeps between 0 and size - 1 bytes, so the last byte is always cut off and an empty
        // report is possible.
        Bytes b(whole.begin(), whole.begin() + long(next() % whole.size()));
        // Overwrites up to seven bytes. The test for an empty text must stay, as the index below
        // is a remainder by its size.
        for (int k = 0, flips = int(next() % 8); k < flips && !b.empty(); k++)
            b[next() % b.size()] = uint8_t(next() >> 8);
        try {
            const RebuiltMachine r = rebuild_from_text("cut.txt", b);
            // Every structure rebuilt lies where the walk finds it: none swallows the next.
            EXPECT_EQ(r.structures, headers_of(r.table).size());
            rebuilt++;
        } catch (const InputError &) {
            refused++;
        }
    }
    // Both outcomes must occur: if every text were refused, or every one rebuilt, the loop would
    // have exercised only one of the two paths.
    EXPECT_GT(rebuilt, 0);
    EXPECT_GT(refused, 0);
}

// The reader finds line ends a block of bytes at a time: where a report's
// lines fall against those blocks changes nothing. A real report behind a
// preamble line of every length from 0 to 64 bytes, with LF or CR LF ends,
// with or without its last line end, rebuilds the same table. A NUL
// anywhere after "# dmidecode 3", in that line, in the first of two
// reports, just before or after its end or far into the second, refuses the
// whole file: one error, no machine handed on.
TEST(TextReport, WhereLinesAndNulsFallInTheTextChangesNothing)
{
    const fs::path base = fs::path(DMI_TEXT_REPORTS_DIR) / "google-panther-87d4c0.txt";
    if (!fs::exists(base))
        GTEST_SKIP() << "text reports not found at " << base;
    const Bytes raw = read_all(base);
    const std::string lf(raw.begin(), raw.end());
    // Puts a CR before each LF, so the two bodies differ in their line ends and in nothing else.
    const std::string crlf = [&] {
        std::string t;
        for (const char c : lf)
            t += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return t;
    }();
    // The untouched file gives the reference for the 260 variants below: two kinds of line end,
    // with and without the last one, 65 shifts.
    const RebuiltMachine want = rebuild_from_text("r.txt", raw);
    ASSERT_GT(want.structures, 10u);
    for (const std::string *body : {&lf, &crlf})
        for (const bool last_end : {true, false})
            for (size_t shift = 0; shift <= 64; shift++) {
                SCOPED_TRACE((body == &lf ? "LF, shift " : "CR LF, shift ") + std::to_string(shift) +
                             (last_end ? "" : ", no last line end"));
                // The preamble takes exactly `shift` bytes, its line end included: shift 5 is
                // "xxxx" and a LF, shift 1 an empty line, shift 0 nothing.
                std::string t = (shift ? std::string(shift - 1, 'x') + "\n" : "") + *body;
                // Removes the empty lines at the end too, so the text stops right after the last
                // character of its last line.
                if (!last_end)
                    while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
                        t.pop_back();
                const RebuiltMachine r = rebuild_from_text("r.txt", text(t));
                EXPECT_EQ(r.table, want.table);
                EXPECT_EQ(r.entry_point, want.entry_point);
                // The preamble line gets one warning, even when it is empty (shift 1); without it
                // there must be none.
                EXPECT_EQ(r.warnings.size(), shift ? 1u : 0u);
            }

    // The same report twice, so the second begins at offset lf.size(), where the denser NUL
    // positions below are centred.
    const std::string two = lf + lf;
    const size_t version = std::strlen("# dmidecode 3"), second = lf.size();
    // The offsets below count from the version line, so the file must start with it, without a
    // preamble.
    ASSERT_EQ(two.rfind("# dmidecode 3", 0), 0u);
    std::vector<size_t> at;
    // From the minor version up to the first line end and the byte after it, one by one.
    for (size_t i = version; i < lf.find('\n') + 2; i++)
        at.push_back(i);
    // A coarse sweep over both reports. The step is odd, so over the sweep the positions fall at
    // differing places within blocks of a power-of-two size.
    for (size_t i = version; i < two.size(); i += 29)
        at.push_back(i);
    // Each byte on both sides of the join between the two reports.
    for (size_t i = second - 130; i < second + 130; i++)
        at.push_back(i);
    // The last bytes of the text, where a reader working in blocks has less than a full block
    // left.
    for (size_t i = two.size() - 70; i < two.size(); i++)
        at.push_back(i);
    for (const size_t i : at) {
        SCOPED_TRACE("NUL at " + std::to_string(i));
        // Replaces a byte instead of inserting one, so the other positions stay where they were.
        std::string t = two;
        t[i] = '\0';
        size_t machines = 0;
        std::vector<std::string> errors;
        for_each_report(
            "r.txt", t, [&](RebuiltMachine &) { machines++; },
            [&](const InputError &e) { errors.push_back(e.what()); });
        // Holds for a NUL in the second report as well, so the whole text must have been looked
        // through before the first machine is handed on.
        EXPECT_EQ(machines, 0u);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "r.txt: a NUL byte in dmidecode's text output; not a text file");
    }
}

// "N structures occupying M bytes." sizes the room the table is rebuilt in
// and no more: a size far below or far above the table's (1 byte, the text
// ten times over) rebuilds the same table and entry point as the true one.
TEST(TextReport, ItsSizeLineIsRoomNotTheTable)
{
    const fs::path base = fs::path(DMI_TEXT_REPORTS_DIR) / "apple-macbook5-2-42bd2a.txt";
    if (!fs::exists(base))
        GTEST_SKIP() << "text reports not found at " << base;
    const Bytes raw = read_all(base);
    const std::string t(raw.begin(), raw.end());
    const size_t at = t.find(" structures occupying ");
    ASSERT_NE(at, std::string::npos);
    // The digits alone lie between `from` and `to`; the words around them are kept when the text
    // is edited.
    const size_t from = at + std::strlen(" structures occupying "), to = t.find(' ', from);
    const RebuiltMachine want = rebuild_from_text("r.txt", raw);
    // Makes sure that the sizes 0 and 1 below really are far too small for this table.
    ASSERT_GT(want.table.size(), 1000u);
    const std::vector<std::string> sizes = {"1", "0", std::to_string(want.table.size()), std::to_string(10 * t.size())};
    for (const std::string &size : sizes) {
        SCOPED_TRACE(size + " bytes");
        const std::string edited = t.substr(0, from) + size + t.substr(to);
        const RebuiltMachine r = rebuild_from_text("r.txt", text(edited));
        EXPECT_EQ(r.table, want.table);
        // The entry point must match too, so the length it records has to come from the rebuilt
        // table and not from the edited line.
        EXPECT_EQ(r.entry_point, want.entry_point);
    }
}

// Without root the hint asks for root whether or not this is a container, because that comes
// first; only root is told about containers or the kernel.
TEST(Input, TheRunningMachinesHintFitsTheUser)
{
    struct Case {
        bool root, container;
        // Words the hint must hold, and words that would mislead this user and must not appear.
        const char *says, *never;
    };
    const Case cases[] = {
        {false, false, "run as root", "container"},
        {false, true, "run as root", "container"},
        {true, true, "a container does not see the host's firmware tables", "run as root"},
        {true, false, "this kernel exports no firmware tables", "run as root"},
    };
    for (const Case &c : cases) {
        const std::string hint = running_hint(c.root, c.container);
        EXPECT_NE(hint.find(c.says), std::string::npos) << hint;
        EXPECT_EQ(hint.find(c.never), std::string::npos) << hint;
        // The sample is offered in each of the four situations.
        EXPECT_NE(hint.find("--sample"), std::string::npos) << hint;
    }
}

TEST(Input, ContainersAreRecognisedByTheirFirstBytes)
{
    // A tar header has no mark at its start: "ustar" stands at byte 257 of the 512-byte block, so
    // recognising it takes more than the first few bytes.
    Bytes tar(512, 0);
    std::memcpy(tar.data() + 257, "ustar", 5);
    // Near misses stand beside the real marks: "BZh" needs a digit after it, so 'x' there is
    // plain, and PK 07 08 is plain while 03 04 and 05 06 are archives. A lone 0x1f is shorter than
    // the gzip mark, and the empty input may come with a null pointer, so the size has to be
    // checked before the bytes.
    const std::vector<std::pair<Bytes, Container>> cases = {
        {{0x1f, 0x8b, 8, 0}, Container::Compressed},
        {{0xfd, '7', 'z', 'X', 'Z', 0}, Container::Compressed},
        {{0x28, 0xb5, 0x2f, 0xfd, 0}, Container::Compressed},
        {{'B', 'Z', 'h', '9'}, Container::Compressed},
        {{'B', 'Z', 'h', 'x'}, Container::Plain},
        {tar, Container::Archive},
        {text("PK\x03\x04"), Container::Archive},
        {text("PK\x05\x06"), Container::Archive},
        {text("070701"), Container::Archive},
        {text("!<arch>\n"), Container::Archive},
        {{'7', 'z', 0xbc, 0xaf, 0x27, 0x1c}, Container::Archive},
        {text("PK\x07\x08"), Container::Plain},
        {text("_SM3_"), Container::Plain},
        {text("# dmidecode 3.3\n"), Container::Plain},
        {{0x1f}, Container::Plain},
        {{}, Container::Plain},
    };
    for (const auto &[b, kind] : cases)
        EXPECT_EQ(container_of(b.data(), b.size()), kind) << b.size();
}

}  // namespace
}  // namespace dmiscan
