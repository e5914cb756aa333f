// Machines for dmiscan: each kind of source (a dump, a sysfs pair, raw
// memory images, the embedded sample, the running machine) loaded into a
// simulated machine's configuration.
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
// On an EFI boot (HostOptions::efi) the F-segment copy of a dump's or
// sysfs pair's entry point is what efi.smbios or efi.smbios3 points to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace dmiscan {

// An input the tool cannot use. what() is one line naming the file (or the
// argument) and the problem, without a program-name prefix.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
    // The input as a fleet's lines name it (a path, "sample"); for_each_machine
    // fills it in for the errors it reports when the thrower did not.
    std::string source;
};

// The chipset at 0:31.0, for the ICH10 workaround.
struct LpcOptions {
    uint16_t vendor = 0;
    uint16_t device = 0;
    uint16_t reg40 = 0x0401;           // I/O base register: SMI control port = (reg40 & 0xff80) + 0x30
    std::optional<uint32_t> smi_ctl;   // inl() at that port; unset: the port reads all-ones
};

// Host state, the same for every machine of one run.
struct HostOptions {
    bool efi = false;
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

// Parsers of command-line values; InputError names `what` (the option).
uint64_t parse_number(const std::string &text, const std::string &what);  // 0x… hex or decimal
MemoryImage parse_memory_arg(const std::string &arg);                      // FILE@ADDR, split at the last '@'
LpcOptions parse_lpc(const std::string &arg);                              // VENDOR:DEVICE, hex

// Reads a regular file whole. Never blocks: FIFOs, devices and directories
// are refused by type before any read. InputError on every failure.
std::vector<uint8_t> read_file(const std::string &path);

// Loaders. Each throws InputError for input it cannot use; a damaged entry
// point or table is not such an error, its bytes are booted as they are.
Machine load_sample(const HostOptions &host);
Machine load_dump(const std::string &path, const HostOptions &host);
Machine load_dump_bytes(const std::string &name, const std::vector<uint8_t> &bytes, const HostOptions &host);
Machine load_sysfs(const std::string &dir, const HostOptions &host);
Machine load_sysfs_bytes(const std::string &name, const std::vector<uint8_t> &entry_point,
                         const std::vector<uint8_t> &table, const HostOptions &host);
Machine load_memory(const std::vector<MemoryImage> &images, const HostOptions &host);
// Bytes given directly (for fuzzers and tests); names are the images' paths.
Machine load_memory_bytes(const std::vector<std::pair<MemoryImage, std::vector<uint8_t>>> &images,
                          const HostOptions &host);

// The running machine's sysfs export.
inline constexpr const char *kSysfsTables = "/sys/firmware/dmi/tables";
// kSysfsTables when both its files are readable, otherwise the sample;
// *fallback_reason says why the sample was taken (empty when it was not).
Machine load_running(const HostOptions &host, std::string *fallback_reason);

// What a plain argument holds, judged by its content.
enum class Kind {
    Dump,        // a file starting with an entry-point anchor
    FsegImage,   // a 64 KiB file without one: the F segment, at 0xF0000
    SysfsPair,   // a directory holding smbios_entry_point and DMI
    CorpusItem,  // else a directory holding dump.bin (a firmware-corpus item): that dump
    MachineDir,  // any other directory: one machine per entry
};
// InputError when the path is unusable or its content is no machine.
Kind recognise(const std::string &path);
// Loads a plain argument of kind Dump, FsegImage, SysfsPair or CorpusItem.
Machine load_path(const std::string &path, const HostOptions &host);
// Calls fn with each entry of a MachineDir as a full path, sorted by name
// (byte order), dot-files left out. Memory stays bounded however many
// entries the directory holds: each pass over the directory keeps only the
// kDirectoryBatch smallest names after the last one visited, so a fleet of
// N entries costs N / kDirectoryBatch + 1 passes. Each name is visited at
// most once, in increasing order; an entry created during the walk is
// visited only if it sorts after the current position. InputError when the
// directory cannot be read.
inline constexpr size_t kDirectoryBatch = 1024;
void for_each_entry(const std::string &dir, const std::function<void(const std::string &)> &fn);
// Entries of a MachineDir that are notes kept beside machines (*.md, *.txt,
// *.json, as the firmware corpus has them), skipped rather than loaded.
bool is_note(const std::string &entry);

// A source as the command line names it.
struct SourceSpec {
    enum Type { Sample, Running, Dump, Sysfs, Memory, Path } type = Sample;
    std::string path;                  // Dump, Sysfs, Path
    std::vector<MemoryImage> images;   // Memory
};

// Loads the sources one machine at a time (a MachineDir argument expands to
// its entries, notes skipped) and calls on_machine for each, or on_error
// with the error of an input that could not be loaded (its source set);
// then goes on with the next. Only one machine is held at a time. on_note receives
// the lines that say the running machine's tables were unreadable and the
// sample stands in, and which notes of a directory were skipped.
void for_each_machine(const std::vector<SourceSpec> &sources, const HostOptions &host,
                      const std::function<void(Machine &)> &on_machine,
                      const std::function<void(const InputError &)> &on_error,
                      const std::function<void(const std::string &)> &on_note = {});

}  // namespace dmiscan
