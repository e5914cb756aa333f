// Source and host options for audit, explain and degrade.
#include "diag/cli.h"

#include <algorithm>
#include <optional>

namespace dmiscan::diag {

// Builds one text from fixed pieces; fleet changes only the end of the PATH entry and the host
// heading, so an option added to parse_sources has to be described here by hand.
std::string source_help(bool fleet)
{
    std::string s =
        "Sources (a plain PATH is recognised by its content):\n"
        "  PATH                 a dump (dmidecode --dump-bin), a 64 KiB F-segment image, a sysfs pair\n"
        "                       directory (smbios_entry_point + DMI), or a firmware-corpus item directory\n";
    // Both branches finish the sentence the PATH entry left open at "item directory", so that text
    // and these two must be edited together.
    s += fleet ? "                       (its dump.bin), or a directory of such machines (its *.md, *.txt and\n"
                 "                       *.json files are skipped with a note)\n"
               : "                       (its dump.bin)\n";
    s += "  --dump FILE          a dump\n"
         "  --sysfs DIR          a sysfs pair\n"
         "  --memory FILE@ADDR   a memory image at a physical address (repeatable; one machine)\n"
         "  --sample             the embedded sample machine\n";
    s += fleet ? "Host options (the same for every machine):\n" : "Host options:\n";
    s += "  --efi                boot as EFI: the entry point is handed over, the F segment is not scanned\n"
         "  --efi-smbios ADDR, --efi-smbios3 ADDR   with --memory: where efi.smbios and efi.smbios3 point\n"
         "                       (imply --efi)\n"
         "  --acpi-force         boot with acpi=force\n"
         "  --lpc VENDOR:DEVICE  the chipset at 0:31.0 (hex), for the ICH10 workaround\n"
         "  --lpc-reg40 VALUE, --smi-ctl VALUE      its register 0x40 and the SMI control port's value\n";
    return s;
}

// Walks argv once, filling sources and host as options appear. Checks that involve two options
// wait until the loop is done, so the order of options on the command line doesn't matter to them.
Cli parse_sources(int argc, char **argv, const std::vector<std::string> &own_with_value,
                  const std::vector<std::string> &own_flags)
{
    Cli c;
    std::vector<MemoryImage> images;
    // Held back because --lpc may come after them, and its assignment would overwrite values
    // already stored in host.lpc. Being optional, a given 0 still counts as given.
    std::optional<uint64_t> reg40, smi_ctl;
    auto has = [](const std::vector<std::string> &v, const std::string &s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Advances the loop's own i, so the value is not parsed again as an argument. The next
        // argument is taken whatever it looks like: in "--dump --sample", "--sample" becomes the
        // file name.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw InputError(a + ": needs a value");
            return argv[++i];
        };
        if (a == "--dump")
            c.sources.push_back({SourceSpec::Dump, value(), {}});
        else if (a == "--sysfs")
            c.sources.push_back({SourceSpec::Sysfs, value(), {}});
        else if (a == "--memory")
            images.push_back(parse_memory_arg(value()));
        else if (a == "--sample")
            c.sources.push_back({SourceSpec::Sample, {}, {}});
        else if (a == "--efi")
            c.host.efi = true;
        else if (a == "--efi-smbios") {
            c.host.efi_smbios = parse_number(value(), "--efi-smbios");
            c.host.efi = true;
        } else if (a == "--efi-smbios3") {
            c.host.efi_smbios3 = parse_number(value(), "--efi-smbios3");
            c.host.efi = true;
        }
        else if (a == "--acpi-force")
            c.host.acpi_force = true;
        else if (a == "--lpc")
            c.host.lpc = parse_lpc(value());
        else if (a == "--lpc-reg40")
            reg40 = parse_number(value(), "--lpc-reg40");
        else if (a == "--smi-ctl")
            smi_ctl = parse_number(value(), "--smi-ctl");
        else if (has(own_with_value, a)) {
            // Option and value go into rest as a neighbouring pair; left in argv, the value would
            // be taken for a source path on the next turn.
            c.rest.push_back(a);
            c.rest.push_back(value());
        } else if (has(own_flags, a) || a == "-h" || a == "--help")
            c.rest.push_back(a);
        else if (!a.empty() && a[0] == '-' && a != "-")
            throw InputError(a + ": unknown option");
        else
            c.sources.push_back({SourceSpec::Path, a, {}});
    }
    if ((c.host.efi_smbios || c.host.efi_smbios3) && images.empty())
        throw InputError("--efi-smbios and --efi-smbios3 give addresses inside --memory images");
    // Also guards the writes through host.lpc below, which need it to be set.
    if ((reg40 || smi_ctl) && !c.host.lpc)
        throw InputError("--lpc-reg40 and --smi-ctl describe the chipset given with --lpc");
    // Checked before the cast to 16 bits, which would silently turn 65536 into 0.
    if (reg40 && *reg40 > 0xffff)
        throw InputError("--lpc-reg40: register 0x40 is 16 bits wide");
    if (smi_ctl && *smi_ctl > 0xffffffff)
        throw InputError("--smi-ctl: the SMI control register is 32 bits wide");
    if (reg40)
        c.host.lpc->reg40 = uint16_t(*reg40);
    if (smi_ctl)
        c.host.lpc->smi_ctl = uint32_t(*smi_ctl);
    // All --memory images form one source, added last wherever they stood: "--memory X --dump F"
    // gives the dump first, then the memory machine.
    if (!images.empty())
        c.sources.push_back({SourceSpec::Memory, {}, images});
    return c;
}

Machine load_one(const Cli &cli)
{
    if (cli.sources.size() != 1)
        throw InputError(cli.sources.empty() ? "no machine given" : "exactly one machine is needed, " +
                                                                        std::to_string(cli.sources.size()) + " given");
    std::vector<Machine> got;
    std::string error;
    const SourceSpec &s = cli.sources[0];
    // Refused before loading, since such a directory could deliver more than one machine.
    if (s.type == SourceSpec::Path && recognise(s.path) == Kind::MachineDir)
        throw InputError(s.path + ": a directory of machines; this command takes one machine");
    // Failures arrive through the second callback, so the message is kept and thrown afterwards as
    // InputError, even if a machine was also delivered.
    for_each_machine({s}, cli.host, [&](Machine &m) { got.push_back(std::move(m)); },
                     [&](const std::string &e) { error = e; });
    if (!error.empty())
        throw InputError(error);
    return std::move(got.at(0));
}

}  // namespace dmiscan::diag
