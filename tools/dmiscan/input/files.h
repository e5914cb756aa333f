// Input bytes as people hold them: regular files and any readable stream
// ("-" is standard input; pipes, FIFOs, /dev/stdin, process substitution),
// compressed files (gzip, xz, zstd and the other filters libarchive knows,
// recognised by content, whatever the name) and tar archives, compressed or
// not, read member by member without unpacking anything to disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "input/error.h"

namespace dmiscan {

// What container_of recognises, as help, the man page and the README list
// them (tests/dmiscan/test_command_line.py holds the README to the same words).
#define DMISCAN_COMPRESSIONS "gzip, xz, zstd, bzip2, lz4 or lzip"
#define DMISCAN_ARCHIVES "tar, zip, cpio, 7z, ar, rar, xar or cab"

// No firmware image comes near this; it keeps a stray whole-disk argument, a
// stream that never ends (/dev/zero) or a decompression bomb from exhausting
// memory. It bounds each file, stream, decompressed file and archive member.
inline constexpr uint64_t kMaxInput = 256ULL << 20;
// An archive's halves of sysfs pairs (smbios_entry_point, DMI) waiting for
// their other half are held together within the same cap.
inline constexpr uint64_t kMaxHeldHalves = kMaxInput;

// The name "-" stands for standard input.
inline constexpr const char *kStdin = "-";

// Reads a file or stream whole, as it is (nothing decompressed). Directories
// and sockets are refused by type; a FIFO or a terminal is read until its
// writer closes it, as cat would. InputError naming the path on every failure,
// and past kMaxInput.
std::vector<uint8_t> read_input(const std::string &path);

// What the first bytes of an input say it is.
enum class Container {
    Plain,       // neither compressed nor an archive
    Compressed,  // a compression filter's magic: DMISCAN_COMPRESSIONS
    Archive,     // an archive libarchive reads, by its magic (DMISCAN_ARCHIVES; tar's "ustar"
                 // at offset 257), and not a machine's first bytes
};
Container container_of(const uint8_t *head, size_t len);
// Whether bytes start as a machine does: an entry-point anchor (_SM3_, _SM_,
// _DMI_) or dmidecode's text. Tested before any archive magic.
bool starts_as_machine(const uint8_t *head, size_t len);

// read_input, decompressed when compressed. A tar archive (compressed or not)
// holds many machines: InputError saying so, for sources that take one.
std::vector<uint8_t> read_machine_file(const std::string &path);
// Likewise for the bytes of a sysfs half or a memory image, which are never
// taken for a tar archive, whatever lies at offset 257.
std::vector<uint8_t> read_image_file(const std::string &path);

// One file of an input: a plain or compressed file gives one member named as
// the input; a tar archive gives one member per regular file, named
// "ARCHIVE:MEMBER", in archive order. Hard links inside the archive carry the
// bytes of the member they link to.
struct Member {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Calls on_member for each member in order, one held at a time (an archive is
// streamed). A member that cannot be read goes to on_error (one line naming
// it, its source the member's name) and the walk goes on where the archive
// allows; an input that cannot be read at all goes to on_error once. Directories and other non-file members
// of an archive are passed over without a word.
// listed_regular: a directory listing just said the path is a regular file,
// so its type is not asked again (a file grown past kWholeRead still is).
void for_each_member(const std::string &path, const std::function<void(Member &)> &on_member,
                     const std::function<void(const InputError &)> &on_error, bool listed_regular = false);

}  // namespace dmiscan
