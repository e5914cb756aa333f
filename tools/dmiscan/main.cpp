// dmiscan: runs the module's boot sequence on simulated machines built from
// firmware data and reports what the module and the host observed.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "match_file.h"
#include "report.h"
#include "run.h"
#include "slots.h"
#include "source.h"

namespace {

using namespace dmiscan;

const char kUsage[] = R"(usage: dmiscan [OPTION]... [SOURCE]...
       dmiscan COMMAND [ARG]...

Boots the firmware-identity module on a simulated machine built from real
firmware data, with the host's boot sequence (on EFI dmi_efi_get_table,
then dmi_scan_machine, dmi_get_date, dmi_get_table until null,
dmi_check_system on the --match table, dmi_end_boot), and reports what the
module did: its log, the identity it kept, the BIOS date, the tables it
handed out and what changed on the host. Each machine gets a fresh module.

Sources (any number, each one machine; none: the running machine):
  (none)               /sys/firmware/dmi/tables when readable, otherwise the
                       embedded sample machine (a line on stderr says so)
  --sample             the embedded sample machine
  --dump FILE          a dmidecode --dump-bin file (entry point at 0, table at 0x20)
  --sysfs DIR          a directory holding smbios_entry_point and DMI as
                       /sys/firmware/dmi/tables has them
  --memory FILE@ADDR   a raw physical-memory image at ADDR (repeatable; all
                       images together form one machine), e.g. an F-segment
                       image at 0xF0000 and the table at its own address
  PATH                 recognised by content: a file starting with an entry
                       point is a dump, a 64 KiB file without one an
                       F-segment image at 0xF0000, a directory holding
                       smbios_entry_point and DMI a sysfs pair, else one
                       holding dump.bin (a firmware-corpus item) that dump;
                       any other directory holds one machine per entry
                       (sorted; dot files skipped, *.md *.txt *.json skipped
                       as notes with a line on stderr)

Boot and host state (the same for every machine):
  --efi                boot as on EFI: the entry point is handed over through
                       efi.smbios / efi.smbios3 and dmi_efi_get_table (a dump's
                       or sysfs pair's entry point lies in the F segment,
                       legacy boots find it there by scanning)
  --efi-smbios ADDR    memory images: efi.smbios (implies --efi)
  --efi-smbios3 ADDR   memory images: efi.smbios3 (implies --efi)
  --acpi-force         acpi_force set, as with acpi=force
  --lpc VENDOR:DEVICE  the chipset at 0:31.0, hex IDs (e.g. 8086:3a16)
  --lpc-reg40 VALUE    its register 0x40 (default 0x401); the SMI control port
                       is (VALUE & 0xff80) + 0x30
  --smi-ctl VALUE      what inl() reads at that port (default: all-ones)

Output (text by default):
  --json               one JSON document per machine, one per line, with the
                       keys source, boot, log, present, ident, bios_date,
                       tables, acpi, io, video_flags, matches; firmware bytes
                       are carried as Latin-1 decoded to UTF-8 (one character
                       per byte)
  -s, --string KEYWORD one stored identity string per machine, raw, or an
                       empty line for an empty slot; KEYWORD is one of
                       bios-vendor bios-version bios-release-date
                       system-manufacturer system-product-name system-version
                       baseboard-manufacturer baseboard-product-name
                       baseboard-version
  --trace              text output adds every host call in order: mappings
                       (address, length, refusal), allocations and frees,
                       PCI reads, port accesses, log lines
  --match FILE         match the user's own table with dmi_check_system and
                       report the rows that matched (format below)
  -h, --help           this help

