// Shared helpers of the module's test suites: machines built from firmware
// bytes, one boot per forked child, and readers of what the boot left.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dmi.h"
#include "fw/firmware.h"
#include "fw/machine.h"
#include "sim/boot.h"
#include "sim/sim.h"

namespace mt {

using fw::Bytes;

// Where tests put their structure tables: above the F segment, below the direct-map limit.
inline constexpr uint64_t kTable = fw::kTableAt;
inline constexpr uint64_t kTable2 = 0x200000;
// Where EFI tests put their entry points.
inline constexpr uint64_t kEp3 = 0x7F00000;
inline constexpr uint64_t kEp2 = 0x7F10000;

// The nine identity strings of a test machine, BIOS then system then board.
struct Ident {
    std::string bios_vendor = "Acme BIOS Works", bios_version = "1.0.7", bios_date = "03/15/2024";
    std::string sys_vendor = "Acme", product = "Widget 3000", product_version = "rev A";
    std::string board_vendor = "Acme Boards", board_name = "WB-1", board_version = "1.01";
};

// BIOS, system and board structures with `id`'s strings, then the end-of-table structure.
fw::Table ident_table(const Ident &id = {});

// Bytes of a table built from structures.
Bytes table_bytes(const std::vector<fw::Structure> &s);

// Copies `what` into `into` at offset `at`, growing `into` when needed.
void put(Bytes &into, size_t at, const Bytes &what);

// The checksum bytes the cases spoil: the _DMI_ record's, the _SM_ record's
// own and its embedded _DMI_ record's, the _SM3_ record's.
inline constexpr size_t kDmiChecksum = fw::dmi_eps::checksum;
inline constexpr size_t kSmChecksum = fw::smbios_eps::checksum;
inline constexpr size_t kSmDmiChecksum = fw::smbios_eps::dmi + fw::dmi_eps::checksum;
inline constexpr size_t kSm3Checksum = fw::smbios3_eps::checksum;

// Entry-point bytes with one field spoiled: byte `at` moved by one, checksums left as they were.
Bytes spoil(Bytes b, size_t at);
// Byte `at` set to v, then the checksum at `sum` recomputed over the first `len` bytes.
Bytes set_fixed(Bytes b, size_t at, uint8_t v, size_t len, size_t sum);
// Only the bytes of `b` that fit before the end of the F segment when placed at offset `at`.
Bytes cut(Bytes b, size_t at);

// The scan's presence and absence lines, word for word.
inline const std::string kNotPresent = "<2>DMI not present.\n";
inline const std::string kDmi28 = "<2>DMI 2.8 present.\n";
inline const std::string kSmbios28 = "<2>SMBIOS 2.8 present.\n";
inline const std::string kSmbios30 = "<2>SMBIOS 3.0 present.\n";

// Machines and the entry points describing their tables: fw/machine.h.
using fw::dmi_for;
using fw::legacy;
using fw::legacy_with;
using fw::smbios3_for;

// Runs fn in a fresh boot (a forked child) and returns its trace.
sim::Trace run(const sim::Config &cfg, const std::function<void()> &fn);
// The host's whole boot sequence in a fresh child, `extra` queries before dmi_end_boot.
sim::Trace boot(const sim::Config &cfg, const std::function<void()> &extra = {});

// Slot -> string of the identity as dmi_end_boot released it (filled slots only).
std::map<int, std::string> ident_of(const sim::Trace &t);
// The nine slots a table built from `id` fills.
std::map<int, std::string> slots_of(const Ident &id);

// Map requests as (phys, size) pairs, and whether one was refused.
struct MapReq {
    uint64_t phys, size;
    bool refused;
    bool operator==(const MapReq &o) const { return phys == o.phys && size == o.size && refused == o.refused; }
};
std::vector<MapReq> maps_of(const sim::Trace &t);
bool mapped(const sim::Trace &t, uint64_t phys);

// The boot must not fault, and everything allocated must be released.
void expect_clean(const sim::Trace &t);

}  // namespace mt

namespace sim {
// Readable failure messages for traces and typed answers.
void PrintTo(const Trace &t, std::ostream *os);
void PrintTo(const DateReading &d, std::ostream *os);
void PrintTo(const TableHandout &t, std::ostream *os);
void PrintTo(const PortAccess &p, std::ostream *os);
}  // namespace sim
namespace mt {
void PrintTo(const MapReq &m, std::ostream *os);
}
