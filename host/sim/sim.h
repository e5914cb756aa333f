// Simulated machine: a strict implementation of every host service the
// module calls, over physical memory images, for tests, dmiscan and fuzzers.
//
// Strict means a stray read faults at once: the F segment has inaccessible
// pages on both sides, each __acpi_map_table mapping ends right at an
// inaccessible page and is revoked by the next call, the heap catches
// double and foreign frees. A fault either aborts with a message naming
// what was touched, or, inside sim::guarded(), returns to the caller.
//
// The host's boot sequence and its typed result are in boot.h; the
// identity it released, by dmi_field, in identity.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// The host itself could not do its part (memory, a memfd past a file-size
// limit, a mapping): says nothing about the machine being booted. Thrown
// out of begin() and run_boot(); what() names the call and the cause.
struct HostFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr uint64_t kAbsent = ~0ULL;  // efi.* value for "no such table"
inline constexpr uint64_t kFsegBase = 0xF0000;
inline constexpr uint64_t kFsegSize = 0x10000;
// Physical addresses below this are reachable through the direct map.
inline constexpr uint64_t kDirectMapSize = 64ULL << 20;
// Where the host image (and so trampoline_start) lies in machine addresses.
inline constexpr uint64_t kImageMaddr = 0x1000000;
inline constexpr uint64_t kDefaultTrampolinePhys = 0x8C000;
// Offset of video_flags inside the trampoline image.
inline constexpr uint64_t kVideoFlagsOffset = 0x40;

// Bytes of simulated physical memory at a physical address. Bytes that no
// chunk covers read as 0xFF, as unbacked memory does on a real bus.
struct Chunk {
    uint64_t phys = 0;
    std::vector<uint8_t> bytes;
};

// One machine, as a boot sees it.
struct Config {
    std::vector<Chunk> memory;  // later chunks win where they overlap

    bool efi_enabled = false;
    uint64_t efi_smbios = kAbsent;
    uint64_t efi_smbios3 = kAbsent;

    bool acpi_force = false;

    // Configuration space of 0:31.0 (256 bytes); every other device reads all-ones.
    std::optional<std::vector<uint8_t>> lpc_config;
    // inl() results by port; unlisted ports read all-ones. outl() updates them.
    std::map<uint16_t, uint32_t> ports;

    uint64_t trampoline_phys = kDefaultTrampolinePhys;
    uint32_t video_flags = 0;  // the image's word (and the copy's, at start)

    // Fault injection.
    std::set<uint64_t> refuse_map_at;  // __acpi_map_table(phys, ...) returns null
    int refuse_map_nth = 0;            // 1-based request number refused; 0: none
    uint64_t max_map_size = 64ULL << 20;  // larger requests are refused, as a fixmap would
    // Always refused, as on a real host: a request whose last byte would
    // lie past 2^64 - 1 (the end wraps round the physical address space).
    int fail_alloc_nth = 0;            // 1-based _xmalloc call that fails; 0: none
    std::optional<uint64_t> fail_alloc_size;  // every _xmalloc of this size fails

    // Convenience: set 0:31.0's vendor, device and register 0x40.
    void set_lpc(uint16_t vendor, uint16_t device, uint16_t reg40);
};

// Every host call, in order.
struct Event {
    enum Kind : uint8_t { Map, Alloc, Free, PciRead, In, Out, Log, Mark };
    Kind kind;
    uint64_t a = 0;      // Map: phys; Alloc: size; Free: block; Pci: reg; In/Out: port
    uint64_t b = 0;      // Map: size; Alloc: align; Pci: value; In/Out: value
    bool failed = false; // Map refused; Alloc failed; Free: foreign or double
    std::string text;    // Log: the line; Free: the block's string; Mark: label
};

// What dmi_get_date(field, ...) returned.
struct DateReading {
    bool exists = false;
    int year = 0, month = 0, day = 0;
    bool operator==(const DateReading &) const = default;
};

