// fuzz_seeds: writes the seed corpus of every fuzz target, in each
// target's input layout, from the project's firmware builders and, when
// the directory is given and present, from the firmware corpus.
//
// usage: fuzz_seeds OUT_DIR [FIRMWARE_DIR]
// Writes OUT_DIR/<target>/<name> and prints how many seeds each target got.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "fw/firmware.h"
#include "fw/machine.h"
#include "sim/identity.h"
#include "targets.h"

using fuzz::Bytes;

namespace {

// Turns firmware images, identity strings, dates and quirk-table text into input files for the
// fuzz targets. Each producer fills a target's Recipe, passes it through that target's encode()
// and hands the bytes to write(), which stores the file and counts it; C table text goes to
// write() as it is. main sets g_out before any producer runs, and runs corpus_boot_seeds ahead of
// date_seeds and match_seeds because it appends to the lists they read. The corpus is optional:
// without it the producers work from built-in data alone.
std::map<std::string, int> g_count;
// Root of the output tree. write() reads it, so it must be set before the first seed is written.
std::string g_out;

// The target string is both the directory name and the key in g_count, so it must equal a name in
// fuzz::targets() for main's summary to find it. Writing the same name twice replaces the file but
// counts two.
void write(const std::string &target, const std::string &name, const Bytes &b)
{
    const std::string dir = g_out + "/" + target;
    // The results of both mkdir calls are ignored because the directories usually exist already;
    // one that could not be made shows up below as a stream that did not open. Only the last path
    // component is created, so the parent of OUT_DIR must exist.
    mkdir(g_out.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    if (!f) {
        std::fprintf(stderr, "fuzz_seeds: %s/%s: cannot write\n", dir.c_str(), name.c_str());
        std::exit(1);
    }
    g_count[target]++;
}

// Tells a file that cannot be opened (nullopt) from an empty one (an empty Bytes), so callers can
// treat corpus files as optional.
std::optional<Bytes> read(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return std::nullopt;
    return Bytes((std::istreambuf_iterator<char>(f)), {});
}

// A directory that cannot be opened gives an empty list, just like an empty one, so callers can
// loop over the result without a check.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order. Sorting keeps the order of seeds, and so the numbers in their
    // names, the same from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

// A file named PREFIX@0xADDR.bin: its address.
std::optional<uint64_t> at_address(const std::string &name, const std::string &prefix)
{
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (name.rfind(prefix + "@0x", 0) != 0)
        return std::nullopt;
    return std::stoull(name.substr(prefix.size() + 3), nullptr, 16);
}

// Up to n bytes from offset at, clipped to the buffer: 46 bytes asked for at 0xFFF0 of a
// 0x10000-byte image give 16. An offset at or past the end gives an empty result.
Bytes slice(const Bytes &b, size_t at, size_t n)
{
    if (at >= b.size())
        return {};
    return Bytes(b.begin() + long(at), b.begin() + long(std::min(b.size(), at + n)));
}

// --- Machines from the builders -------------------------------------------

struct Named {
    // Becomes the first part of seed file names, so it must be unique in builder_tables and hold
    // no slash.
    std::string name;
    fw::Table table;
};

std::vector<Named> builder_tables()
{
    std::vector<Named> t;
    t.push_back({"sample", fw::sample_table()});
    fw::Table toshiba;
    toshiba.structures = {fw::bios("TOSHIBA", "V1.20", "10/04/99"), fw::system("TOSHIBA", "S4030CDT/4.3", "1"),
                          fw::end_of_table()};
    t.push_back({"toshiba", toshiba});
    fw::Table intel;
    intel.structures = {fw::bios("Intel Corp.", "SOX5810J.86A", "03/19/2009"),
                        fw::board("Intel Corporation", "DX58SO", "AAE29331-501"), fw::end_of_table()};
    t.push_back({"intel-ich10", intel});
    fw::Table ibm;
    ibm.structures = {fw::bios("IBM", "1.0", "1/2/2003"), fw::system("FUJITSU SIEMENS", "PRIMERGY T850", ""),
                      fw::board("IBM", "2629H1G", ""), fw::end_of_table()};
    t.push_back({"ibm-fsc", ibm});
    // Four zero bytes where headers are expected, no end-of-table.
    fw::Table zero;
    fw::Structure z;
    z.type = 0;
    // Zero counts as an override here, since the "not set" value is -1. With type and handle also
    // 0, the whole four-byte header is zero.
    z.length_override = 0;
    zero.structures = {z, fw::bios("V", "", "2/29/00"), z};
    t.push_back({"zero-length", zero});
    fw::Table two;
    // Two BIOS and two system structures make it matter which one supplies a string: the first
    // BIOS structure has only a version, the second has all three. The board lies behind the
    // end-of-table structure, so a walk that goes on past the end would pick it up.
    two.structures = {fw::bios("", "1.1", ""), fw::bios("Second", "2.2", "07/04/1776"),
                      fw::system("A", "B", "C"), fw::system("D", "E", "F"), fw::end_of_table(),
                      fw::board("after", "end", "x")};
    t.push_back({"repeats", two});
    return t;
}

void legacy_seeds(const std::vector<Named> &tables)
{
    using namespace fuzz::legacy;
    for (const Named &n : tables) {
        const Bytes table = n.table.bytes();
        // As SeaBIOS lays it out: the SMBIOS 2.x entry point, the table 0x20 behind it.
        {
            // The address in the entry point has to agree with the recipe: 0xF5A20 is offset
            // 0x5A20 of the F segment at 0xF0000. The record at 0x5A00 is 31 bytes long, so it
            // ends just before the table.
            const fw::SmbiosEp ep = fw::smbios_for(n.table, 0xF5A20);
            Recipe s;
            s.flags = kFixSums | kTableInFseg;
            s.table_at = 0x5A20;
            s.records = {{0x5A00, ep.bytes()}};
            s.table = table;
            write("legacy_boot", n.name + "-smbios2", encode(s));
            // The recipe is changed in place, so this seed is the machine above plus a failing
            // allocation, not a fresh one.
            s.flags |= kAcpiForce;
            s.fail_alloc_nth = 2;
            write("legacy_boot", n.name + "-smbios2-oom", encode(s));
        }
        // A bare DMI record, table high, linked; and an SMBIOS 3 record beside one.
        {
            fw::DmiEp dmi;
            // The address stays 0 in this record and in the SMBIOS 3 one; kLink has the target
            // point them at the table. Only the structure count must come from here.
            dmi.num_structures = n.table.count();
            fw::Smbios3Ep v3;
            Recipe s;
            s.flags = kFixSums | kLink | kSetLength | kIch10;
            s.device = 1;
            s.smi_ctl = 0x20008;
            s.table_at = 0x40;
            s.records = {{0x0000, dmi.bytes()}};
            s.table = table;
            write("legacy_boot", n.name + "-dmi", encode(s));
            // 0xFFD0 lies on a 16-byte boundary close to the end of the segment, and the 24-byte
            // record ends at 0xFFE8, still inside it. The _DMI_ record at 0 stays in the recipe.
            s.records.push_back({0xFFD0, v3.bytes()});
            write("legacy_boot", n.name + "-smbios3", encode(s));
            s.refuse_map_nth = 1;
            write("legacy_boot", n.name + "-refused", encode(s));
        }
    }
}

void efi_seeds(const std::vector<Named> &tables)
{
    using namespace fuzz::efi;
    for (const Named &n : tables) {
        fw::Smbios3Ep v3;
        fw::SmbiosEp v2;
        v2.dmi.num_structures = n.table.count();
        Recipe s;
        s.flags = kFixSums | kLink | kSetLength;
        s.ep3 = v3.bytes();
        s.ep2 = v2.bytes();
        s.table = n.table.bytes();
        // Each pair places the SMBIOS 3 entry point first and the 2.x one second. Together they
        // cover both present, either one missing, and addresses that are zero, overlapping or
        // otherwise awkward.
        const std::pair<Where, Where> places[] = {{Own, Own}, {Absent, Own}, {Own, Absent}, {Zero, OverOther},
                                                  {OverOther, Own}, {InTable, Own}, {Top, Raw}};
        int i = 0;
        for (auto [w3, w2] : places) {
            s.smbios3 = w3;
            s.smbios = w2;
            // Uses i before the name below advances it, so seed -0 has delta 0, seed -1 has 8 and
            // seed -6 has 48.
            s.delta = uint8_t(i * 8);
            write("efi_boot", n.name + "-" + std::to_string(i++), encode(s));
        }
        s.smbios3 = Own;
        s.smbios = Own;
        s.refuse_map_nth = 3;  // the SMBIOS 3 table: the 2.x one is walked instead
        s.flags |= kTwoTables | kIch10;
        // Half the table's bytes, so the cut between the two tables falls inside the data rather
        // than at an end.
        s.split = uint16_t(s.table.size() / 2);
        write("efi_boot", n.name + "-fallback", encode(s));
    }
}

void date_seeds(const std::vector<std::string> &dates)
{
    using namespace fuzz::date_input;
    int i = 0;
    for (const std::string &d : dates) {
        Recipe s;
        s.vendor = "Vendor";
        // Dates of odd length come with a version string that itself looks like a date, so a
        // lookup that reads the wrong string shows up.
        s.version = d.size() % 2 ? "1/2/3" : "";
        s.date = d;
        // Every third seed asks for slot 3, the BIOS date; the others spread over -2..11, which
        // takes in values on both sides of the slots 1..9. For example i = 1 gives -1, i = 13
        // gives 11 and i = 14 gives -2.
        s.field = int8_t(i % 3 == 0 ? 3 : i % 14 - 2);
        // Steps through all eight combinations of the three low bits.
        s.null_mask = uint8_t(i % 8);
        write("date", "date-" + std::to_string(i++), encode(s));
    }
}

void match_seeds(const std::vector<std::array<std::string, 9>> &idents)
{
    using namespace fuzz::match_input;
    int i = 0;
    for (const auto &id : idents) {
        Recipe s;
        // The array counts from 0 and the slots from 1: id[3] is slot 4, id[7] is slot 8. The
        // criteria below use slot numbers, so their index into id is one less.
        for (int k = 0; k < 9; k++)
            s.ident[k] = id[size_t(k)];
        Row any;  // no criteria: matches every machine
        any.ident = "any";
        any.callback = 1;
        Row vendor;
        vendor.ident = "vendor";
        // The first four characters of the machine's own slot 4 string, so the text is a true
        // substring of it; an empty string simply gives an empty text.
        vendor.c[0] = {4, false, id[3].substr(0, 4)};
        vendor.c[1] = {5, false, ""};
        Row stop;
        stop.ident = "stop";
        stop.callback = 2;
        // Takes text from the middle of the string, "ort" from "Northwind Firmware Inc.", so it is
        // a substring but not a prefix. The empty case needs its own text because substr(1) throws
        // on an empty string.
        stop.c[0] = {1, false, id[0].empty() ? "x" : id[0].substr(1, 3)};
        Row odd;
        odd.ident = "odd";
        // Slots 10 to 14, all past the last identity slot, 9.
        odd.c[0] = {uint8_t(10 + i % 5), false, "a"};
        odd.c[1] = {7, true, ""};
        Row last;
        last.ident = "last";
        last.callback = 3;
        // Only the fourth criterion is filled and the three before it keep slot 0, so a matcher
        // that stops at the first unused one would miss it.
        last.c[3] = {8, false, id[7]};
        // The row named last stands both before and after stop, whose callback returns 1, so the
        // two copies show whether that return value ends the walk.
        s.rows = {any, vendor, last, stop, odd, last};
        write("match", "match-" + std::to_string(i++), encode(s));
    }
}

// One member of a ustar archive: its header and its bytes, padded to 512.
Bytes tar_member(const std::string &name, const Bytes &data)
{
    // Starting from zeros ends every text field with a NUL. The name field is 100 bytes, hence the
    // limit of 99 copied below.
    Bytes h(512, 0);
    std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 99));
    std::snprintf(reinterpret_cast<char *>(h.data()) + 100, 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char *>(h.data()) + 108, 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char *>(h.data()) + 116, 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char *>(h.data()) + 124, 12, "%011o", unsigned(data.size()));
    std::snprintf(reinterpret_cast<char *>(h.data()) + 136, 12, "%011o", 0);
    h[156] = '0';
    // The literal is split because "\000" would be read as one octal escape. Joined, the parts
    // give the magic with its NUL and then the version "00", eight bytes in all.
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    // The ustar checksum is taken with its own field counted as eight spaces, so this must come
    // after every other field is set and before the sum.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const uint8_t b : h)
        sum += b;
    // Six digits always suffice, as 512 bytes of 255 add up to 130560, or 377000 octal. They and
    // the NUL fill seven bytes; the eighth keeps its space.
    std::snprintf(reinterpret_cast<char *>(h.data()) + 148, 8, "%06o", sum);
    h.insert(h.end(), data.begin(), data.end());
    // Rounds up to whole 512-byte blocks: one data byte makes 513, which becomes 1024, while an
    // empty member stays at 512. Members can therefore be joined end to end.
    h.resize((h.size() + 511) / 512 * 512, 0);
    return h;
}

