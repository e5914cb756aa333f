// dmiscan's option table, command table and the getopt_long driver.
#include "command.h"

#include "fleet/fleet.h"
#include "input/files.h"
#include "report.h"
#include "streams.h"

#include <fnmatch.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "inventory/inventory.h"
#include "inventory/rows.h"
#include "slots.h"

namespace dmiscan::cli {

// The two DMISCAN_ macros are joined into the text as adjacent string literals, so each must
// expand to a literal and not to a variable. The lines are broken by hand; nothing in this
// document rewraps them, so an edit has to keep the width itself.
const char kSourcePathHelp[] =
    "A plain PATH is recognised by its content, whatever its name: a file\n"
    "starting with an entry point (_SM3_, _SM_ or _DMI_) is a dump, one starting\n"
    "with \"# dmidecode\" and a version is dmidecode's text output (below), a\n"
    "64 KiB file without either an F-segment image at 0xF0000.\n"
    "A " DMISCAN_COMPRESSIONS " file is read as what it holds; an\n"
    "archive (" DMISCAN_ARCHIVES ", compressed or not)\n"
    "holds one machine per member, named ARCHIVE:MEMBER, in\n"
    "the order it stores them (smbios_entry_point and DMI in one of its\n"
    "directories: one machine, a sysfs pair; a hard link: the member it names).\n"
    "A directory holding\n"
    "smbios_entry_point and DMI is a sysfs pair, else one holding dump.bin (a\n"
    "firmware-corpus item) that dump (machines beside it are named on stderr,\n"
    "those below it read); any other directory is walked, its sub-directories\n"
    "too, in byte order of the names (dot files skipped). In a walk or an\n"
    "archive a file that is no machine by its content (the logs and notes kept\n"
    "beside them) is skipped, and one line on stderr counts them; a machine that\n"
    "is broken is an error. The run's own output file is never read. \"-\" is\n"
    "standard input; a pipe, a FIFO or <(...) can be named too. Each input is\n"
    "read up to 256 MiB. Memory is bounded per run, whatever the inputs and\n"
    "--jobs: the inputs on their way to the workers hold at most 256 MiB\n"
    "together, so do the halves of sysfs pairs an archive leaves waiting, and\n"
    "an input is held in at most four copies on its way: at most about 2.5 GiB\n"
    "(ten times the cap) and 10 MiB per worker.\n"
    "dmidecode's text output: the table is rebuilt with every structure the text\n"
    "lists (type, length, handle) and, for the BIOS, system, board, chassis and\n"
    "processor structures, the fields dmidecode prints; with dmidecode -u (hex\n"
    "\"Header and Data\" and \"Strings\") byte for byte. What plain text cannot say:\n"
    "a string stored as \"Not Specified\" looks like string number 0 (it is rebuilt\n"
    "as no string); bytes dmidecode printed as \".\" are rebuilt as \".\"; bytes it\n"
    "decoded into words are rebuilt as zeros. Up to 8 lines of other programs\n"
    "before the \"# dmidecode\" line are warned about; a report that found no entry\n"
    "point is a machine without tables; several reports in one file are a machine\n"
    "each (FILE, FILE#2, ...); hex that is damaged is rebuilt with a warning\n"
    "naming the structure, never silently.\n"
    "Everything after -- is a source, whatever it looks like. A first word that\n"
    "names a command runs that command; to scan a file called like a command,\n"
    "write ./NAME or put it after --.";

const char kMatchFormatHelp[] =
    "One row per line:\n"
    "    # comment\n"
    "    IDENT [SLOT=TEXT]...\n"
    "At most four SLOT=TEXT criteria, all of which must hold (a row without any\n"
    "matches every machine). SLOT is bios_vendor bios_version bios_date\n"
    "sys_vendor product_name product_version board_vendor board_name\n"
    "board_version, a dmidecode keyword (system-product-name ...), or a module\n"
    "name such as DMI_BOARD_NAME; TEXT must occur in that slot (case-sensitive\n"
    "substring, byte for byte). IDENT and TEXT are a bare word (no blanks,\n"
    "quotes, '#', and no '=' in TEXT) or a \"quoted string\" with \\\" \\\\ \\t \\n\n"
    "\\xNN; the empty TEXT is written \"\" and holds for any filled slot. Example:\n"
    "    \"Toshiba Satellite 4030cdt\" product_name=\"S4030CDT/4.3\"\n"
    "    ibm-board DMI_BOARD_VENDOR=IBM board_name=\"eServer xSeries 360\"\n"
    "With several --match files every table's rows are checked, in order.\n"
    "A C file (named *.c or *.h, or holding a struct dmi_system_id array) is\n"
    "read as kernels write quirk tables: each struct dmi_system_id array is a\n"
    "table named FILE:ARRAY, its rows designated or positional, DMI_MATCH and\n"
    "DMI_EXACT_MATCH (the whole value), adjacent literals and #define'd texts;\n"
    "callback and driver_data are ignored. What cannot be read (a macro it does\n"
    "not know, rows inside #if) is one warning with FILE:LINE:COLUMN, and the\n"
    "rest of the table is used.";

// Reads the whole text as one unsigned number, decimal or 0x hex, and throws InputError starting
// with `what` otherwise. Signs, blanks and trailing letters are refused, and a leading zero does
// not mean octal: "010" is ten. The option values and the --memory and --lpc parsers go through
// here, so they share these rules.
uint64_t parse_number(const std::string &text, const std::string &what)
{
    // More than two characters are required, so a bare "0x" is taken as decimal and then refused
    // at the 'x' instead of passing as a hex number without digits.
    const bool is_hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = is_hex ? text.substr(2) : text;
    // Reached for an empty text, such as the address in "FILE@" or the value in "--flip 16:".
    // Without this test the loop would not run and the result would be 0.
    if (digits.empty())
        throw InputError(what + ": '" + text + "' is not a number");
    uint64_t v = 0;
    const unsigned base = is_hex ? 16 : 10;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (is_hex && c >= 'a' && c <= 'f')
            d = unsigned(c - 'a' + 10);
        else if (is_hex && c >= 'A' && c <= 'F')
            d = unsigned(c - 'A' + 10);
        else
            throw InputError(what + ": '" + text + "' is not a number (0x... for hex)");
        // Tested before the multiplication, because unsigned arithmetic would wrap silently. For
        // 18446744073709551615 the last step has v = 1844674407370955161 and d = 5, and the limit
        // (UINT64_MAX - 5) / 10 is the same number, so it passes. With a last digit of 6 the limit
        // drops by one and the text is refused.
        if (v > (UINT64_MAX - d) / base)
            throw InputError(what + ": '" + text + "' does not fit in 64 bits");
        v = v * base + d;
    }
    return v;
}

// Splits FILE@ADDR for --memory. Only the syntax is checked here; the file is not opened.
MemoryImage parse_memory_arg(const std::string &arg)
{
    const size_t at = arg.rfind('@');
    if (at == std::string::npos || at == 0)
        throw InputError("--memory " + arg + ": expected FILE@ADDR");
    MemoryImage img;
    img.path = arg.substr(0, at);
    img.phys = parse_number(arg.substr(at + 1), img.path + ": address");
    return img;
}

// Splits VENDOR:DEVICE at the first colon. A second colon stays in the device part, where
// parse_number() refuses it as a digit.
LpcOptions parse_lpc(const std::string &arg)
{
    const size_t colon = arg.find(':');
    if (colon == std::string::npos)
        throw InputError("--lpc " + arg + ": expected VENDOR:DEVICE in hex, e.g. 8086:3a16");
    // Only vendor and device are set here. The register values of --lpc-reg40 and --smi-ctl may
    // come earlier or later on the command line, so finish() puts them in once everything is
    // parsed.
    LpcOptions o;
    // The prefix is added because the IDs are hex without one: "8086" becomes "0x8086". An ID
    // typed with its own 0x turns into "0x0x8086" and is refused at the second 'x'; an empty part
    // leaves a bare "0x", which is refused too.
    const uint64_t v = parse_number("0x" + arg.substr(0, colon), "--lpc vendor");
    const uint64_t d = parse_number("0x" + arg.substr(colon + 1), "--lpc device");
    // Checked on the 64-bit values, since the casts below would silently keep only the low 16
    // bits: 18086 would otherwise pass as 8086.
    if (v > 0xffff || d > 0xffff)
        throw InputError("--lpc " + arg + ": vendor and device are 16-bit values");
    o.vendor = uint16_t(v);
    o.device = uint16_t(d);
    return o;
}