// One table dmi_get_table handed out.
struct TableHandout {
    std::string kind;  // "SMBIOSv3" or "DMI", as dmi_get_table named it
    uint64_t base = 0;
    uint32_t len = 0;
    bool operator==(const TableHandout &) const = default;
};

// What the host's boot sequence (boot.h) asked the module and was told.
struct Answers {
    DateReading bios_date;             // dmi_get_date(DMI_BIOS_DATE, ...)
    std::vector<TableHandout> tables;  // in the order dmi_get_table handed them out
    bool operator==(const Answers &) const = default;
};

// What one boot left behind.
struct Trace {
    std::vector<std::string> log;  // each printk line, as written
    std::vector<Event> events;
    // State after the boot.
    bool acpi_force = false, acpi_disabled = false, acpi_noirq = false, acpi_ht = false;
    uint32_t video_flags_copy = 0;  // the word in the trampoline's working copy
    uint32_t video_flags_image = 0;
    std::vector<uint64_t> leaked;   // sizes of blocks never freed
    std::string fault;              // set when the boot faulted (guarded runs, children)
    std::string host_failure;       // set when the host failed during a guarded boot (HostFailure)
    Answers answers;                // filled by boot_sequence

    // Map requests only.
    std::vector<Event> maps() const;
};

// Starts a boot in this process: installs cfg as the machine, restores the
// module's boot-time data to its state at program start, clears the trace,
// and makes every mapping of the previous boot inaccessible (their pages
// are kept for later boots' mappings, never for two mappings of one boot).
void begin(const Config &cfg);
// The trace of the current boot, with the after-boot state filled in.
Trace &finish();
Trace &trace();
// Frees what the current boot holds (mappings, views, heap blocks, the
// machine and the trace), so that an in-process driver such as a fuzzer
// ends each boot with nothing allocated; the next begin() starts afresh.
void release();
// Records a label in the event stream (e.g. before dmi_end_boot).
void mark(const std::string &label);

// A pointer to a copy of [phys, phys + len) of simulated memory that ends
// right at an inaccessible page: what EFI start-up code hands the module.
const void *strict_view(uint64_t phys, size_t len);
// Likewise for bytes given directly.
const void *strict_bytes(const void *bytes, size_t len);

// Runs fn; a fault of the simulated machine (a stray read, a bad free)
// returns false with trace().fault set instead of ending the process.
bool guarded(const std::function<void()> &fn);

// Runs begin(cfg), fn and finish() in a forked child and returns the
// child's trace. A child that dies reports how in Trace::fault.
Trace run_isolated(const Config &cfg, const std::function<void()> &fn);
// Likewise in this process, on cfg itself (it outlives the run), with fn
// under guarded(): a fault ends fn and is reported in Trace::fault. What fn
// computes comes back through what it captures, as the values they are.
Trace run_here(const Config &cfg, const std::function<void()> &fn);

// The host's policy, as models of a boot need it (the host applies exactly
// these): whether the nth __acpi_map_table request of a boot (1-based) is
// refused; whether the nth _xmalloc call fails; the bytes a mapping of
// [phys, phys + len) shows.
bool map_refused(const Config &cfg, int nth, uint64_t phys, uint64_t size);
bool alloc_fails(const Config &cfg, int nth, uint64_t size);
void read_memory(const Config &cfg, uint64_t phys, uint8_t *out, uint64_t len);

// This executable's symbol table, local symbols included, through the same
// reader as the .init.data restore: the address of the symbol `name`, or
// null; the name of the symbol at addr, or "" (both empty when the
// executable is stripped).
const void *find_symbol(const std::string &name);
std::string symbol_at(const void *addr);
// The function at addr by its name in the source: symbol_at demangled and
// without its parameters ("force_acpi_ht"); "" when none is named there.
std::string function_at(const void *addr);

}  // namespace sim
