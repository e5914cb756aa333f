// Machines built from firmware bytes: entry points describing a table,
// where they lie in simulated physical memory on a legacy or an EFI boot,
// the dmidecode dump form, and the sample machine. The one builder of
// machines for tests, fuzzers, benchmarks and dmiscan.
#pragma once

#include <cstdint>
#include <vector>

#include "fw/firmware.h"
#include "sim/sim.h"

namespace fw {

// Where built tables go by default: above the F segment, below the
// direct-map limit.
inline constexpr uint64_t kTableAt = 0x100000;
// dmidecode --dump-bin: the entry point at 0, the table at 0x20.
inline constexpr uint64_t kDumpTableAt = 0x20;

// Entry points describing `table` at physical address `at`, checksums set
// by construction when their bytes are taken. A record's fields stay
// writable, so a case can spoil or stretch one before taking the bytes.
DmiEp dmi_for(const Bytes &table, uint16_t count, uint64_t at = kTableAt, uint8_t revision = 0x28);
DmiEp dmi_for(const Table &table, uint64_t at = kTableAt);
// max_size is the largest structure, formatted area and strings.
SmbiosEp smbios_for(const Table &table, uint64_t at = kTableAt);
Smbios3Ep smbios3_for(const Bytes &table, uint64_t at = kTableAt);
Smbios3Ep smbios3_for(const Table &table, uint64_t at = kTableAt);

// 64 KiB F segment with `ep` at offset `at`, zeros elsewhere; bytes of
// `ep` past the segment's end are dropped.
Bytes fseg_with(const Bytes &ep, size_t at);

// A legacy machine: `fseg` at 0xF0000 and each chunk at its address.
sim::Config legacy(const Bytes &fseg, const std::vector<sim::Chunk> &chunks = {});
// A legacy machine whose F segment holds `ep` at offset `at`, `table` at `table_at`.
sim::Config legacy_with(const Bytes &ep, size_t at, const Bytes &table, uint64_t table_at = kTableAt);

// An EFI machine: `memory` holds the entry points and tables; the firmware
// hands over efi.smbios3 and efi.smbios (sim::kAbsent: not handed over).
// There is no F segment unless `memory` holds one.
sim::Config efi(uint64_t smbios3, uint64_t smbios, const std::vector<sim::Chunk> &memory);

// The dmidecode --dump-bin form: the first kDumpTableAt bytes of `ep` at 0
// (zero-filled; its table address should be kDumpTableAt), then `table`.
Bytes dump(const Bytes &ep, const Bytes &table);

// The sample machine: sample_table() right behind an SMBIOS 2.x entry
// point at 0xF5A00, on the 16-byte grid where firmware puts it.
struct Sample {
    uint64_t ep_at = 0;
    Bytes ep;
    uint64_t table_at = 0;
    Bytes table;
};
Sample sample();
// The sample as a legacy machine: an F segment of zeros holding both.
sim::Config sample_machine();

}  // namespace fw