namespace {

uint64_t number(const char *v, const char *what) { return parse_number(v, what); }

// Stores the full 64-bit value so that the caller can check its range before anything narrows it.
// It does not look for an earlier value; a repeated option is refused in main() through
// Repeat::Once.
void once_number(std::optional<uint64_t> &field, const char *v, const char *what) { field = number(v, what); }

// -H and -h contradict each other; each alone may be said twice.
void set_source_column(Args &a, bool with, const char *what)
{
    // The optional tells "not said" from "said no". Only a stored value that differs from the new
    // one is a conflict, so -H -H passes and -H -h throws, in either order.
    if (a.with_source && *a.with_source != with)
        throw UsageError(std::string(what) + ": -H (--with-source) and -h (--no-source) contradict each other");
    a.with_source = with;
}

// A row gives the long name, short letter (0 for none), value name (null for none), commands that
// take it, help group, repetition rule, completion kind, help text and apply function. apply runs
// in command-line order and sees only what came before it, so a rule between two options belongs
// in finish(). A name may have two rows, as json has, if no command takes both; table_problems()
// checks that. Row order is also the order in the short help.
const Option kOptionRows[] = {
    // Sources: each one machine, in command-line order.
    {"sample", 0, nullptr, kAll, Group::Source, Repeat::List, Complete::None,
     "the embedded sample machine (entry point and table in the F segment)",
     [](Args &a, const char *) { a.sources.push_back({SourceSpec::Sample, {}, {}}); }},
    {"dump", 0, "FILE", kAll, Group::Source, Repeat::List, Complete::File,
     "a dmidecode --dump-bin file (entry point at 0, table at 0x20)",
     [](Args &a, const char *v) { a.sources.push_back({SourceSpec::Dump, v, {}}); }},
    {"sysfs", 0, "DIR", kAll, Group::Source, Repeat::List, Complete::Dir,
     "a directory holding smbios_entry_point and DMI as\n/sys/firmware/dmi/tables has them",
     [](Args &a, const char *v) { a.sources.push_back({SourceSpec::Sysfs, v, {}}); }},
    {"memory", 0, "FILE@ADDR", kAll, Group::Source, Repeat::List, Complete::File,
     "a raw physical-memory image at ADDR (repeatable; all images\n"
     "together form one machine), e.g. an F-segment image at 0xF0000\n"
     "and the table at its own address",
     [](Args &a, const char *v) {
         // The images of all --memory options collect in one source, which stands where the first
         // of them stood. With "--memory a@0 x.bin --memory b@0x1000" there are two sources: the
         // machine made of a and b, then x.bin.
         const MemoryImage img = parse_memory_arg(v);
         for (SourceSpec &s : a.sources)
             if (s.type == SourceSpec::Memory) {
                 // Appending to the existing source and returning is what keeps the images one
                 // machine; falling through would add a second one.
                 s.images.push_back(img);
                 return;
             }
         a.sources.push_back({SourceSpec::Memory, {}, {img}});
     }},

    // Which files of a walk, a list or an archive are read.
    {"files-from", 'T', "FILE", kAll, Group::Source, Repeat::List, Complete::File,
     "the names in FILE (one per line; '-' reads them from standard\n"
     "input), each a source as if named here",
     [](Args &a, const char *v) { a.files_from.emplace_back(a.sources.size(), v); }},
    {"null", '0', nullptr, kAll, Group::Source, Repeat::Flag, Complete::None,
     "--files-from lists are NUL-separated (find -print0)",
     [](Args &a, const char *) { a.null_names = true; }},
    {"include", 0, "GLOB", kAll, Group::Source, Repeat::List, Complete::None,
     "in a directory walk, an archive or a --files-from list, read only\n"
     "the files whose path below the walked root, or whose name, GLOB\n"
     "matches (repeatable; '*' also matches '/')",
     [](Args &a, const char *v) { a.walk.include.emplace_back(v); }},
    {"exclude", 0, "GLOB", kAll, Group::Source, Repeat::List, Complete::None,
     "leave out the files and directories GLOB matches, as --include\n"
     "matches them (repeatable; wins over --include)",
     [](Args &a, const char *v) { a.walk.exclude.emplace_back(v); }},

    // Boot and host state, the same for every machine.
    {"efi", 0, nullptr, kAll, Group::Host, Repeat::Flag, Complete::None,
     "boot as on EFI: the entry point is handed over through\n"
     "efi.smbios / efi.smbios3 and dmi_efi_get_table (a dump's or sysfs\n"
     "pair's entry point lies in the F segment, legacy boots find it\n"
     "there by scanning)",
     [](Args &a, const char *) { a.host.efi = true; }},
    {"legacy", 0, nullptr, kAll, Group::Host, Repeat::Flag, Complete::None,
     "boot the running machine as legacy BIOS even where\n"
     "/sys/firmware/efi exists (files boot legacy unless --efi)",
     [](Args &a, const char *) { a.host.legacy = true; }},
    {"efi-smbios", 0, "ADDR", kAll, Group::Host, Repeat::Once, Complete::None,
     "memory images: where efi.smbios points (implies --efi)",
     [](Args &a, const char *v) { a.host.efi_smbios = number(v, "--efi-smbios"); }},
    {"efi-smbios3", 0, "ADDR", kAll, Group::Host, Repeat::Once, Complete::None,
     "memory images: where efi.smbios3 points (implies --efi)",
     [](Args &a, const char *v) { a.host.efi_smbios3 = number(v, "--efi-smbios3"); }},
    {"acpi-force", 0, nullptr, kAll, Group::Host, Repeat::Flag, Complete::None,
     "acpi_force set, as with acpi=force",
     [](Args &a, const char *) { a.host.acpi_force = true; }},
    {"lpc", 0, "VENDOR:DEVICE", kAll, Group::Host, Repeat::Once, Complete::None,
     "the chipset at 0:31.0, hex IDs (e.g. 8086:3a16), for the ICH10\nworkaround",
     [](Args &a, const char *v) { a.host.lpc = parse_lpc(v); }},
    {"lpc-reg40", 0, "VALUE", kAll, Group::Host, Repeat::Once, Complete::None,
     "its register 0x40 (default 0x401); the SMI control port is\n(VALUE & 0xff80) + 0x30",
     [](Args &a, const char *v) {
         once_number(a.lpc_reg40, v, "--lpc-reg40");
         // Refused here because finish() casts the value to uint16_t, which would drop the higher
         // bits without a word.
         if (*a.lpc_reg40 > 0xffff)
             throw UsageError("--lpc-reg40: register 0x40 is 16 bits wide");
     }},
    {"smi-ctl", 0, "VALUE", kAll, Group::Host, Repeat::Once, Complete::None,
     "what inl() reads at that port (default: all-ones)",
     [](Args &a, const char *v) {
         once_number(a.smi_ctl, v, "--smi-ctl");
         // The same guard for the cast to uint32_t in finish(); 0xffffffff itself is still
         // accepted.
         if (*a.smi_ctl > 0xffffffff)
             throw UsageError("--smi-ctl: the SMI control register is 32 bits wide");
     }},

    {"jobs", 'j', "N", kScan | kAudit | kExplain | kDegrade | kDiff, Group::General, Repeat::Once, Complete::None,
     "boot the machines of a fleet on N worker processes (default:\n"
     "one less than the cores this process may run on, leaving one\n"
     "to the process that lists and writes; 1: in this process); the\n"
     "output is the same, in the same order, for every N",
     [](Args &a, const char *v) {
         const uint64_t n = number(v, "--jobs");
         // The range is tested on the 64-bit number, before the cast to unsigned could turn a huge
         // value into a small valid one. 0 is refused and does not stand for the default.
         if (n < 1 || n > 1024)
             throw UsageError("--jobs: from 1 to 1024 worker processes");
         a.jobs = unsigned(n);
     }},

    // Output.
    {"json", 0, nullptr, kScan, Group::Output, Repeat::Flag, Complete::None,
     "one JSON record per machine, one per line, with the keys\n"
     "schema, record (\"machine\"), source, boot, log, present, ident,\n"
     "bios_date, tables, acpi, io, video_flags, matches, warnings (as\n"
     "dmiscan.schema.json describes them); a machine that could not be\n"
     "loaded or faulted is an \"error\" record in its place (source, kind,\n"
     "message); firmware bytes are carried as Latin-1 decoded to\n"
     "UTF-8 (one character per byte)",
     [](Args &a, const char *) { a.json = true; }},
    {"json", 0, nullptr, kDiag | kDiff, Group::Output, Repeat::Flag, Complete::None, "one JSON record on one line instead of text (its keys as\n"
     "dmiscan.schema.json describes them)",
     [](Args &a, const char *) { a.json = true; }},
    {"pretty", 0, nullptr, kAll, Group::Output, Repeat::Flag, Complete::None,
     "JSON for people: --json, each record indented over several lines",
     [](Args &a, const char *) { a.json = a.pretty = true; }},
    {"string", 's', "KEYWORD", kScan, Group::Output, Repeat::Once, Complete::Keyword,
     "a dmidecode keyword (the 26 of dmidecode -s) prints what\n"
     "dmidecode -s prints: one line per structure of the keyword's type\n"
     "(none when there is none), \"Not Specified\" for an unset string,\n"
     "bytes outside printable ASCII as '.'; a JSON slot name or a DMI_*\n"
     "name prints the string the module kept (first structure wins), an\n"
     "empty line for an empty slot, bytes that are not printable ASCII\n"
     "as \\xNN and a backslash as \\\\. With more than one machine (or\n"
     "-H) each line is SOURCE<TAB>VALUE and every machine gives at least\n"
     "one line (an empty value when it has none); a machine that could\n"
     "not be loaded or booted gives SOURCE<TAB>error<TAB>MESSAGE (three\n"
     "fields: never read as a value). KEYWORD:",
     [](Args &a, const char *v) {
         // Keywords are tried first, then slot names, so a word known to both would be taken as a
         // keyword. One of string_keyword and string_slot is filled on success, and that tells
         // later code which kind of output was asked for.
         a.string_keyword = inventory::keyword_index(v);
         if (a.string_keyword)
             return;
         a.string_slot = slot_by_name(v);
         if (a.string_slot)
             return;
         // The list in the message is built from kKeywords, so a keyword added to that table shows
         // up here without an edit.
         std::string valid;
         for (const inventory::Keyword &k : inventory::kKeywords)
             valid += std::string(valid.empty() ? "" : " ") + k.name;
         throw UsageError(std::string("-s: unknown keyword '") + v + "'; valid: " + valid +
                          " (or the JSON names bios_vendor ... board_version, or DMI_BIOS_VENDOR ...)");
     }},
    {"with-source", 'H', nullptr, kScan, Group::Output, Repeat::Flag, Complete::None,
     "-s lines are SOURCE<TAB>VALUE even for one machine (--fields rows\n"
     "have the source column unless -h)",
     [](Args &a, const char *) { set_source_column(a, true, "--with-source"); }},
    {"no-source", 'h', nullptr, kScan, Group::Output, Repeat::Flag, Complete::None,
     "-s lines are the bare values even for a fleet (one line per\n"
     "value; an empty line for a machine without one); --fields rows\n"
     "without the source column",
     [](Args &a, const char *) { set_source_column(a, false, "--no-source"); }},
    {"fields", 0, "LIST", kScan, Group::Output, Repeat::Once, Complete::None,
     "chosen fields, one row per machine (as --format says; text by\n"
     "default): LIST is names separated by commas, each a -s KEYWORD,\n"
     "machine-key (the UUID when usable, else serial and product, else\n"
     "the source) or smbios-version; a machine that failed gives its row\n"
     "with the error in the last column, error",
     [](Args &a, const char *v) {
         // std::invalid_argument is a std::logic_error, which the std::runtime_error handler
         // around option parsing in main() does not catch. Turning it into a UsageError gives the
         // normal message and exit status 2 instead of an uncaught exception.
         try {
             a.fields = inventory::parse_fields(v);
         } catch (const std::invalid_argument &e) {
             throw UsageError(std::string("--fields: ") + e.what() + "; names: " + keyword_list() +
                              ", machine-key, smbios-version");
         }
     }},
    {"format", 0, "FORMAT", kScan, Group::Output, Repeat::Once, Complete::Format,
     "how --fields rows are written (without --fields: every dmidecode\n"
     "keyword): text; csv (RFC 4180, a header row, the source first,\n"
     "several values of one field one per line of its cell); tsv (the\n"
     "same with tabs, several values joined by \\n); json (a \"fields\"\n"
     "record per machine); sqlite (--output FILE.db: a machines table,\n"
     "a column per field, and a structures table). Values: valid UTF-8\n"
     "as it is, a backslash as \\\\, other bytes and control bytes as \\xNN",
     [](Args &a, const char *v) {
         // The name is looked up only to reject an unknown one while options are being parsed,
         // before any machine is read; what is kept is the word itself.
         if (!inventory::format_named(v)) {
             std::string names;
             for (const inventory::FormatName &f : inventory::kFormatNames)
                 names += std::string(names.empty() ? "" : ", ") + f.name;
             throw UsageError(std::string("--format ") + v + ": one of " + names);
         }
         a.format = v;
     }},
    {"output", 'o', "FILE", kScan, Group::Output, Repeat::Once, Complete::File,
     "where --format sqlite writes the database: FILE is a new name or\n"
     "a regular file, written beside it and renamed over it once whole\n"
     "(machines: id, source, machine_key, error and a column per field;\n"
     "structures: machine, position, type, handle, length)",
     [](Args &a, const char *v) { a.output = v; }},
    {"trace", 0, nullptr, kScan, Group::Output, Repeat::Flag, Complete::None,
     "text output adds every host call in order: mappings (address,\n"
     "length, refusal), allocations and frees, PCI reads, port\n"
     "accesses, log lines",
     [](Args &a, const char *) { a.trace = true; }},
    {"match", 0, "FILE", kScan | kAudit | kExplain | kDegrade | kExportC, Group::Output, Repeat::List, Complete::File,
     "a table of known machines, matched with dmi_check_system;\n"
     "repeatable, every table is used (format: dmiscan --help)",
     [](Args &a, const char *v) { a.match_paths.push_back(v); }},

    // Options of one command.
    {"html", 0, "FILE", kAudit, Group::Command, Repeat::Once, Complete::File,
     "also write one self-contained HTML page (the matrix drawn from\n"
     "the results as JSON: sorting, filters, pages); written once the\n"
     "audit is done, beside FILE and renamed over it, so an existing\n"
     "regular file is replaced whole or not at all; a link, FIFO,\n"
     "device, directory, input or a path inside an audited directory\n"
     "is refused before any machine is read",
     [](Args &a, const char *v) { a.html = v; }},
    {"list-machines", 0, "TABLE:ROW", kAudit, Group::Command, Repeat::List, Complete::None,
     "instead of the report, stream one line per machine the row\n"
     "matched or nearly matched (with --json one JSON line): TABLE is\n"
     "built-in, a --match FILE as given or a table number (1 built-in,\n"
     "2 the first --match), ROW the row's number or * for every row;\n"
     "repeatable",
     [](Args &a, const char *v) { a.list_machines.push_back(v); }},
    {"broad-share", 0, "X", kAudit, Group::Command, Repeat::Once, Complete::None,
     "share of the fleet above which a row is broad (0 to 1,\ndefault 0.5)",
     [](Args &a, const char *v) {
         // strtod reports through `end` and errno. errno is cleared first because a successful
         // call leaves an old value standing.
         char *end = nullptr;
         errno = 0;
         const double x = std::strtod(v, &end);
         // An empty text needs its own test, since strtod then leaves `end` at the terminator and
         // returns 0. *end catches trailing characters as in "0.5x". strtod also accepts "nan",
         // which is neither below 0 nor above 1, so only isfinite() stops it.
         if (!*v || *end || errno == ERANGE || !std::isfinite(x) || x < 0 || x > 1)
             throw UsageError(std::string("--broad-share ") + v + ": a number from 0 to 1");
         a.broad_share = x;
     }},
    {"max-columns", 0, "N", kAudit, Group::Command, Repeat::Once, Complete::None,
     "identities in the text's matrix (those with the most machines)\n"
     "and per page of the HTML matrix (default 60)",
     [](Args &a, const char *v) {
         // Zero is an error and not a way to ask for unlimited columns.
         const uint64_t n = number(v, "--max-columns");
         if (n == 0)
             throw UsageError("--max-columns: at least 1");
         a.max_columns = size_t(n);
     }},
    {"truncate", 0, "N", kDegrade, Group::Command, Repeat::Once, Complete::None,
     "the entry point declares the table N bytes long (its checksums\n"
     "recomputed): as if the firmware published only the first N bytes",
     [](Args &a, const char *v) {
         // Only the width is checked here; the length of the table is not known while options are
         // parsed.
         once_number(a.truncate, v, "--truncate");
         if (*a.truncate > 0xffffffff)
             throw UsageError("--truncate: at most 0xffffffff");
     }},
    {"flip", 0, "OFFSET[:VALUE]", kDegrade, Group::Command, Repeat::Once, Complete::None,
     "table byte OFFSET replaced by VALUE (default: its complement);\nnumbers are decimal or 0x hex",
     [](Args &a, const char *v) {
         // "0x10:0xff" sets flip_at to 16 and flip_value to 255. "16" alone leaves flip_value
         // unset, which stands for the complement of the byte. "16:" is an error, because the part
         // after the colon is empty.
         const std::string s = v;
         const size_t colon = s.find(':');
         // Without a colon the count is npos, and substr then returns the whole text, so both
         // forms go through this one call.
         a.flip_at = parse_number(s.substr(0, colon), "--flip");
         if (colon != std::string::npos) {
             const uint64_t x = parse_number(s.substr(colon + 1), "--flip");
             if (x > 0xff)
                 throw UsageError("--flip " + s + ": the value is one byte (0 to 0xff)");
             a.flip_value = uint8_t(x);
         }
     }},
    {"sweep", 0, nullptr, kDegrade, Group::Command, Repeat::Flag, Complete::None,
     "--truncate at every structure boundary, from the end of the\n"
     "table towards its start; reports each cut and the first one that\n"
     "changes the identity or the workarounds",
     [](Args &a, const char *) { a.sweep = true; }},

    {"name", 0, "NAME", kExportC, Group::Command, Repeat::Once, Complete::None,
     "the array's name (one table only); default: a C table's own\n"
     "name, else the file's name without its last extension as a C\n"
     "identifier, and _dmi_table",
     [](Args &a, const char *v) { a.export_name = v; }},
    {"callback", 0, "FUNCTION", kExportC, Group::Command, Repeat::Once, Complete::None,
     "every row's callback, declared static before the array\n"
     "(default: none)",
     [](Args &a, const char *v) { a.export_callback = v; }},

    // Handled by the driver itself.
    {"verbose", 'v', nullptr, kAll, Group::General, Repeat::Flag, Complete::None,
     "name every file a walk skipped (not a machine) on its own line,\nnot only the first few",
     [](Args &a, const char *) { a.walk.verbose = true; }},
    {"help", 0, nullptr, kAny, Group::General, Repeat::Flag, Complete::None, "this help", nullptr},
    {"version", 0, nullptr, kAny, Group::General, Repeat::Flag, Complete::None, "the version of this build",
     nullptr},
};
// The tables as constant data: nothing to build or copy at start.
const std::span<const Option> kOptions(kOptionRows);

// A row gives the name, command bit, summary, synopsis, description, exit-status text, what the
// command takes and its run function. The scan must stay first: scan_command() returns the front
// row, and its empty name marks it as the command used when none is named. The bit is what an
// option's command mask is tested against. A newline inside a synopsis is indented by
// write_help(), so these texts carry no padding of their own.
const Command kCommandRows[] = {
    {"", kScan, "boot each machine and report what the module did", "[OPTION]... [SOURCE]...",
     "Boots the firmware-identity module on a simulated machine built from real\n"
     "firmware data, with the host's boot sequence (on EFI dmi_efi_get_table,\n"
     "then dmi_scan_machine, dmi_get_date, dmi_get_table until null,\n"
     "dmi_check_system on the --match tables, dmi_end_boot), and reports what the\n"
     "module did: its log, the identity it kept, the BIOS date, the tables it\n"
     "handed out and what changed on the host. Each machine gets a fresh module.\n"
     "\n"
     "Without a source: the running machine, /sys/firmware/dmi/tables, booted as\n"
     "EFI where /sys/firmware/efi exists (--legacy, --efi override); when it\n"
     "cannot be read (it takes root) an error names the file, exit status 2.\n"
     "The embedded sample machine only with --sample, or when no source is named,\n"
     "those tables cannot be read and the environment variable\n"
     "DMISCAN_SAMPLE_FALLBACK is set (make run sets it; a line on stderr says so).\n"
     "The environment variable DMISCAN_SYSFS_ROOT, when set, names a directory\n"
     "that stands for /sys (for tests: it holds firmware/dmi/tables and, for an\n"
     "EFI machine, firmware/efi).",
     "Exit status: 0 when a table was walked, 1 when the module logged \"DMI not\n"
     "present\", 2 for a usage or input error, a fault of the simulated machine,\n"
     "or a failed write to standard output; with several machines the highest.",
     Takes::Fleet, run_scan},
    {"audit", kAudit, "quirk tables against a fleet: dead and broad rows, near misses",
     "[--match FILE]... [--json] [--html FILE] [--broad-share X]\n[--max-columns N] [--list-machines TABLE:ROW]...\nSOURCES...",
     "Boots every machine of a fleet through the module, one at a time. Machines\n"
     "with the same nine strings form one identity; every report counts machines\n"
     "per identity and per row. For the built-in table and each --match table:\n"
     "- the matrix of rows against identities;\n"
     "- dead rows: rows that match no machine;\n"
     "- broad rows: rows that match machines of more than one system vendor, or\n"
     "  more than the share X of the fleet (--broad-share, default 0.5);\n"
     "- near misses: machine and row pairs that would match if the identity's\n"
     "  leading and trailing blanks were trimmed (the criteria trimmed alike), its\n"
     "  case folded (the criteria folded alike), a criterion looked at the\n"
     "  sibling slot (board name <-> product name, board vendor <-> system vendor),\n"
     "  or a misspelt criterion were spelt as the firmware spells it (1 edit for 5\n"
     "  to 11 bytes, 2 from 12, the same digits), listed once per row, identity\n"
     "  and fault with the number of machines, the first sources and each side\n"
     "  (the firmware's value, the criterion's text).\n"
     "Every match, near misses included, is decided by the module's\n"
     "dmi_check_system: near misses are found by booting variant identities and\n"
     "matching probe tables. Which built-in rows matched is read from each boot's\n"
     "effects (log lines, the video flag, chipset reads) and cross-checked with a\n"
     "probe of the built-in criteria; a disagreement is reported.\n"
     "The loaders' warnings go to stderr as the scan prints them, once per\n"
     "machine (the first 200, then a count). On a terminal a progress line shows\n"
     "the machines done of the total, the rate and the time left, and is cleared\n"
     "at the end; nothing when stderr is not a terminal.",
     "Exit status: 0 when every machine booted; 1 when a boot faulted or the\n"
     "built-in rows' effects disagree with their probe; 2 for a usage error, a\n"
     "refused or failed --html FILE, or a source that could not be loaded (the\n"
     "others are still audited and reported).",
     Takes::Fleet, run_audit},
    {"degrade", kDegrade, "what-if damage to a table: which identity and workarounds survive",
     "(--truncate N | --flip OFFSET[:VALUE] | --sweep)\n[--match FILE]... [--json] SOURCES...",
     "Boots each machine, then a damaged copy of its structure table, and reports\n"
     "which identity strings and which workaround decisions (built-in rows that\n"
     "acted, ACPI flags, the video reset request, SMI control writes, --match\n"
     "rows) survive. Exactly one of --truncate, --flip and --sweep. Over a fleet,\n"
     "one report per machine in the fleet's order (a blank line between two).",
     "Exit status: 0 when nothing changed (a sweep: no cut changes anything), 1\n"
     "when the damage changes the identity or a workaround, 2 for a usage or\n"
     "input error; with several machines the highest.",
     Takes::Fleet, run_degrade},
    {"diff", kDiff, "two inventories compared: machines added, removed and changed",
     "[--json] OLD NEW",
     "Compares two inventories, each a fleet in any form dmiscan reads (a\n"
     "directory, an archive, dumps, text reports...), a saved dmiscan --json\n"
     "stream or a database of --format sqlite (its fields are compared). Machines are paired by their machine key (the system UUID when it\n"
     "is set, else serial number and product name, else the source); every\n"
     "dmidecode keyword's values and the SMBIOS version are compared. The report\n"
     "lists each changed machine with its fields old -> new, the machines removed\n"
     "and added, every key that more than one machine of a side shares (cloned\n"
     "virtual machines share UUIDs: such machines are reported, never paired;\n"
     "the same clones with the same values on both sides count as the same),\n"
     "and the machines that could not be read; then a summary line. With --json\n"
     "one \"diff\" record.",
     "Exit status: 0 when the inventories are the same, 1 when they differ (a\n"
     "machine changed, added or removed, or a duplicate key not alike on both\n"
     "sides), 2 for a usage error, a side that cannot be read or a machine in it\n"
     "that could not be read.",
     Takes::Fleet, run_diff},
    {"explain", kExplain, "why a machine ends as it does: candidates, the walk, the date",
     "[--match FILE]... [--json] SOURCES...",
     "Boots each machine through the module and explains the result:\n"
     "- every entry-point candidate the scan could consider (each 16-byte position\n"
     "  of the F segment that holds an anchor, or each EFI address), with the\n"
     "  checks in the order the scan applies them, expected and found values;\n"
     "  then the candidate taken and by which rule (SMBIOS 3 preferred, lowest\n"
     "  address, the EFI fallback), or why none was;\n"
     "- the walk: each structure visited, which were skipped, where and why it\n"
     "  stopped (structure count, end-of-table, no whole header left, a string\n"
     "  set not closed inside the table), and which structure filled each slot;\n"
     "- the BIOS date: the text, what dmi_get_date returned, and warnings for the\n"
     "  forms that give zeros or an unexpected century;\n"
     "- the quirk rows of the built-in table and of each --match table (a C file\n"
     "  of struct dmi_system_id arrays too): each criterion with its slot, its\n"
     "  text, the firmware's value and a verdict (matched, blanks, case,\n"
     "  misspelling, sibling-slot, absent), and for a row that misses the\n"
     "  smallest change that makes it match, booted again to check that the\n"
     "  module then matches it. Rows with no criterion close are listed by number.\n"
     "The explanation is checked against what the module did (the table it\n"
     "mapped, \"DMI not present\", the identity it released, its allocations); a\n"
     "disagreement is printed and gives exit status 3. Over a fleet, one\n"
     "explanation per machine in the fleet's order (a blank line between two).",
     "Exit status: 0 when a table was walked, 1 when the module logged \"DMI not\n"
     "present\", 2 for a usage or input error or a fault, 3 when the explanation\n"
     "disagrees with the module; with several machines the highest.",
     Takes::Fleet, run_explain},
    {"export-c", kExportC, "--match tables as C source: dmi_system_id rows for the kernel",
     "--match FILE [--match FILE]... [--name NAME]\n[--callback FUNCTION]",
     "Writes each --match table as C source: one array of struct dmi_system_id\n"
     "in __initconst, a row per row of the table with its criteria as\n"
     "DMI_MATCH(DMI_..., \"text\") and a row whose ident is NULL at the end. The\n"
     "output includes dmi.h and init.h and compiles on its own (C11 -pedantic,\n"
     "C++); a --callback is declared static, as a driver's callbacks are, so the\n"
     "file that holds or includes the output defines it. Idents and texts are C\n"
     "string literals with the same bytes (quotes, backslashes, '?' and every byte\n"
     "that is not printable ASCII escaped; a text over 4095 bytes, the longest\n"
     "literal C11 promises, as a char array of its own), so dmi_check_system\n"
     "matches the array exactly as dmiscan matches the table, and --match reads\n"
     "the output back as the same table. A C table's DMI_EXACT_MATCH criterion\n"
     "is written as DMI_MATCH, the module's only kind, with a comment, and a\n"
     "warning on stderr.",
     "Exit status: 0 when every table was written, 2 for a usage error or a table\n"
     "that cannot be read (named on stderr; nothing is written), or a failed\n"
     "write to standard output.",
     Takes::Tables, run_export_c},
};
const std::span<const Command> kCommands(kCommandRows);

std::string prefix(const Command &cmd) { return *cmd.name ? std::string("dmiscan ") + cmd.name : "dmiscan"; }

std::string try_help(const Command &cmd) { return " (try " + prefix(cmd) + " --help)"; }

// The names for the "is not a command" message, separated by commas. The scan is left out because
// it has no word a user could type.
std::string command_names()
{
    std::string s;
    for (const Command &c : kCommands)
        if (*c.name)
            s += std::string(s.empty() ? "" : ", ") + c.name;
    return s;
}

// "--name" or "-s, --name" as help and messages show it.
std::string spelled(const Option &o)
{
    std::string s = o.short_name ? std::string("-") + o.short_name + ", " : "";
    return s + "--" + o.name;
}

// A bare first word that names no existing file and could not be a path
// (no '/', no '.') is taken as a mistyped command, not a source.
bool looks_like_command(const char *word)
{
    // lstat() does not follow links, so a dangling symbolic link counts as existing. It then goes
    // on as a source, and the error is about the link and not about a mistyped command.
    struct stat st;
    if (lstat(word, &st) == 0)
        return false;
    // With no such files present, "audti" is reported as a mistyped command, while "dump.bin" and
    // "fleet/" stay sources and fail later as inputs that cannot be read.
    return !std::strchr(word, '/') && !std::strchr(word, '.');
}

// The message for an option getopt_long refused (code '?').
std::string refused(const char *arg, int opt, const std::vector<const Option *> &rows)
{
    // `opt` is getopt's optopt. For a known long option given a value it does not take, it is that
    // option's code, 1000 plus the index in `rows`. This has to be tested before the short
    // options, whose codes are plain characters below 1000.
    if (opt >= 1000)
        return std::string("option '--") + rows[size_t(opt - 1000)]->name + "' takes no value";
    // A non-zero code below 1000 is the letter itself. The letter is reported and not the whole
    // word, since several letters may share one word.
    if (opt != 0)
        return std::string("unknown option '-") + char(opt) + "'";
    // optopt is 0 when a long name is unknown or ambiguous. getopt_long does not say which of the
    // two it was, so the name is taken from the word and compared again below.
    std::string word = arg;
    if (word.rfind("--", 0) != 0)
        return "unknown option '" + word + "'";
    // The position of '=' counts the two dashes, hence the - 2. In "--tru=5" the '=' is at 5, so
    // three characters are taken: "tru".
    std::string name = word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
    std::vector<std::string> candidates;
    // The same prefix rule getopt_long uses for abbreviations, over the same rows. "--efi-s" fits
    // --efi-smbios and --efi-smbios3 and is reported as ambiguous with both names; a prefix that
    // fits no row is simply unknown.
    for (const Option *o : rows)
        if (std::strncmp(o->name, name.c_str(), name.size()) == 0)
            candidates.push_back(std::string("--") + o->name);
    if (candidates.size() > 1) {
        std::string s = "option '--" + name + "' is ambiguous: it could be";
        for (const std::string &c : candidates)
            s += " " + c;
        return s;
    }
    return "unknown option '--" + name + "'";
}

// Checks that hold across options, then parses the --match files.
void finish(Args &a)
{
    // These checks wait until the whole command line is read because options may come in any
    // order: --efi-smbios may stand before the --memory image it refers to.
    const bool memory = std::any_of(a.sources.begin(), a.sources.end(),
                                    [](const SourceSpec &s) { return s.type == SourceSpec::Memory; });
    if ((a.host.efi_smbios || a.host.efi_smbios3) && !memory)
        throw UsageError("--efi-smbios and --efi-smbios3 give addresses inside --memory images");
    // An EFI address implies --efi. It has to be set before the next check, so that "--efi-smbios
    // ADDR --legacy" is refused just as "--efi --legacy" is.
    if (a.host.efi_smbios || a.host.efi_smbios3)
        a.host.efi = true;
    if (a.host.efi && a.host.legacy)
        throw UsageError("--efi and --legacy choose opposite boot kinds; choose one");
    // This also guards the two assignments below: they dereference host.lpc, which is empty unless
    // --lpc was given.
    if ((a.lpc_reg40 || a.smi_ctl) && !a.host.lpc)
        throw UsageError("--lpc-reg40 and --smi-ctl describe the chipset given with --lpc");
    // Neither cast loses bits, because the apply functions have already refused values above
    // 0xffff and 0xffffffff. A register that was not named keeps what LpcOptions starts with.
    if (a.lpc_reg40)
        a.host.lpc->reg40 = uint16_t(*a.lpc_reg40);
    if (a.smi_ctl)
        a.host.lpc->smi_ctl = uint32_t(*a.smi_ctl);
}

// The --files-from lists, each name a plain source where its option stood;
// --include and --exclude choose among them as among a walk's files.
void load_lists(Args &a)
{
    if (a.null_names && a.files_from.empty())
        throw UsageError("-0 says how --files-from lists are separated; there is none");
    // Each list remembers how many sources stood before it during parsing, and every list already
    // inserted moves the later positions. For "a -T L1 b -T L2 c" the positions are 1 and 2. If L1
    // gives three names they go in at 1, and L2 then goes in at 2 + 3 = 5, right after b. This
    // relies on files_from being in command-line order.
    size_t added = 0;
    for (const auto &[at, list] : a.files_from) {
        // Standard input can be consumed only once, so it cannot serve both uses. Names put in by
        // earlier lists are already in a.sources and are tested as well.
        if (list == kStdin && std::any_of(a.sources.begin(), a.sources.end(),
                                          [](const SourceSpec &s) { return s.type == SourceSpec::Path && s.path == kStdin; }))
            throw UsageError("standard input cannot be both a source and the --files-from list");
        const std::vector<uint8_t> bytes = read_input(list);
        std::vector<SourceSpec> named;
        const char sep = a.null_names ? '\0' : '\n';
        size_t from = 0;
        // Cuts the bytes at each separator. The last name counts even without a separator after
        // it, and empty names, such as blank lines, are skipped. Nothing else is trimmed, so
        // blanks at either end belong to the name.
        while (from < bytes.size()) {
            size_t end = from;
            while (end < bytes.size() && bytes[end] != uint8_t(sep))
                end++;
            std::string name(bytes.begin() + long(from), bytes.begin() + long(end));
            from = end + 1;
            if (name.empty())
                continue;
            // The part after the last '/', or the whole name if there is none: "fleet/a/dump.bin"
            // gives "dump.bin".
            const size_t cut = name.find_last_of('/');
            const std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
            // True if one of the globs fits either the full name or its last part, so "dump.*"
            // finds fleet/a/dump.bin although the full name does not begin with dump. An empty
            // list of globs matches nothing.
            auto match = [&](const std::vector<std::string> &globs) {
                return std::any_of(globs.begin(), globs.end(), [&](const std::string &g) {
                    return fnmatch(g.c_str(), name.c_str(), 0) == 0 || fnmatch(g.c_str(), base.c_str(), 0) == 0;
                });
            };
            // No --include at all means every name is wanted, which is why emptiness is tested
            // first. The exclude test stands on its own, so a name that fits both kinds of glob is
            // dropped.
            if ((!a.walk.include.empty() && !match(a.walk.include)) || match(a.walk.exclude))
                continue;
            named.push_back({SourceSpec::Path, std::move(name), {}});
        }
        // The names go in as one block, so they keep the order of the list and sit between the
        // sources that surrounded the option.
        a.sources.insert(a.sources.begin() + long(at + added), named.begin(), named.end());
        added += named.size();
    }
}

// Appends the tables of each --match file in command-line order. One file may give several tables,
// so the number of tables can exceed the number of options. A problem inside a file is only a
// warning here; an InputError passes through to main(), which ends the run with status 2.
void load_tables(Args &a)
{
    for (const std::string &p : a.match_paths) {
        MatchFile f = read_match_tables(p);
        // What a C table holds that cannot be read is said, and the rest used.
        for (const std::string &problem : f.problems)
            err() << "dmiscan: warning: " << escape(problem) << "\n";
        for (RowTable &t : f.tables)
            a.match_tables.push_back(std::move(t));
    }
}

}  // namespace