// For Sysfs the table goes in file and the entry point in ep, table first. Images and EFI
// addresses keep their defaults, so Memory recipes must fill them in afterwards.
fuzz::dmiscan_in::Recipe dmiscan_recipe(fuzz::dmiscan_in::Kind kind, uint8_t host, Bytes file = {}, Bytes ep = {})
{
    fuzz::dmiscan_in::Recipe s;
    s.kind = kind;
    s.host = host;
    s.file = std::move(file);
    s.entry_point = std::move(ep);
    return s;
}

// C quirk tables: the tests' files, and the forms drivers write that they
// leave out or that stop the reader.
void c_table_seeds()
{
    for (const std::string &f : entries(DMI_C_TABLE_SEEDS))
        if (f.size() > 2 && f.compare(f.size() - 2, 2, ".c") == 0)
            if (std::optional<Bytes> b = read(std::string(DMI_C_TABLE_SEEDS) + "/" + f))
                write("c_table", f, *b);
    // Doubled backslashes reach the seed as single ones, so escapes such as \x41 and the line
    // splice are left for the reader under test to decode.
    static const char *const forms[] = {
        // bare {SLOT, TEXT} criteria, a spliced line, a char literal, a sentinel and a row after it
        "static const struct dmi_system_id t[] = {\n"
        "  { NULL, \"ab\" \"\\x41\\101\\n\", { { DMI_BOARD_NAME, \"x\" }, { DMI_BIOS_DATE, 'q' } } },\n"
        "  { .ident = \"s\\\n"
        "plice\", .matches = { DMI_EXACT_MATCH(DMI_PRODUCT_VERSION, \"1\") } },\n"
        "  { }\n"
        "  { .ident = \"after\" },\n"
        "};\n",
        // a #define'd ident, #if around rows, an unknown macro row, five criteria
        "#define ID \"machine\"\n"
        "struct dmi_system_id u[] __initdata = {\n"
        "#if defined(X)\n"
        "  { .ident = ID },\n"
        "#endif\n"
        "  QUIRK_ROW(1, 2),\n"
        "  { .ident = ID, .matches = { DMI_MATCH(DMI_SYS_VENDOR, \"a\"), DMI_MATCH(DMI_SYS_VENDOR, \"b\"),\n"
        "      DMI_MATCH(DMI_SYS_VENDOR, \"c\"), DMI_MATCH(DMI_SYS_VENDOR, \"d\"), DMI_MATCH(DMI_SYS_VENDOR, \"e\") } },\n"
        "  { .matches = { DMI_MATCH(DMI_CHASSIS_TYPE, \"3\"), DMI_MATCH(DMI_NONE, \"\") } },\n"
        "  {}\n"
        "};\n",
        // unterminated literal, comment, and a table cut short
        "static struct dmi_system_id v[] = { { .ident = \"open, .matches = { DMI_MATCH(DMI_BIOS_VENDOR, \"x\") } } };\n"
        "/* open\n",
        "const struct dmi_system_id w[] = { { .ident = \"cut\", .matches = { DMI_MATCH(DMI_BOARD_VENDOR,",
    };
    int i = 0;
    for (const char *f : forms)
        write("c_table", "form-" + std::to_string(i++), Bytes(f, f + std::strlen(f)));
}