--match FILE format, one row per line:
    # comment
    IDENT [SLOT=TEXT]...
  at most four SLOT=TEXT criteria, all of which must hold (a row without any
  matches every machine); SLOT is bios_vendor bios_version bios_date
  sys_vendor product_name product_version board_vendor board_name
  board_version, a dmidecode keyword above, or a module name such as
  DMI_BOARD_NAME; TEXT must occur in that slot (case-sensitive substring,
  byte for byte). IDENT and TEXT are a bare word (no blanks, quotes, '#',
  and no '=' in TEXT) or a "quoted string" with \" \\ \t \n \xNN; the empty
  TEXT is written "" and holds for any filled slot. Example:
    "Toshiba Satellite 4030cdt" product_name="S4030CDT/4.3"
    ibm-board DMI_BOARD_VENDOR=IBM board_name="eServer xSeries 360"

Exit status: 0 when a table was walked, 1 when the module logged "DMI not
present", 2 for a usage or input error or a fault of the simulated machine;
with several machines the highest.
)";

enum Opt {
    kSample = 256,
    kDump,
    kSysfs,
    kMemory,
    kEfi,
    kEfiSmbios,
    kEfiSmbios3,
    kAcpiForce,
    kLpc,
    kLpcReg40,
    kSmiCtl,
    kJson,
    kTrace,
    kMatch,
};

int usage_error(const std::string &problem)
{
    std::cerr << "dmiscan: " << problem << " (try dmiscan --help)\n";
    return 2;
}

void print_help()
{
    std::cout << kUsage;
    const auto &cmds = commands();
    if (!cmds.empty()) {
        std::cout << "\nCommands (dmiscan COMMAND --help for each):\n";
        for (const Command &c : cmds) {
            std::string name = c.name;
            name.resize(std::max<size_t>(name.size() + 2, 12), ' ');
            std::cout << "  " << name << c.summary << "\n";
        }
    }
}