// One line of text for messages, built from the keyword and slot tables so that it follows them
// when they change.
std::string keyword_list()
{
    std::string s;
    for (const inventory::Keyword &k : inventory::kKeywords)
        s += std::string(s.empty() ? "" : " ") + k.name;
    s += "; or a slot, by its JSON name (";
    // The separating blank is left out for DMI_BIOS_VENDOR and not for the first element as such,
    // so the text reads right only while that slot comes first in kSlotNames.
    for (const SlotName &n : sim::kSlotNames)
        s += std::string(n.slot == DMI_BIOS_VENDOR ? "" : " ") + n.key;
    s += ") or DMI_* name (DMI_BIOS_VENDOR ...)";
    return s;
}

std::span<const Option> options() { return kOptions; }
std::span<const Command> commands() { return kCommands; }
// Depends on the scan being the first row of kCommandRows.
const Command &scan_command() { return kCommands.front(); }

// Returns a pointer into the constant command table, or null when the word names no command. The
// test for an empty name keeps an empty first word from matching the scan row and being swallowed
// as a command.
const Command *find_command(const std::string &name)
{
    for (const Command &c : kCommands)
        if (*c.name && name == c.name)
            return &c;
    return nullptr;
}

// Checks the two tables against the rules the rest of this code relies on and returns one line per
// breach, or an empty string. It collects everything instead of stopping at the first, so one call
// shows all that is wrong after an edit.
std::string table_problems()
{
    std::string p;
    for (size_t i = 0; i < kOptions.size(); i++) {
        const Option &a = kOptions[i];
        if (!(a.commands & kAny) || !a.help || !*a.help)
            p += std::string("--") + a.name + ": taken by no command, or without help\n";
        // help and version may have a null apply because main() answers them before it would call
        // it. For any other row a null pointer would be called.
        if (!a.apply && std::strcmp(a.name, "help") != 0 && std::strcmp(a.name, "version") != 0)
            p += std::string("--") + a.name + ": no apply function\n";
        // With a value the rule may be Once or List, without one Flag or List; --sample is a List
        // without a value, since naming it twice gives two machines.
        if (a.value ? a.repeat == Repeat::Flag : a.repeat == Repeat::Once)
            p += std::string("--") + a.name + ": Repeat::Flag is for options without a value, Once for options with one\n";
        for (size_t j = i + 1; j < kOptions.size(); j++) {
            const Option &b = kOptions[j];
            // Only rows that share a command can clash, because main() gives getopt_long the rows
            // of one command. A short name of 0 means none and must not count as equal. In a clash
            // over a letter, main()'s search would find only the first row.
            if ((a.commands & b.commands) && (std::strcmp(a.name, b.name) == 0 || (a.short_name && a.short_name == b.short_name)))
                p += std::string("--") + a.name + " and --" + b.name + ": the same spelling twice in one command\n";
            // Rows with the same name must agree even if no command takes both, so that an option
            // is written the same way wherever it is accepted.
            if (std::strcmp(a.name, b.name) == 0 && ((a.value == nullptr) != (b.value == nullptr) || a.repeat != b.repeat))
                p += std::string("--") + a.name + ": its rows disagree on the value or on repetition\n";
        }
    }
    // find_command() stops at the first equal name, and the bit decides which options a command
    // takes. A duplicate of either would hide a command or mix up its options.
    for (size_t i = 0; i < kCommands.size(); i++)
        for (size_t j = i + 1; j < kCommands.size(); j++)
            if (std::strcmp(kCommands[i].name, kCommands[j].name) == 0 || kCommands[i].bit == kCommands[j].bit)
                p += std::string("command '") + kCommands[j].name + "': its name or bit is taken\n";
    return p;
}