void dmiscan_seeds(const std::string &firmware)
{
    using namespace fuzz::dmiscan_in;
    // The builders' own machines, as each kind of file.
    const fw::Table t = fw::sample_table();
    const Bytes table = t.bytes();
    // In a dump the table follows the entry point in the same file, so the address given here is
    // its offset there, not a physical one.
    const fw::SmbiosEp ep = fw::smbios_for(t, fw::kDumpTableAt);
    const Bytes dump = fw::dump(ep.bytes(), table);
    write("dmiscan_input", "sample-dump", encode(dmiscan_recipe(Dump, 0, dump)));
    write("dmiscan_input", "sample-dump-efi", encode(dmiscan_recipe(Dump, kEfi | kIch10, dump)));
    Recipe sysfs = dmiscan_recipe(Sysfs, kAcpiForce, table, ep.bytes());
    write("dmiscan_input", "sample-sysfs", encode(sysfs));
    Recipe mem = dmiscan_recipe(Memory, 0);
    // Memory images are placed by physical address, so the same table needs a second entry point
    // that names kTableAt.
    const fw::SmbiosEp high = fw::smbios_for(t, fw::kTableAt);
    mem.images = {{sim::kFsegBase, fw::fseg_with(high.bytes(), 0x5A00)}, {fw::kTableAt, table}};
    write("dmiscan_input", "sample-memory", encode(mem));
    mem.host = kEfi;
    // On EFI the entry point is found through efi_smbios instead of an F segment scan, so it gets
    // an image of its own, and efi_smbios must equal that image's address.
    mem.images = {{0x7F000000, high.bytes()}, {fw::kTableAt, table}};
    mem.efi_smbios = 0x7F000000;
    write("dmiscan_input", "sample-memory-efi", encode(mem));
    const char *texts[] = {
        "# rows\nnw product_name=NW-4200 bios_vendor=\"Northwind\"\nall\n",
        "\"quoted \\x41\\\" row\" DMI_BOARD_NAME=\"\" system-product-name=Work # comment\n",
        "four a=1 b=2 c=3 d=4\nbad slot_name=1\n",
        "x sys_vendor=\"unterminated\n",
    };
    int i = 0;
    for (const char *text : texts)
        write("dmiscan_input", "match-" + std::to_string(i++), encode(dmiscan_recipe(MatchText, 0, Bytes(text, text + std::strlen(text)))));

    // Files read by content: the dump, a tar of two dumps and a sysfs pair, a text report.
    write("dmiscan_input", "file-dump", encode(dmiscan_recipe(File, 0, dump)));
    Bytes archive = tar_member("m/dump.bin", dump);
    // The final 1024 zero bytes are the two empty blocks that end a tar archive.
    for (const Bytes &m : {tar_member("p/smbios_entry_point", ep.bytes()), tar_member("p/DMI", table),
                           tar_member("z.bin", dump), Bytes(1024, 0)})
        archive.insert(archive.end(), m.begin(), m.end());
    write("dmiscan_input", "file-tar", encode(dmiscan_recipe(File, 0, archive)));
    const char *report = "# dmidecode 3.4\nGetting SMBIOS data from sysfs.\nSMBIOS 3.0.0 present.\n\n"
                         "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n\tManufacturer: Fuzz\n"
                         "\tProduct Name: Seed\n\n";
    write("dmiscan_input", "file-report", encode(dmiscan_recipe(File, 0, Bytes(report, report + std::strlen(report)))));
    // A tree: a/ holding the dump, b -> a, a/c -> .., d/ holding a file that is no machine.
    Bytes tree = {6, 0, 0, 0, 1, 1, 0};
    // The length goes in as 16 bits, low byte first, so the dump has to be shorter than 65536
    // bytes for the entry to describe it fully.
    tree.push_back(uint8_t(dump.size()));
    tree.push_back(uint8_t(dump.size() >> 8));
    tree.insert(tree.end(), dump.begin(), dump.end());
    for (const uint8_t b : Bytes{2, 0, 1, 1, 3, 1, 2, 0, 0, 3, 1, 3, 4, 2, 0, 'n', 'o'})
        tree.push_back(b);
    write("dmiscan_input", "tree", encode(dmiscan_recipe(Tree, 0, tree)));

    // With no corpus directory entries() returns nothing and the loop is skipped.
    for (const std::string &item : entries(firmware)) {
        const std::string dir = firmware + "/" + item;
        for (const char *f : {"dump.bin", "dump-smbios2.bin"})
            if (auto b = read(dir + "/" + f))
                write("dmiscan_input", item + "-" + f, encode(dmiscan_recipe(Dump, 0, *b)));
        auto e = read(dir + "/smbios_entry_point");
        auto d = read(dir + "/DMI");
        if (e && d)
            write("dmiscan_input", item + "-sysfs", encode(dmiscan_recipe(Sysfs, kEfi, *d, *e)));
        if (auto f = read(dir + "/fseg.bin")) {
            Recipe m = dmiscan_recipe(Memory, 0);
            m.images = {{sim::kFsegBase, *f}};
            // Only tables above the F segment become images of their own; one inside it is already
            // part of fseg.bin.
            for (const std::string &name : entries(dir))
                if (auto a = at_address(name, "table"); a && *a >= sim::kFsegBase + sim::kFsegSize)
                    if (auto tb = read(dir + "/" + name))
                        m.images.push_back({*a, *tb});
            write("dmiscan_input", item + "-memory", encode(m));
        }
    }
}

