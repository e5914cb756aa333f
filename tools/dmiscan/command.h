// dmiscan's command line: the one option table, the one command table and
// the one getopt_long driver that reads argv for the scan and every command.
//
// Adding an option: one row in kOptions (command.cpp) naming the commands
// that take it, its help text and an apply function that stores the value
// in Args; the help, the man page and the bash completion follow from the
// row. Adding a command: a run function (cmd_NAME.cpp), its bit in CmdBit
// and one row in kCommands.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "fleet/pool.h"
#include "fleet/walk.h"
#include "input/error.h"
#include "input/machine.h"
#include "quirks/match_file.h"
#include "inventory/fields.h"
#include "slots.h"

namespace dmiscan::cli {

// One bit per command; an option row names the commands that take it.
enum CmdBit : unsigned {
    kScan = 1u << 0,  // plain dmiscan, no command word
    kAudit = 1u << 1,
    kExplain = 1u << 2,
    kDegrade = 1u << 3,
    kExportC = 1u << 4,  // takes --match tables, no machines
    kDiff = 1u << 5,
    kAll = kScan | kAudit | kExplain | kDegrade | kDiff,  // the commands that take machines
    kAny = kAll | kExportC,
    kDiag = kAudit | kExplain | kDegrade,
};

// A command line that cannot be run: one line, without the program prefix.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Standard output could not be written; reported once, exit status 2.
struct StdoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parsers of option values; InputError names `what` (the option).
uint64_t parse_number(const std::string &text, const std::string &what);  // 0x… hex or decimal
MemoryImage parse_memory_arg(const std::string &arg);                      // FILE@ADDR, split at the last '@'
LpcOptions parse_lpc(const std::string &arg);                              // VENDOR:DEVICE, hex

// Everything the command line said, as typed values. Options store here;
// each command reads the fields it takes.
struct Args {
    std::vector<SourceSpec> sources;  // in command-line order; empty: none named
    HostOptions host;
    WalkOptions walk;                 // --include, --exclude, --verbose; stdout as this run's output
    // --files-from FILE: its names join the sources where the option stood,
    // read once every option is known (-0 may follow it).
    std::vector<std::pair<size_t, std::string>> files_from;
    bool null_names = false;          // -0: the lists are NUL-separated
    std::optional<uint64_t> lpc_reg40, smi_ctl;  // folded into host.lpc once all options are read

    unsigned jobs = 0;                      // --jobs; 0: default_workers()
    bool json = false;
    bool pretty = false;  // --pretty: JSON records indented (implies json)
    bool trace = false;
    // -s: a dmidecode keyword (dmidecode's question: every structure's
    // value as dmidecode prints it) or a slot's JSON or DMI_* name (the
    // module's question: the string it kept).
    std::optional<size_t> string_keyword;   // index into inventory::kKeywords
    std::optional<dmi_field> string_slot;
    bool strings() const { return string_keyword || string_slot; }
    // -H / -h: the source column of -s lines whatever the machine count;
    // unset: only when there is more than one machine.
    std::optional<bool> with_source;
    // --fields, --format: chosen fields as rows (inventory/rows.h).
    std::optional<std::vector<inventory::Field>> fields;
    std::optional<std::string> format;
    std::vector<std::string> command_line;  // argv as given, the program's name first
    std::optional<std::string> output;      // --output FILE (--format sqlite)
    std::vector<std::string> match_paths;   // --match, in order
    std::vector<RowTable> match_tables;     // parsed after the options, same order; the scan checks every row of all

