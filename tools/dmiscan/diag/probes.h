// The probe tables through which the audit has the module match rows, and
// the identity transforms of near misses.
//
// A match is only ever decided by the module's dmi_check_system: a probe
// table is the rows' dmi_system_id array (quirks/system_ids.h) whose
// callback records the row it was called for and returns 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quirks/system_ids.h"

namespace dmiscan::diag {

// A dmi_system_id array over rows, kept alive as long as this object.
// run() calls dmi_check_system on it (inside a boot) and returns, per row,
// whether the module called the row's callback.
class ProbeTable {
public:
    explicit ProbeTable(std::vector<Row> rows);
    ProbeTable(ProbeTable &&) = delete;  // the array points into rows_
    std::vector<uint8_t> run() const;
    size_t size() const { return rows_.size(); }
    const std::vector<Row> &rows() const { return rows_; }

private:
    std::vector<Row> rows_;  // owns the texts the array points to
    SystemIds ids_;
};

// Identity transforms for near misses.
std::string trim_blanks(const std::string &s);   // blanks off both ends
std::string fold_case(const std::string &s);     // ASCII lower case
// The sibling of a slot (board name <-> product name, board vendor <-> system vendor), or DMI_NONE.
dmi_field sibling_slot(dmi_field slot);

}  // namespace dmiscan::diag
