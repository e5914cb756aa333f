// A fleet on every core: the sources' units (fleet/walk.h) go to an ordered pool
// of worker processes (fleet/pool.h); each worker loads and boots the machines of
// a unit with a fresh module each, as one process would, and hands back
// what the command prints; the parent prints it in the order of the units,
// so `--jobs N` prints what `--jobs 1` prints, byte for byte. A machine's
// fault is caught inside its worker (the simulated host's guard) and
// reported for that machine; a worker that dies anyway costs its unit only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/walk.h"

namespace dmiscan {

// What one unit's machines give the command: the exit status, and records
// (a kind byte the command chooses and a body) that the command prints or
// keeps fleet-wide state from, read back in the parent in order. The
// records are framed into one buffer, which crosses the pool as it is.
struct Sink {
    int status = 0;
    std::string records;
    void add(char kind, std::string_view body);
};

struct FleetHooks {
    // In a worker (or in this process with one job): one machine, one input error.
    std::function<void(Machine &, Sink &)> machine;
    std::function<void(const InputError &, Sink &)> error;
    // In this process, in unit order: each record, each notes line.
    std::function<void(char kind, std::string_view body)> record;
    std::function<void(const std::string &)> note;
    // After each unit's output is written (e.g. a check of stdout).
    std::function<void()> after_unit;
};

// Runs the sources on `jobs` workers (1: in this process, nothing forked;
// 0: default_workers())
// and returns the highest status.
int run_fleet(const std::vector<SourceSpec> &sources, const HostOptions &host, unsigned jobs,
              const FleetHooks &hooks);

}  // namespace dmiscan