namespace {

// What --help shows first: a few command lines a user starts from.
struct Example {
    // `what` may be null; write_help() then prints the command line alone.
    const char *line, *what;
};
const Example kScanExamples[] = {
    {"sudo dmiscan", "this machine's tables"},
    {"dmiscan dump.bin", "a dump, or dmidecode's text output"},
    {"dmiscan -s system-product-name fleet/", "a line per machine of a tree"},
    {"dmiscan --json fleet.tar.gz | jq .ident", "a JSON record per machine"},
    {"dmiscan --exclude 'old/*' -T hosts.list", "choose what a fleet reads"},
    {"dmiscan audit --match known.match fleet/", "a quirk table against a fleet"},
    {"dmiscan explain dump.bin", "why a machine ends as it does"},
};

// The short title of an option group, for the one-screen help.
const char *group_word(Group g)
{
    // The switch has no default, so a compiler that warns about unhandled enumerators points here
    // when a Group is added. write_help() has its own list of groups that needs the same addition,
    // or the new group's options would be missing from the help.
    switch (g) {
    case Group::Source:
        return "Sources";
    case Group::Host:
        return "Boot and host";
    case Group::Output:
        return "Output";
    case Group::Command:
        return "Options";
    case Group::General:
        return "General";
    }
    return "";
}

// Words filled to 79 columns, the first line after `head`, the others indented.
void fill(std::ostream &out, const std::string &head, const std::vector<std::string> &words, size_t indent)
{
    // `empty` means that the current line holds no word yet, only the head or the indent. The
    // first word of a line is placed whatever its length, so an overlong word runs past the margin
    // instead of causing endless empty lines.
    std::string line = head;
    bool empty = true;
    for (const std::string &w : words) {
        // The 2 is the ", " before the word, and stopping at 78 leaves a column for the closing
        // comma. On a line of 70 characters a 6-character word still fits (78), and a 7-character
        // one starts a new line.
        if (!empty && line.size() + 2 + w.size() > 78) {  // room for the comma that ends the line
            out << line << ",\n";
            line = std::string(indent, ' ');
            empty = true;
        }
        line += (empty ? "" : ", ") + w;
        empty = false;
    }
    out << line << "\n";
}

}  // namespace

