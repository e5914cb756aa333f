// Machines for dmiscan: each kind of source (a dump, a sysfs pair, raw
// memory images, dmidecode's text output, the embedded sample, the running
// machine) loaded into a simulated machine's configuration.
//
// Where each source puts its bytes:
// - dump (dmidecode --dump-bin): the whole file at physical 0, so its table
//   sits at 0x20 as the rewritten entry point says; a copy of the entry
//   point on the first free 16-byte position of the F segment.
// - sysfs pair: the table (DMI) at the address its entry point gives; the
//   entry point (smbios_entry_point) on the first free 16-byte position of
//   the F segment.
// - memory images: each file at its address, nothing else.
// - sample: fw::sample_table behind an fw::SmbiosEp, both in the F segment.
// - a firmware-corpus item directory (holding dump.bin, no sysfs pair): its dump.
// - dmidecode's text output: the table rebuilt from it (input/text_report.h) at
//   the address the text names (0x20 when it names none), its entry point
//   as for a sysfs pair.
// On an EFI boot (HostOptions::efi) the F-segment copy of a dump's or
// sysfs pair's entry point is what efi.smbios or efi.smbios3 points to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "input/error.h"
#include "sim/sim.h"

namespace dmiscan {

// The chipset at 0:31.0, for the ICH10 workaround.
struct LpcOptions {
    uint16_t vendor = 0;
    uint16_t device = 0;
    uint16_t reg40 = 0x0401;           // I/O base register: SMI control port = (reg40 & 0xff80) + 0x30
    std::optional<uint32_t> smi_ctl;   // inl() at that port; unset: the port reads all-ones
};

// Host state, the same for every machine of one run.
struct HostOptions {
    // The boot kind. efi: every machine boots as on EFI (--efi). legacy: the
    // running machine boots legacy even where /sys/firmware/efi exists
    // (--legacy). Neither: the running machine boots as it booted (EFI where
    // /sys/firmware/efi exists), every file legacy (a file does not record
    // how its machine booted). The option parser refuses both at once.
    bool efi = false;
    bool legacy = false;
    std::optional<uint64_t> efi_smbios;   // memory images: where efi.smbios points
    std::optional<uint64_t> efi_smbios3;  // memory images: where efi.smbios3 points
    bool acpi_force = false;
    std::optional<LpcOptions> lpc;
};

// One machine, ready to boot.
struct Machine {
    std::string name;                   // display name: the path(s), or "sample"
    sim::Config config;
    std::vector<std::string> warnings;  // one line each, naming the file
};

struct MemoryImage {
    std::string path;
    uint64_t phys = 0;
};

// Loaders. Each throws InputError for input it cannot use; a damaged entry
// point or table is not such an error, its bytes are booted as they are.
Machine load_sample(const HostOptions &host);
Machine load_dump(const std::string &path, const HostOptions &host);
Machine load_dump_bytes(const std::string &name, const std::vector<uint8_t> &bytes, const HostOptions &host);
// Likewise, the bytes taken over as the machine's memory instead of copied.
Machine load_dump_bytes(const std::string &name, std::vector<uint8_t> &&bytes, const HostOptions &host);
Machine load_sysfs(const std::string &dir, const HostOptions &host);
Machine load_sysfs_bytes(const std::string &name, const std::vector<uint8_t> &entry_point,
                         std::vector<uint8_t> table, const HostOptions &host);
Machine load_memory(const std::vector<MemoryImage> &images, const HostOptions &host);
// Bytes given directly (for fuzzers and tests); names are the images' paths.
Machine load_memory_bytes(const std::vector<std::pair<MemoryImage, std::vector<uint8_t>>> &images,
                          const HostOptions &host);

// The running machine's sysfs export, below the sysfs root: "/sys", or the
// directory the environment variable DMISCAN_SYSFS_ROOT names (for tests:
// a tree holding firmware/dmi/tables and, for an EFI machine, firmware/efi).
inline constexpr const char *kSysfsRootVariable = "DMISCAN_SYSFS_ROOT";
std::string sysfs_root();
std::string sysfs_tables();  // sysfs_root() + "/firmware/dmi/tables"
// The hint a failure to read the running machine ends with, for the user at
// hand: not root, they take root; root in a container, the container does not
// see the host's tables; root elsewhere, this kernel exports none.
std::string running_hint(bool root, bool container);
// Whether this process runs in a container: /.dockerenv or /run/.containerenv
// exists, or the environment names one (container=..., as systemd and
// podman set it).
bool in_container();
// sysfs_tables(), booted as the machine booted (see HostOptions). When it
// cannot be read: InputError naming the file and the cause, and the hint.
// Never the sample: that is only ever named (--sample).
Machine load_running(const HostOptions &host);
// Whether the running machine booted through EFI (sysfs_root()/firmware/efi exists).
bool running_is_efi();

// What a plain argument holds, judged by its content.
enum class Kind {
    Dump,        // a file starting with an entry-point anchor
    FsegImage,   // a 64 KiB file without one: the F segment, at 0xF0000
    TextReport,  // a file holding dmidecode's text output (it begins with "# dmidecode")
    SysfsPair,   // a directory holding smbios_entry_point and DMI
    CorpusItem,  // else a directory holding dump.bin (a firmware-corpus item): that dump
    MachineDir,  // any other directory: one machine per file below it
    Archive,     // a tar archive (compressed or not): one machine per member
};
// Judged by content; a compressed file by what it holds. InputError when
// the path is unusable or its content is no machine. Reads the input: not
// for "-", whose bytes can be read only once.
Kind recognise(const std::string &path);
// Loads a plain argument of kind Dump, FsegImage, TextReport, SysfsPair or
// CorpusItem (compressed files decompressed).
Machine load_path(const std::string &path, const HostOptions &host);
// Directories by content: smbios_entry_point and DMI inside (a sysfs pair),
// else dump.bin inside (a firmware-corpus item).
bool is_sysfs_pair(const std::string &dir);
bool is_corpus_item(const std::string &dir);
// Whether bytes are a machine by content alone: a dump (an entry-point anchor
// at offset 0), dmidecode's text output, or a 64 KiB F-segment image holding
// an anchor on a 16-byte boundary, where the scan looks. What a walk reads:
// any other file beside the machines is skipped (a 64 KiB log is no F segment).
bool holds_machine(const std::vector<uint8_t> &bytes);
// Loads the bytes of one file by their content: a dump, dmidecode's text
// output or an F-segment image. InputError naming `name` otherwise.
Machine load_file_bytes(const std::string &name, const std::vector<uint8_t> &bytes, const HostOptions &host);
Machine load_file_bytes(const std::string &name, std::vector<uint8_t> &&bytes, const HostOptions &host);  // taken over
// Each machine the bytes of one file hold, by content: one for a dump, an
// F-segment image or a text of one report; one per report for a text holding
// several (NAME, NAME#2, ...: input/text_report.h). each(name, load) is
// called once per machine, in order; load() gives the machine or throws its
// InputError (the file's own, when it is no machine).
void for_each_file_machine(const std::string &name, std::vector<uint8_t> &&bytes, const HostOptions &host,
                           const std::function<void(const std::string &, const std::function<Machine()> &)> &each);
// Likewise, the bytes copied only where a machine keeps them (a dump's).
void for_each_file_machine(const std::string &name, const std::vector<uint8_t> &bytes, const HostOptions &host,
                           const std::function<void(const std::string &, const std::function<Machine()> &)> &each);


}  // namespace dmiscan
