// What-if damage to a machine's table: the boot re-run on a damaged copy,
// and which identity strings and workaround decisions survive.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>


#include "diag/firmware_rules.h"
#include "json_writer.h"
#include "run.h"

namespace dmiscan::diag {

// What a boot decided: the identity and every workaround the host can see.
struct Outcome {
    Result result;
    std::vector<int> builtin;  // per built-in row: 1 acted, 0 not, -1 cannot tell (quirks/builtin.h)
};
Outcome boot_outcome(const Machine &m, const std::vector<RowTable> &user);

// The differences between two outcomes, one line each; empty when none.
struct Change {
    bool identity = false;     // an identity slot differs
    std::string what;
};
std::vector<Change> compare(const Outcome &base, const Outcome &damaged);

// The machine with the table its entry point names declared `len` bytes long
// (the entry point rewritten, its checksums recomputed): the table as if the
// firmware had published only its first `len` bytes. InputError when no
// entry point is taken or len is not shorter than the declared length.
sim::Config with_declared_length(const sim::Config &cfg, uint32_t len);

// Structure boundaries of the walked table: 0 and the end of each visited
// structure, ascending, each below the declared length.
std::vector<size_t> structure_boundaries(const sim::Config &cfg);

// The cuts of a sweep, from the end of the table towards its start (the
// structure boundaries below the table's length), each with the number of
// structures of the types the identity comes from (0, 1 and 2) that lie
// wholly before it. Between two cuts with the same number the boot loses
// only structures the decoder passes over, so a sweep boots the ends of
// each such run and the cuts between only when the ends disagree.
struct SweepCut {
    size_t cut = 0;
    size_t identity_structures = 0;
};
std::vector<SweepCut> sweep_cuts(const sim::Config &cfg);

std::string outcome_summary(const Outcome &o);
// An outcome as one object: the machine record's keys (report.h) and
// builtin_rows_acting, the built-in rows known to have acted, as
// {"table", "row", "ident"}.
void write_outcome(JsonWriter &w, const Outcome &o);

}  // namespace dmiscan::diag