void write_help(std::ostream &out, const Command &cmd)
{
    // One screen: the usage, examples, every option by name, and where the
    // full text is (the man page, made from the same tables).
    const std::string head = "usage: " + prefix(cmd) + " ";
    // Continuation lines of the synopsis are indented by the width of the head, so they line up
    // under the first. For audit the head "usage: dmiscan audit " has 21 characters. The search
    // resumes 22 characters on, past the newline and the blanks just inserted.
    std::string synopsis = cmd.synopsis;
    for (size_t at = 0; (at = synopsis.find('\n', at)) != std::string::npos; at += head.size() + 1)
        synopsis.insert(at + 1, std::string(head.size(), ' '));
    out << head << synopsis << "\n";
    if (!*cmd.name)
        out << "       dmiscan COMMAND [OPTION]... [SOURCE]...\n";
    std::string summary = cmd.summary;
    // The tables keep summaries in lower case for the command list, and only this sentence needs a
    // capital. The cast to unsigned char is there because toupper is undefined for negative char
    // values.
    summary[0] = char(std::toupper(static_cast<unsigned char>(summary[0])));
    out << summary << ".\n";
    if (!*cmd.name) {
        out << "\nExamples:\n";
        for (const Example &e : kScanExamples) {
            std::string line = std::string("  ") + e.line;
            // The explanations start at column 44: "  sudo dmiscan" has 14 characters and gets 30
            // blanks. A line that is already that long gets a single blank, since 44 - size would
            // wrap around in unsigned arithmetic.
            if (e.what)
                line += std::string(line.size() < 44 ? 44 - line.size() : 1, ' ') + e.what;
            out << line << "\n";
        }
    }
    out << "\n";
    // Commands that work on tables alone get no list of source forms. The text ends in "and:"
    // because the options of the Source group follow directly as its continuation.
    if (cmd.takes != Takes::Tables)
        out << "Sources: PATH (a dump, dmidecode's text, a sysfs pair, a tree, an archive;\n"
               "  each compressed or not), - (standard input), and:\n";
    // This list fixes the order of the groups on the screen. A group in which the command has no
    // option is skipped, title included. The Source group gets only an indent because its heading
    // was printed just above.
    for (Group g : {Group::Source, Group::Host, Group::Output, Group::Command, Group::General}) {
        std::vector<std::string> words;
        for (const Option &o : kOptions)
            if (o.group == g && (o.commands & cmd.bit))
                words.push_back((o.short_name ? std::string("-") + o.short_name + "/" : std::string()) + "--" + o.name +
                                (o.value ? std::string(" ") + o.value : ""));
        if (words.empty())
            continue;
        const std::string title = std::string(group_word(g)) + ": ";
        fill(out, g == Group::Source ? "  " : title, words, 2);
    }
    if (!*cmd.name) {
        out << "\nCommands (dmiscan COMMAND --help for each):\n";
        for (const Command &c : kCommands)
            if (*c.name) {
                std::string n = c.name;
                // Pads the name to a column of 10. resize() would also cut a longer name; the
                // longest one in the table, export-c, has 8 characters.
                n.resize(10, ' ');
                out << "  " << n << c.summary << "\n";
            }
    }
    out << "\n" << cmd.exit_status << "\n";
    out << "\nEvery option, the sources and the --match format in full: man dmiscan\n"
           "(from a build tree: man -l build/tools/dmiscan.1).\n";
}

