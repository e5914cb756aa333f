// Machines and helpers shared by the benchmarks and scan_once: the scan
// machines and the large table, host-call replay, module symbols. The
// sample machine, EFI machines and dumps come from fw/machine.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fw/firmware.h"
#include "fw/machine.h"
#include "sim/sim.h"

namespace bench {

// 64 KiB of deterministic pseudo-random bytes, the background of a scanned
// F segment: like firmware code, a '_' turns up at about one position in 256.
fw::Bytes fseg_background();

// A legacy machine for the scan alone: a sound "_DMI_" record at byte offset
// `at` of the F segment (none when at < 0), whose table mapping the host
// refuses, so the boot costs the scan and two log lines.
sim::Config scan_machine(long at);

// About 64 KiB: a few hundred structures with long string sets, behind the
// identity structures and closed by an end-of-table structure.
fw::Table large_table();

// Replays a boot's calls of the host services that cost host time
// (mappings, allocations, log lines), in order, in the current boot.
void replay_host(const std::vector<sim::Event> &events);

// Address of a symbol of this executable (local ones included): the
// simulated host's reader of the executable's symbol table.
using sim::find_symbol;

// Reads a file whole; empty when it cannot be read.
fw::Bytes read_file(const std::string &path);

}  // namespace bench