int scan(int argc, char **argv)
{
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"sample", no_argument, nullptr, kSample},
        {"dump", required_argument, nullptr, kDump},
        {"sysfs", required_argument, nullptr, kSysfs},
        {"memory", required_argument, nullptr, kMemory},
        {"efi", no_argument, nullptr, kEfi},
        {"efi-smbios", required_argument, nullptr, kEfiSmbios},
        {"efi-smbios3", required_argument, nullptr, kEfiSmbios3},
        {"acpi-force", no_argument, nullptr, kAcpiForce},
        {"lpc", required_argument, nullptr, kLpc},
        {"lpc-reg40", required_argument, nullptr, kLpcReg40},
        {"smi-ctl", required_argument, nullptr, kSmiCtl},
        {"json", no_argument, nullptr, kJson},
        {"string", required_argument, nullptr, 's'},
        {"trace", no_argument, nullptr, kTrace},
        {"match", required_argument, nullptr, kMatch},
        {nullptr, 0, nullptr, 0},
    };

    std::vector<SourceSpec> sources;
    std::optional<size_t> memory_at;  // index of the one Memory source
    HostOptions host;
    std::optional<uint64_t> reg40, smi_ctl;
    bool json = false, trace = false;
    std::optional<int> string_slot;
    std::optional<std::string> match_path;

    opterr = 0;
    int c;
    // "-": plain arguments come back in order as code 1; ":": missing arguments as ':'.
    while ((c = getopt_long(argc, argv, "-:hs:", longopts, nullptr)) != -1) {
        try {
            switch (c) {
            case 1:
                sources.push_back({SourceSpec::Path, optarg, {}});
                break;
            case 'h':
                print_help();
                return 0;
            case kSample:
                sources.push_back({SourceSpec::Sample, {}, {}});
                break;
            case kDump:
                sources.push_back({SourceSpec::Dump, optarg, {}});
                break;
            case kSysfs:
                sources.push_back({SourceSpec::Sysfs, optarg, {}});
                break;
            case kMemory:
                if (!memory_at) {
                    memory_at = sources.size();
                    sources.push_back({SourceSpec::Memory, {}, {}});
                }
                sources[*memory_at].images.push_back(parse_memory_arg(optarg));
                break;
            case kEfi:
                host.efi = true;
                break;
            case kEfiSmbios:
                host.efi_smbios = parse_number(optarg, "--efi-smbios");
                break;
            case kEfiSmbios3:
                host.efi_smbios3 = parse_number(optarg, "--efi-smbios3");
                break;
            case kAcpiForce:
                host.acpi_force = true;
                break;
            case kLpc:
                host.lpc = parse_lpc(optarg);
                break;
            case kLpcReg40:
                reg40 = parse_number(optarg, "--lpc-reg40");
                if (*reg40 > 0xffff)
                    return usage_error("--lpc-reg40: register 0x40 is 16 bits wide");
                break;
            case kSmiCtl:
                smi_ctl = parse_number(optarg, "--smi-ctl");
                if (*smi_ctl > 0xffffffff)
                    return usage_error("--smi-ctl: the SMI control register is 32 bits wide");
                break;
            case kJson:
                json = true;
                break;
            case 's':
                string_slot = slot_by_keyword(optarg);
                if (!string_slot)
                    return usage_error(std::string("-s: unknown keyword '") + optarg + "'");
                break;
            case kTrace:
                trace = true;
                break;
            case kMatch:
                match_path = optarg;
                break;
            case ':':
                return usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
            default:
                return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
            }
        } catch (const InputError &e) {
            return usage_error(e.what());
        }
    }

    if ((host.efi_smbios || host.efi_smbios3) && !memory_at)
        return usage_error("--efi-smbios and --efi-smbios3 give addresses inside --memory images");
    if ((reg40 || smi_ctl) && !host.lpc)
        return usage_error("--lpc-reg40 and --smi-ctl describe the chipset given with --lpc");
    if (host.lpc) {
        if (reg40)
            host.lpc->reg40 = uint16_t(*reg40);
        if (smi_ctl)
            host.lpc->smi_ctl = uint32_t(*smi_ctl);
    }
    if (json && string_slot)
        return usage_error("--json and -s are two output forms; choose one");
    if (trace && (json || string_slot))
        return usage_error("--trace extends the text output; it does not combine with --json or -s");
    if (sources.empty())
        sources.push_back({SourceSpec::Running, {}, {}});

    std::optional<MatchTable> table;
    if (match_path) {
        try {
            table = parse_match_file(*match_path);
        } catch (const InputError &e) {
            std::cerr << "dmiscan: " << e.what() << "\n";
            return 2;
        }
    }

    int status = 0;
    bool first = true;
    const bool interactive = isatty(STDOUT_FILENO);
    auto on_machine = [&](Machine &m) {
        for (const std::string &w : m.warnings)
            std::cerr << "dmiscan: warning: " << w << "\n";
        const Result r = run_machine(m, table ? &*table : nullptr);
        if (!r.fault.empty())
            std::cerr << "dmiscan: " << m.name << ": the simulated machine faulted: " << r.fault << "\n";
        status = std::max(status, exit_status(r));
        if (json) {
            if (r.fault.empty())
                std::cout << json_line(r) << "\n";
        } else if (string_slot) {
            if (r.fault.empty()) {
                const auto &v = r.ident[size_t(*string_slot - 1)];
                std::cout << v.value_or("") << "\n";
            }
        } else {
            if (!first)
                std::cout << "\n";
            write_text(std::cout, r, trace, table.has_value());
        }
        // On a terminal each machine shows up with its stderr lines; into a pipe, batch.
        if (interactive)
            std::cout.flush();
        first = false;
    };
    auto on_error = [&](const std::string &msg) {
        std::cerr << "dmiscan: " << msg << "\n";
        status = std::max(status, 2);
    };
    auto on_note = [&](const std::string &msg) { std::cerr << "dmiscan: " << msg << "\n"; };
    for_each_machine(sources, host, on_machine, on_error, on_note);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    std::ios::sync_with_stdio(false);
    if (argc > 1 && argv[1][0] != '-') {
        if (const Command *cmd = find_command(argv[1]))
            return cmd->fn(argc - 1, argv + 1);
    }
    return scan(argc, argv);
}
