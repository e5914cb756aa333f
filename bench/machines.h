// Machines and helpers shared by the benchmarks and scan_once: the sample
// machine, the scan and walk machines, host-call replay, module symbols.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fw/firmware.h"
#include "sim/sim.h"

namespace bench {

// Physical address of the sample machine's entry point: on the 16-byte grid
// where the firmware in the corpus puts it, its table right behind it.
inline constexpr uint64_t kSampleEp = sim::kFsegBase + 0x5A00;

// The sample machine: fw::sample_table behind an SMBIOS 2.x entry point in
// the F segment, legacy boot.
sim::Config sample_machine();

// 64 KiB of deterministic pseudo-random bytes, the background of a scanned
// F segment: like firmware code, a '_' turns up at about one position in 256.
fw::Bytes fseg_background();

// A legacy machine for the scan alone: a sound "_DMI_" record at byte offset
// `at` of the F segment (none when at < 0), whose table mapping the host
// refuses, so the boot costs the scan and two log lines.
sim::Config scan_machine(long at);

// An EFI machine whose entry point the firmware handed over: the whole
// dump (entry point at 0, table at 0x20) at physical 0; no F segment scan.
sim::Config efi_dump_machine(const fw::Bytes &dump, bool smbios3);

// dmidecode --dump-bin form of a table behind an SMBIOS 3 entry point.
fw::Bytes smbios3_dump(const fw::Bytes &table);

// About 64 KiB: a few hundred structures with long string sets, behind the
// identity structures and closed by an end-of-table structure.
fw::Table large_table();

// Replays a boot's calls of the host services that cost host time
// (mappings, allocations, log lines), in order, in the current boot.
void replay_host(const std::vector<sim::Event> &events);

// Address of a symbol of this executable (local ones included), from its
// symbol table; null when absent.
void *find_symbol(const std::string &name);

// Reads a file whole; empty when it cannot be read.
fw::Bytes read_file(const std::string &path);

}  // namespace bench
