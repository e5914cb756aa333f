// Shared pieces of the fuzz targets: a reader over the input bytes, the
// in-process boot on the strict simulated host, and the invariants every
// boot must keep whatever the firmware bytes were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fw/le.h"
#include "fw/smbios.h"
#include "fw/text.h"
#include "sim/sim.h"

namespace fuzz {

using fw::Bytes;

// Fields read front to back; past the end every read gives zeros.
class Input {
  public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    uint8_t u8() { return n_ ? (n_--, *p_++) : 0; }
    // Little-endian; a braced list reads its bytes in order.
    uint16_t u16() { const uint8_t b[2] = {u8(), u8()}; return fw::le::get16(b); }
    uint32_t u32() { const uint8_t b[4] = {u8(), u8(), u8(), u8()}; return fw::le::get32(b); }
    uint64_t u64() { const uint8_t b[8] = {u8(), u8(), u8(), u8(), u8(), u8(), u8(), u8()}; return fw::le::get64(b); }
    // n bytes, zero-filled past the end.
    Bytes fixed(size_t n);
    // At most n bytes (fewer at the end).
    Bytes take(size_t n);
    Bytes rest() { return take(n_); }
    size_t left() const { return n_; }

  private:
    const uint8_t *p_;
    size_t n_;
};

// A fault of the module: the message on stderr, then abort(), which
// libFuzzer records as a crash with the input that caused it.
[[noreturn]] void fail(const std::string &what);

// Numbers and strings in messages: fw/text.h.
using fw::hex;
using fw::quote;

// Simulated physical memory as the host shows it: later chunks win, bytes
// no chunk covers read 0xFF.
Bytes phys_read(const sim::Config &cfg, uint64_t phys, size_t len);

// Byte order, checksums and anchors, as every hosted reader of records has them.
using fw::fix_checksum;
using fw::has_anchor;
using fw::sums_to_zero;
using fw::le::get;
using fw::le::put;

// The ICH10 device ids the built-in table's workaround acts on.
uint16_t ich10_device(uint8_t selector);

// The limit of one boot mapping in every fuzzed machine: a real host
// refuses too-large boot mappings as well, and it keeps huge declared
// lengths from making runs slow.
inline constexpr uint64_t kMaxMap = 256 << 10;

// Boots cfg in this process with the host's boot sequence (extra runs
// before dmi_end_boot, as further boot-time callers), checks the
// invariants below and returns the trace; every fault or broken invariant
// ends the process through fail(). Frees every host resource of the boot
// before returning, so that one input allocates nothing it does not free.
//
// Invariants: the boot returns without a fault of the simulated machine;
// no block is left after dmi_end_boot, which frees all ten slots; every
// released identity string is a NUL-terminated copy, in a block of exactly
// its size, of a NUL-terminated string inside a mapping the module made;
// slot 0 stays empty; log lines carry a severity tag and end in "\n";
// "DMI not present" is logged at most once, as the scan's last line, and
// then nothing was decoded and no quirk ran; with acpi_force set the ACPI
// flags never change.
sim::Trace boot(const sim::Config &cfg, const std::function<void()> &extra = {});

// A legacy machine whose F segment holds a sound SMBIOS 2.x entry point
// for `table` (count structures) at 0x100000: for targets about what comes
// after the walk.
sim::Config table_machine(const Bytes &table, uint16_t count);

// The identity released at the end of a boot: slots 0..9.
using Ident = std::vector<std::optional<std::string>>;
Ident released(const sim::Trace &t);
std::string show(const Ident &id);

}  // namespace fuzz