// --- The firmware corpus, in the boot targets' layouts ----------------------

void corpus_boot_seeds(const std::string &firmware, std::vector<std::string> &dates,
                       std::vector<std::array<std::string, 9>> &idents)
{
    for (const std::string &item : entries(firmware)) {
        const std::string dir = firmware + "/" + item;
        if (auto j = read(dir + "/expected.json")) {
            // Bad JSON costs only the identity and the date. The lists are appended to after every
            // slot has been read, so nothing partial gets in, and the boot seeds below are still
            // written.
            try {
                const auto doc = nlohmann::json::parse(j->begin(), j->end());
                // The targets' layout: DMI_BIOS_VENDOR's string first.
                std::array<std::string, 9> id;
                for (const sim::SlotName &n : sim::kSlotNames) {
                    const auto &v = doc["ident"][n.key];
                    // A value that is not a string, such as null, leaves the slot empty.
                    if (v.is_string())
                        id[size_t(n.slot - DMI_BIOS_VENDOR)] = v.get<std::string>();
                }
                idents.push_back(id);
                const std::string &date = id[size_t(DMI_BIOS_DATE - DMI_BIOS_VENDOR)];
                if (!date.empty())
                    dates.push_back(date);
            } catch (const nlohmann::json::exception &) {
                std::fprintf(stderr, "fuzz_seeds: %s/expected.json: not readable JSON, skipped\n", dir.c_str());
            }
        }

        // Legacy: the F segment's entry points as records, its table where it lies.
        if (auto fseg = read(dir + "/fseg.bin"); fseg && fseg->size() == sim::kFsegSize) {
            using namespace fuzz::legacy;
            Recipe s;
            s.flags = kFixSums;
            // Steps by 16 bytes, the spacing at which entry points are looked for, and stops at
            // the three records the layout holds. An SMBIOS 2.x entry point has its _DMI_ part at
            // offset 16, so one at 0x5A00 yields two records, at 0x5A00 and 0x5A10.
            for (size_t off = 0; off < fseg->size() && s.records.size() < 3; off += 16)
                if (fw::has_anchor(*fseg, off, fw::smbios3_eps::anchor_text) ||
                    fw::has_anchor(*fseg, off, fw::smbios_eps::anchor_text) ||
                    fw::has_anchor(*fseg, off, fw::dmi_eps::anchor_text))
                    s.records.push_back({uint16_t(off), slice(*fseg, off, 46)});
            for (const std::string &name : entries(dir)) {
                const auto a = at_address(name, "table");
                auto tb = a ? read(dir + "/" + name) : std::nullopt;
                if (!tb)
                    continue;
                // When an item has several table files, the last in name order supplies the bytes.
                s.table = *tb;
                if (*a >= sim::kFsegBase && *a < sim::kFsegBase + sim::kFsegSize) {
                    s.flags |= kTableInFseg;
                    // For example 0xF5A20 becomes 0x5A20, which fits the 16-bit field.
                    s.table_at = uint16_t(*a - sim::kFsegBase);
                } else {
                    s.flags |= kLink;  // too high for the layout: linked instead
                }
            }
            write("legacy_boot", item, encode(s));
        }

        // Dumps: entry point at 0, table at 0x20; both boots.
        for (const char *f : {"dump.bin", "dump-smbios2.bin"}) {
            auto dump = read(dir + "/" + f);
            // Anything shorter than the entry point area cannot be split. A dump of exactly that
            // size passes and gives an empty table.
            if (!dump || dump->size() < fw::kDumpTableAt)
                continue;
            const Bytes ep = slice(*dump, 0, fw::kDumpTableAt), table = slice(*dump, fw::kDumpTableAt, dump->size());
            {
                using namespace fuzz::legacy;
                Recipe s;
                // The address stored in a dump need not be where the target puts the table, so the
                // record is linked again, and its checksums, which cover the address, are set
                // anew.
                s.flags = kFixSums | kLink;
                s.records = {{0x5A00, ep}};
                s.table = table;
                write("legacy_boot", item + "-" + f, encode(s));
            }
            {
                using namespace fuzz::efi;
                Recipe s;
                s.flags = kFixSums | kLink;
                // The entry point goes in the slot its anchor calls for, and the other stays
                // Absent. Bytes with no SMBIOS 3 anchor are taken as the 2.x kind.
                if (fw::has_anchor(ep, 0, fw::smbios3_eps::anchor_text)) {
                    s.ep3 = ep;
                    s.smbios3 = Own;
                } else {
                    s.ep2 = ep;
                    s.smbios = Own;
                }
                s.table = table;
                write("efi_boot", item + "-" + f, encode(s));
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // argc is tested first, so argv[1] is read only when it exists.
    if (argc < 2 || argc > 3 || !std::strcmp(argv[1], "--help")) {
        std::fprintf(argc < 2 ? stderr : stdout,
                     "usage: fuzz_seeds OUT_DIR [FIRMWARE_DIR]\n"
                     "Writes the seed corpus of every fuzz target to OUT_DIR/<target>/, from the\n"
                     "firmware builders and, when FIRMWARE_DIR exists, from that corpus.\n");
        return argc < 2 ? 2 : 0;
    }
    g_out = argv[1];
    std::string firmware = argc == 3 ? argv[2] : "";
    struct stat st;
    if (!firmware.empty() && (stat(firmware.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        std::printf("fuzz_seeds: %s absent: seeds from the builders only\n", firmware.c_str());
        // Clearing the path makes an absent directory the same as none given, for the check below
        // and for dmiscan_seeds alike.
        firmware.clear();
    }

    // Besides ordinary dates, these hold impossible days and months, missing parts and numbers
    // past integer limits. 4294967299 is 2^32 + 3, which would pass for month 3 if cut to 32 bits,
    // and 18446744073709551617 is 2^64 + 1.
    std::vector<std::string> dates = {
        "03/15/2024", "12/31/99", "1/1/00", "02/31/2015", "13/01/2000", "3/15", "3/15/", "1/2/00099",
        "03/15/10000", "4294967299/1/1", "1/4294967297/2000", "1/1/18446744073709551617", "no slash", "/",
        "//", "1/2/3/4", "0/0/0", "7/32/95", "12/31/96", "xx/12/2000", "05/24/2007 ", "2147483648/1/1"};
    // Nine strings in slot order, BIOS vendor first. The all-empty machine takes the branch in
    // match_seeds that avoids substr on an empty string.
    std::vector<std::array<std::string, 9>> idents = {
        {"Northwind Firmware Inc.", "NW42.B07", "03/15/2024", "Northwind Systems", "NW-4200 Workstation", "Rev 2",
         "Northwind Systems", "NW-4200 Mainboard", "1.02 "},
        {"Intel Corp", "", "", "TOSHIBA", "S4030CDT/4.3", "", "Intel Corp", "", ""},
        {"", "", "", "", "", "", "", "", ""},
    };
    const std::vector<Named> tables = builder_tables();
    // Appends behind the built-in dates and identities, so date-0 or match-0 is the same seed with
    // or without a corpus.
    if (!firmware.empty())
        corpus_boot_seeds(firmware, dates, idents);
    legacy_seeds(tables);
    efi_seeds(tables);
    date_seeds(dates);
    match_seeds(idents);
    dmiscan_seeds(firmware);
    c_table_seeds();

    for (const fuzz::Target &t : fuzz::targets())
        std::printf("fuzz_seeds: %-14s %d seeds\n", t.name, g_count[t.name]);
    return 0;
}