    std::optional<std::string> html;        // audit --html
    std::vector<std::string> list_machines; // audit --list-machines TABLE:ROW, in order
    std::optional<double> broad_share;      // audit --broad-share
    std::optional<size_t> max_columns;      // audit --max-columns
    std::optional<uint64_t> truncate;       // degrade --truncate
    std::optional<uint64_t> flip_at;        // degrade --flip OFFSET[:VALUE]
    std::optional<uint8_t> flip_value;
    bool sweep = false;                     // degrade --sweep
    std::optional<std::string> export_name;      // export-c --name
    std::optional<std::string> export_callback;  // export-c --callback
};

enum class Group { Source, Host, Output, Command, General };

// How a second occurrence behaves; the same for a name in every command.
enum class Repeat {
    Flag,  // no value; saying it twice is saying it once
    Once,  // one value; a second occurrence is a usage error
    List,  // each occurrence adds one (--match, --memory, the sources)
};

// What bash completion offers for the value.
enum class Complete { None, File, Dir, Keyword, Format };

struct Option {
    const char *name;       // long name without "--"
    char short_name;        // 0 for none
    const char *value;      // placeholder of the value ("FILE"), null for a flag
    unsigned commands;      // CmdBit mask of the commands that take it
    Group group;
    Repeat repeat;
    Complete complete;
    const char *help;       // lines separated by '\n', no trailing newline
    // Stores the value (null for a flag); throws UsageError or InputError.
    void (*apply)(Args &, const char *value);
};

// How many machines a command takes (Tables: none, only --match tables).
enum class Takes { Fleet, Tables };

struct Command {
    const char *name;         // "" for the scan
    CmdBit bit;
    const char *summary;      // one line, for the command list
    const char *synopsis;     // after "dmiscan NAME "
    const char *description;  // paragraphs; lines starting with blanks are kept as they are
    const char *exit_status;
    Takes takes;
    int (*run)(const Args &);
};

// The tables, in the order help lists them.
std::span<const Option> options();
std::span<const Command> commands();   // the scan first, then by name
const Command *find_command(const std::string &name);  // a named command (not the scan), or null
const Command &scan_command();

// What is wrong with the tables (a name or short option twice in one
// command, a row no command takes, a name whose rows disagree on their value
// or repetition), one problem per line; empty when they are sound. The
// build-time document writer refuses to run on a non-empty answer.
std::string table_problems();

// Texts written once, shown by every command's help and by the man page.
extern const char kSourcePathHelp[];  // what a plain PATH may be
extern const char kMatchFormatHelp[];  // the --match file format

// The -s keywords as help, the man page and messages list them: the 26
// dmidecode keywords, then the slots' JSON and DMI_* names.
std::string keyword_list();

// Version of the build: git describe of the checkout, or the project version.
const char *version();

// When set (make run sets it) and no source is named, a command that takes
// machines boots the sample where the running machine's tables cannot be read.
inline constexpr const char *kSampleFallbackVariable = "DMISCAN_SAMPLE_FALLBACK";

// The one driver: picks the command from argv[1], reads every option with
// getopt_long, runs the command. Returns the exit status; usage errors are
// reported here (exit 2).
int main(int argc, char **argv);

// A command that reports on each machine by itself (explain, degrade): `one`
// writes a machine's report to out and its warnings to err and returns its
// exit status. Runs over every machine of the sources on args.jobs workers,
// reports in source order (a blank line between two text reports); an input
// that cannot be loaded is one line on stderr, "PROG: MESSAGE", status 2.
// Returns the highest status.
using MachineReport = std::function<int(Machine &, std::ostream &out, std::ostream &err)>;
int run_each(const Args &args, const std::string &prog, const MachineReport &one);

// Throws StdoutError when standard output has failed (a write, or a flush
// when flush is set); commands call it after each machine so a full disk
// stops a fleet at once.
void check_stdout(bool flush = false);

// Generated documents (build time): the man page and the bash completion.
void write_help(std::ostream &out, const Command &cmd);
void write_man_page(std::ostream &out);
void write_bash_completion(std::ostream &out);

// Run functions of the commands (cmd_*.cpp).
int run_scan(const Args &);
int run_audit(const Args &);
int run_explain(const Args &);
int run_degrade(const Args &);
int run_export_c(const Args &);
int run_diff(const Args &);

}  // namespace dmiscan::cli
