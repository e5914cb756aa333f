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
// - dmidecode's text output: the table rebuilt from it (text_report.h) at
//   the address the text names (0x20 when it names none), its entry point
//   as for a sysfs pair.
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

// Parsers of command-line values; InputError names `what` (the option).
uint64_t parse_number(const std::string &text, const std::string &what);  // 0x… hex or decimal
MemoryImage parse_memory_arg(const std::string &arg);                      // FILE@ADDR, split at the last '@'
LpcOptions parse_lpc(const std::string &arg);                              // VENDOR:DEVICE, hex

// Reads a file or stream whole, decompressed when compressed (input.h:
// read_machine_file). InputError on every failure.
std::vector<uint8_t> read_file(const std::string &path);

// Loaders. Each throws InputError for input it cannot use; a damaged entry
// point or table is not such an error, its bytes are booted as they are.
Machine load_sample(const HostOptions &host);
Machine load_dump(const std::string &path, const HostOptions &host);
Machine load_dump_bytes(const std::string &name, const std::vector<uint8_t> &bytes, const HostOptions &host);
// Likewise, the bytes taken over as the machine's memory instead of copied.
Machine load_dump_bytes(const std::string &name, std::vector<uint8_t> &&bytes, const HostOptions &host);
Machine load_sysfs(const std::string &dir, const HostOptions &host);
Machine load_sysfs_bytes(const std::string &name, const std::vector<uint8_t> &entry_point,
                         const std::vector<uint8_t> &table, const HostOptions &host);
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
// The hint every failure to read the running machine ends with.
inline constexpr const char *kRunningHint = "run as root, or name a source, or --sample";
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
// Loads the bytes of one file by their content: a dump, dmidecode's text
// output or an F-segment image. InputError naming `name` otherwise.
Machine load_file_bytes(const std::string &name, const std::vector<uint8_t> &bytes, const HostOptions &host);
Machine load_file_bytes(const std::string &name, std::vector<uint8_t> &&bytes, const HostOptions &host);  // taken over

// One entry of a directory: its full path and its type as the directory
// listing gives it (a DT_* value; DT_UNKNOWN when the file system does not say).
struct DirEntry {
    std::string path;
    unsigned char type;
};
// Calls fn with each entry of a directory, sorted by name (byte order),
// dot-files left out. The directory is read once, names only: the cost is
// linear in its entries and the memory bounded, a few MiB whatever its size
// (dir_names.h: past that the names are sorted through an anonymous
// temporary file). InputError when the directory cannot be read.
void for_each_entry(const std::string &dir, const std::function<void(const DirEntry &)> &fn);
// Names of files kept beside machines as notes (*.md, *.txt, *.json, as the
// firmware corpus has them): such a file is loaded when its content is a
// machine (a dump or dmidecode's text output) and otherwise skipped as a note.
bool is_note(const std::string &entry);

// A source as the command line names it.
struct SourceSpec {
    enum Type { Sample, Running, Dump, Sysfs, Memory, Path } type = Sample;
    std::string path;                  // Dump, Sysfs, Path
    std::vector<MemoryImage> images;   // Memory
};

// Loads the sources one machine at a time and calls on_machine for each, or
// on_error with the error of an input that could not be loaded (its source
// set: the machine's name, an archive member as ARCHIVE:MEMBER); then goes
// on with the next. Only one machine is held at a time.
// - A MachineDir is walked depth first, each directory's names read once and
//   sorted (byte order): a sub-directory that is a sysfs pair or a corpus
//   item is one machine, any other is walked in turn (a directory reached
//   again through a link is reported, not walked twice). Memory: the
//   listings of the directories on the current path (each bounded, see
//   for_each_entry), not the fleet. Entries that are
//   not regular files or directories (FIFOs, devices) are refused by type:
//   a stream is read only when named itself.
// - A file, a stream or "-" (standard input) is read by content, compressed
//   or not; a tar archive gives one machine per member, streamed, except that
//   smbios_entry_point and DMI in one of its directories are one machine (a
//   sysfs pair; the first half is held until the second comes, so memory is
//   the pairs the archive's order leaves open).
// - Notes (is_note) are skipped; on_note receives one line per source that
//   says which (the first few names and the count).
void for_each_machine(const std::vector<SourceSpec> &sources, const HostOptions &host,
                      const std::function<void(Machine &)> &on_machine,
                      const std::function<void(const InputError &)> &on_error,
                      const std::function<void(const std::string &)> &on_note = {});

// The same walk cut into units of work, so a pool of worker processes can
// load and boot a fleet's machines while the walk itself stays in one place:
// - a directory fleet: each machine directory it reaches is one unit, and
//   each run of up to kFilesPerUnit files in a row one more (names and types
//   only; the worker reads the files);
// - a file or stream named as a source (a tar archive, "-"): read here, each
//   member one unit carrying its bytes (a sysfs pair in an archive: one unit
//   with both halves), so an archive's machines boot on every worker while
//   it is decompressed once;
// - an error the walk meets is one unit, any other source is one whole, and
//   each source ends with an End unit.
// for_each_machine is for_each_unit with every unit run in turn.
struct Unit {
    enum Kind : char {
        Source = 'S',
        File = 'F',
        MachineDir = 'D',
        Member = 'M',
        Pair = 'P',
        Error = 'X',
        End = 'E',
    } kind = Source;
    size_t source = 0;        // index into the sources
    std::string path;         // MachineDir, Member, Pair; Error: its source; End: the notes the listing skipped
    std::string message;      // Error
    bool counts = false;      // Error: stands for a machine of the fleet (a failed entry)
    std::vector<std::string> first_notes;  // End: the first notes' names
    std::vector<uint8_t> bytes;            // Member: its bytes; Pair: smbios_entry_point
    std::vector<uint8_t> table;            // Pair: DMI
    std::vector<std::string> files;        // File: the paths, in the walk's order
};
inline constexpr size_t kFilesPerUnit = 8;
// What a unit found besides its machines, for its source's End.
inline constexpr size_t kNotesNamed = 5;  // notes named in the summary line
struct UnitTally {
    size_t machines = 0;  // machines and failed entries offered
    size_t notes = 0;
    std::vector<std::string> first_notes;  // at most kNotesNamed
};
void for_each_unit(const std::vector<SourceSpec> &sources, const HostOptions &host,
                   const std::function<void(Unit)> &on_unit);
// Loads a unit's machines (none for End) and calls on_machine or on_error for each, as for_each_machine.
UnitTally run_unit(const Unit &u, const std::vector<SourceSpec> &sources, const HostOptions &host,
                   const std::function<void(Machine &)> &on_machine,
                   const std::function<void(const InputError &)> &on_error);
// A source's tallies, added in unit order; at its End unit: the error of a
// directory holding no machine and the notes line, as for_each_machine says them.
struct SourceEnd {
    size_t machines = 0, notes = 0;
    std::vector<std::string> first_notes;
    void add(const UnitTally &t);
    void finish(const Unit &end, const std::vector<SourceSpec> &sources,
                const std::function<void(const InputError &)> &on_error,
                const std::function<void(const std::string &)> &on_note);
};
// Units through a byte string (to a worker process and back).
std::string encode(const Unit &u);
Unit decode_unit(const std::string &s);


}  // namespace dmiscan
