// The fleet walk: the sources the command line names, walked one machine at
// a time (directories depth first, files and streams by content, archives
// member by member) and cut into units of work for the pool of workers.
// Loading one machine is the input room's (input/machine.h); this room only
// decides what is one machine and in which order they come.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "input/error.h"
#include "input/machine.h"

namespace dmiscan {

// One entry of a directory: its full path and its type as the directory
// listing gives it (a DT_* value; DT_UNKNOWN when the file system does not say).
struct DirEntry {
    std::string path;
    unsigned char type;
};
// Calls fn with each entry of a directory, sorted by name (byte order),
// dot-files left out. The directory is read once, names only: the cost is
// linear in its entries and the memory bounded, a few MiB whatever its size
// (fleet/dir_names.h: past that the names are sorted through an anonymous
// temporary file). InputError when the directory cannot be read.
void for_each_entry(const std::string &dir, const std::function<void(const DirEntry &)> &fn);
// Names of files kept beside machines as notes (*.md, *.txt, *.json, as the
// firmware corpus has them): such a file is loaded when its content is a
// machine (a dump or dmidecode's text output) and otherwise skipped as a note.
bool is_note(const std::string &entry);

// How a walk chooses what it reads, the same for every source of a run.
struct WalkOptions {
    // Globs (fnmatch, '*' crossing '/'), each matched against the path below
    // the walked root (or the archive) and against the file name: a file is
    // read when it matches an --include (if any is given) and no --exclude; a
    // directory that matches an --exclude is not walked.
    std::vector<std::string> include, exclude;
    bool verbose = false;  // every skipped file named, not only the first few
    // The files this run writes (its standard output): never read as input.
    std::vector<std::pair<dev_t, ino_t>> outputs;
};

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
//   item is one machine, any other is walked in turn, without recursion
//   (a stack of listings). Every directory walked is kept by device and
//   inode: one reached again through a link is reported, not walked twice.
//   Memory: the listings of the directories on the current path (each
//   bounded, see DirListing) and that set, not the fleet. Entries that are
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
                      const std::function<void(const std::string &)> &on_note = {},
                      const WalkOptions &walk = WalkOptions{});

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
        Ahead = 'A',  // files handed out while their directory is still being listed
        Take = 'T',   // in an Ahead file's place in the sorted walk: its result, by tag
        Drop = 'Z',   // an Ahead file's result not printed (its directory could not be read to the end)
        Named = 'N',  // files named as sources one after another (sources `source` onwards), each read whole where it runs
    } kind = Source;
    size_t source = 0;        // index into the sources (Named: of its first file)
    uint64_t first = 0;       // Ahead: the tag of its first file (the others follow); Take, Drop: the tag
    std::string path;         // MachineDir, Member, Pair; Error: its source; End: the files the listing skipped
    std::string message;      // Error; End: the files --include/--exclude left out
    bool counts = false;      // Error: stands for a machine of the fleet (a failed entry)
    std::vector<std::string> first_notes;  // End: the first notes' names
    std::vector<uint8_t> bytes;            // Member: its bytes; Pair: smbios_entry_point
    std::vector<uint8_t> table;            // Pair: DMI
    std::vector<std::string> files;        // File: the paths, in the walk's order; Ahead: in the listing's; Named: the sources' paths; Error: the names it quotes
    // File: Ahead files' places among its files (a Take each, riding with
    // the run so that runs stay whole): the tag, before files[at]; when the
    // result lies in the store's file, where (the worker reads it there).
    struct Hole {
        uint32_t at;
        uint64_t tag;
        uint64_t off = 0;
        uint32_t len = 0;
        bool in_file = false;
    };
    std::vector<Hole> holes = {};
};
inline constexpr size_t kHolesPerUnit = 8;  // a run and its holes: at most twice a run's results
inline constexpr size_t kFilesPerUnit = 8;
// What a unit found besides its machines, for its source's End.
inline constexpr size_t kNotesNamed = 5;  // skipped files named in the summary line (all with --verbose)
struct UnitTally {
    size_t machines = 0;  // machines and failed entries offered
    size_t notes = 0;     // files skipped: not machines by content (or this run's output)
    std::vector<std::string> first_notes;  // at most kNotesNamed, unless verbose
    size_t beside = 0;    // machines beside a dump.bin whose directory was read as that dump
    std::vector<std::string> first_beside;  // at most kNotesNamed, unless verbose
};
// Work while a directory is still being listed. Its names come in the
// order the file system keeps them and are sorted only once all are read
// (a million names take a few hundred ms); meanwhile each regular file it
// meets goes out at once in an Ahead unit, while fewer than `files` tags
// are outstanding, each with the next tag. When the sorted walk reaches
// such a file, a Take unit with its tag stands in its place, so whoever
// runs the units keeps each Ahead file's result by tag until its Take and
// the output stays in byte order. A listing that fails after some of its
// files went ahead gives a Drop unit for each of them instead.
struct AheadWindow {
    size_t files = 0;                  // tags issued and not yet taken, at most (0: nothing goes ahead)
    std::function<uint64_t()> oldest;  // the oldest tag not yet taken (every earlier one is)
    // Whether the workers are short of work now: the listing goes on at its
    // own pace, and only what they can take meanwhile goes ahead (the rest
    // waits for the sorted walk, and for no store).
    std::function<bool()> room;
    // Waits until the workers answer or one of the descriptors (-1: none)
    // is readable, which `ready` says: a directory listed in a process of
    // its own is read while the workers work.
    std::function<void(const int *fds, bool *ready, size_t n)> wait;
    uint64_t next = 0;                 // the next tag to issue
    // Small regular files named as sources (a shell's glob, a --files-from
    // list) go out by name, kFilesPerUnit to a Named unit, and are read
    // where the unit runs, not here (with no --include or --exclude: those
    // apply to an archive's members as this process reads them).
    bool named_files = false;
};
// A named file larger than this is read here, so that an archive's members
// boot on every worker.
inline constexpr off_t kNamedFileBytes = off_t(1) << 20;
inline constexpr size_t kFilesPerAheadUnit = 32;
inline constexpr size_t kAheadRecheck = 64;  // files listed before room() is asked again, after a no
void for_each_unit(const std::vector<SourceSpec> &sources, const HostOptions &host,
                   const std::function<void(Unit)> &on_unit, const WalkOptions &walk = WalkOptions{},
                   AheadWindow *ahead = nullptr);
// Loads a unit's machines (none for End) and calls on_machine or on_error for each, as for_each_machine
// (a Named unit's sources one after another, their tallies together: a pool runs each as a Source unit).
// The unit's bytes are taken over by its machines, not copied.
UnitTally run_unit(Unit &u, const std::vector<SourceSpec> &sources, const HostOptions &host,
                   const std::function<void(Machine &)> &on_machine,
                   const std::function<void(const InputError &)> &on_error, const WalkOptions &walk = WalkOptions{});
// A source's tallies, added in unit order; at its End unit: the error of a
// directory holding no machine and the summary lines (files skipped,
// excluded, machines beside a dump.bin), as for_each_machine says them.
struct SourceEnd {
    bool verbose = false;
    size_t machines = 0, notes = 0, beside = 0;
    std::vector<std::string> first_notes, first_beside;
    void add(const UnitTally &t);
    void finish(const Unit &end, const std::vector<SourceSpec> &sources,
                const std::function<void(const InputError &)> &on_error,
                const std::function<void(const std::string &)> &on_note);
};
// Units through a byte string (to a worker process and back).
std::string encode(const Unit &u);
Unit decode_unit(const std::string &s);


}  // namespace dmiscan