// Turns a stored write failure on standard output into a StdoutError. With `flush` the buffered
// output is pushed out first, so a failure in the last piece is noticed; without it only errors
// already recorded are seen.
void check_stdout(bool flush)
{
    PieceBuf &pieces = *stdout_pieces();
    if (flush)
        pieces.flush();
    const int e = pieces.error();
    if (!e)
        return;
    throw StdoutError("write error on standard output: " + std::string(std::strerror(e)));
}

// Runs `one` for every machine of the fleet and returns run_fleet()'s status. Reports are not
// written where they are made: the hooks put them in a Sink as records marked 'E' or 'O', and the
// record hook writes those to stderr or stdout. Keep that split, because with --jobs machines are
// booted in worker processes while a single process lists and writes.
int run_each(const Args &args, const std::string &prog, const MachineReport &one)
{
    if (args.sources.empty()) {
        err() << prog << ": no machine given\n";
        return 2;
    }
    bool first = true;
    FleetHooks hooks;
    hooks.machine = [&](Machine &m, Sink &sink) {
        // These local streams hide the functions out() and err(), so a report made in this hook is
        // collected as text and not written to the process's own streams.
        std::ostringstream out, err;
        // The status only rises, so one machine without trouble cannot hide the failure of
        // another.
        sink.status = std::max(sink.status, one(m, out, err));
        if (!err.str().empty())
            sink.add('E', err.str());
        if (!out.str().empty())  // a machine that is only an error on stderr
            sink.add('O', out.str());
    };
    // Called for an input that could not be loaded. The fleet goes on, but its status becomes at
    // least 2. The message is escaped because it can carry bytes from file names.
    hooks.error = [&](const InputError &e, Sink &sink) {
        sink.add('E', prog + ": " + escape(e.what()) + "\n");
        sink.status = std::max(sink.status, 2);
        // With --json the machine keeps its place in the stream, as an error record.
        if (args.json) {
            const std::string line = error_json_line(e.source, ErrorKind::Input, e.what());
            sink.add('O', record_text(line, args.pretty));
        }
    };
    hooks.record = [&](char kind, std::string_view body) {
        if (kind == 'E') {
            err() << body;
            return;
        }
        // The blank line is written before every report but the first, so none trails at the end.
        // JSON records follow each other directly, one per line unless --pretty is given. Records
        // for stderr return earlier and leave `first` alone, so a failed machine causes no stray
        // blank line.
        if (!args.json && !first)
            out() << "\n";
        out() << body;
        first = false;
    };
    hooks.note = [&](const std::string &n) { err() << prog << ": " << escape(n) << "\n"; };
    // Looks for a write error after each unit and throws, so a run whose output is gone, such as a
    // closed pipe or a full disk, ends early instead of working through the rest of the fleet.
    hooks.after_unit = [] { check_stdout(); };
    return run_fleet(args.sources, args.host, args.jobs, hooks, args.walk);
}

// Picks the command, parses the options and gathers sources and tables before the command's run
// function gets the finished Args. The order matters: finish() checks the options before a list or
// table file is opened, load_lists() settles the sources before the sample fallback asks whether
// there are any, and the tables are read before a machine is. A usage or input error at any of
// these steps ends with one message on stderr and status 2.
int main(int argc, char **argv)
{
    // Copied before argc and argv are moved past a command word, so Args::command_line keeps the
    // line as it was typed.
    const std::vector<std::string> words(argv, argv + argc);
    const Command *cmd = &scan_command();
    // Only the first word can name a command. If it starts with '-', the scan is meant, and a
    // command name further on is just a source.
    if (argc > 1 && argv[1][0] != '-') {
        if (const Command *c = find_command(argv[1])) {
            cmd = c;
            // Shifting by one puts the command word where the program name stood. getopt_long
            // skips that element, so parsing starts at the first word after the command.
            argc--;
            argv++;
        } else if (looks_like_command(argv[1])) {
            err() << "dmiscan: '" << escape_message(argv[1]) << "' is not a command, nor a file (commands: " << command_names()
                      << "; try dmiscan --help)\n";
            return 2;
        }
    }
    const std::string me = prefix(*cmd);

    // The rows this command takes; getopt_long resolves abbreviations among them only.
    // Room for every row at once: grown a row at a time they took a dozen
    // allocations and copies in every process.
    std::vector<const Option *> rows;
    rows.reserve(kOptions.size());
    std::vector<option> longopts;
    longopts.reserve(kOptions.size() + 1);
    std::string shorts = "-:";  // '-': plain arguments in order as code 1; ':': a missing value as ':'
    shorts.reserve(2 + 2 * kOptions.size());
    for (const Option &o : kOptions) {
        if (!(o.commands & cmd->bit))
            continue;
        // The code is 1000 plus the row's index in `rows`. This keeps long options apart from
        // short letters and from getopt's special codes 1, '?' and ':', and it leads straight back
        // to the row. It is right only because this line runs before the push_back below.
        longopts.push_back({o.name, o.value ? required_argument : no_argument, nullptr, int(1000 + rows.size())});
        if (o.short_name) {
            shorts += o.short_name;
            // A colon after a letter tells getopt that the option takes a value.
            if (o.value)
                shorts += ':';
        }
        rows.push_back(&o);
    }
    // getopt_long finds the end of the array by this row of zeros; it gets no length.
    longopts.push_back({nullptr, 0, nullptr, 0});
    // One counter per row and not per spelling, so "-o a --output b" counts as the same option
    // given twice.
    std::vector<int> seen(rows.size());

    Args args;
    args.command_line = words;
    try {
        // Turns off getopt's own messages; refused() and the ':' case below write them in
        // dmiscan's wording.
        opterr = 0;
        optind = 0;  // a full reset of getopt's state
        int c;
        while ((c = getopt_long(argc, argv, shorts.c_str(), longopts.data(), nullptr)) != -1) {
            // Plain words arrive here in their place among the options. That is what lets
            // --files-from note how many sources precede it, and keeps the machines in
            // command-line order. A lone "-" comes this way too.
            if (c == 1) {
                args.sources.push_back({SourceSpec::Path, optarg, {}});
                continue;
            }
            // The word just consumed is argv[optind - 1]. refused() needs it only when optopt is 0
            // and the name must be read from the text.
            if (c == '?')
                throw UsageError(refused(argv[optind - 1], optopt, rows));
            // A missing value. optopt holds the code of the option it belongs to, a row number
            // from 1000 up or a letter, and the message names it in the form the user typed.
            if (c == ':') {
                const std::string name = optopt >= 1000 ? std::string("--") + rows[size_t(optopt - 1000)]->name
                                                        : std::string("-") + char(optopt);
                throw UsageError("option '" + name + "' needs a value");
            }
            // Short letters are looked up one by one. The search needs no end test, because getopt
            // returns only letters that are in `shorts`, and each of those was added together with
            // its row.
            size_t i = 0;
            if (c >= 1000)
                i = size_t(c - 1000);
            else
                while (rows[i]->short_name != c)
                    i++;
            const Option &o = *rows[i];
            // Checked before apply, so the first value is never overwritten by a second. Flags and
            // lists may repeat.
            if (o.repeat == Repeat::Once && seen[i])
                throw UsageError("option '" + spelled(o) + "' given twice; it takes one value");
            seen[i]++;
            // Help and version answer as soon as they are met. Words after them are not parsed and
            // the cross-option checks do not run, but an error in an earlier word is still
            // reported first.
            if (std::strcmp(o.name, "help") == 0) {
                write_help(out(), *cmd);
                return 0;
            }
            if (std::strcmp(o.name, "version") == 0) {
                write_out(std::string("dmiscan ") + version() + "\n");
                return 0;
            }
            // optarg is null for an option without a value, which is why the apply functions of
            // such rows ignore their second parameter.
            o.apply(args, optarg);
        }
        // After "--": every remaining word is a source.
        for (int i = optind; i < argc; i++)
            args.sources.push_back({SourceSpec::Path, argv[i], {}});
        finish(args);
    } catch (const std::runtime_error &e) {  // UsageError, or InputError from a value parser
        err() << me << ": " << escape_message(e.what()) << try_help(*cmd) << "\n";
        return 2;
    }
    // Kept apart from option parsing so that a list that cannot be read is reported with
    // --files-from in the message and without the hint to try --help.
    try {
        load_lists(args);
    } catch (const UsageError &e) {
        err() << me << ": " << e.what() << try_help(*cmd) << "\n";
        return 2;
    } catch (const InputError &e) {
        err() << me << ": --files-from " << escape(e.what()) << "\n";
        return 2;
    }
    // This run's standard output, when it is a file, is never read as one of its inputs.
    struct stat out;
    // Device and inode identify the file under any name or link: "dmiscan fleet/ > fleet/out.txt"
    // would otherwise meet its own output during the walk. A terminal or a pipe is not a regular
    // file and is not recorded.
    if (fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode))
        args.walk.outputs.emplace_back(out.st_dev, out.st_ino);
    // All tables are read before the command starts, so a bad --match file ends the run before any
    // machine is booted.
    try {
        load_tables(args);
    } catch (const InputError &e) {
        err() << me << ": " << escape_message(e.what()) << "\n";
        return 2;
    }
    // make run: a command line that names no source boots the sample when
    // this machine's tables cannot be read. Decided here, where the sources
    // are known exactly; a named source that cannot be read stays an error.
    if (args.sources.empty() && cmd->takes == Takes::Fleet && std::getenv(kSampleFallbackVariable)) {
        const std::string tables = sysfs_tables();
        // Both files are needed for a machine, so one that cannot be read is enough to fall back.
        // If both are readable the sources stay empty, which the command takes as the running
        // machine.
        if (access((tables + "/DMI").c_str(), R_OK) != 0 || access((tables + "/smbios_entry_point").c_str(), R_OK) != 0) {
            err() << me << ": " << tables << " cannot be read; booting the embedded sample machine instead (--sample, as "
                      << kSampleFallbackVariable << " asks)\n";
            args.sources.push_back({SourceSpec::Sample, {}, {}});
        }
    }
    try {
        // The command's own status becomes the exit status. The handlers below cover what it
        // throws: a usage error adds the hint to try --help, an input error does not, since the
        // command line was not at fault.
        return cmd->run(args);
    } catch (const UsageError &e) {
        err() << me << ": " << escape_message(e.what()) << try_help(*cmd) << "\n";
        return 2;
    } catch (const InputError &e) {  // e.g. the module's own table unreadable (a stripped executable)
        err() << me << ": " << escape(e.what()) << "\n";
        return 2;
    }
}

}  // namespace dmiscan::cli
