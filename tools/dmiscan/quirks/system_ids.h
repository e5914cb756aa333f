// The one builder of dmi_system_id arrays from rows: the scan's check of
// the --match tables (run.cpp), the audit's probes (diag/probes.h) and
// export-c's C source all read the array this builds, so the module and
// the C output see the same entries.
#pragma once

#include <cstddef>
#include <vector>

#include "quirks/row.h"

extern "C" {
#include "dmi.h"
}

namespace dmiscan {

class SystemIds {
public:
    using Callback = int (*)(const struct dmi_system_id *);
    // One entry per row, in order: its ident, its criteria and DMI_NONE
    // after them, `callback`, and as driver_data the row's position in
    // `rows` (a size_t read back by index_of). Then the entry whose ident
    // is null. The texts stay in the rows, which outlive this.
    SystemIds(const std::vector<const Row *> &rows, Callback callback);
    explicit SystemIds(const std::vector<Row> &rows, Callback callback);

    const dmi_system_id *table() const { return entries_.data(); }
    const dmi_system_id &operator[](size_t i) const { return entries_[i]; }
    size_t size() const { return entries_.size() - 1; }  // rows, without the end
    static size_t index_of(const dmi_system_id *d) { return reinterpret_cast<size_t>(d->driver_data); }

private:
    void add(const Row &r, Callback callback);
    std::vector<dmi_system_id> entries_;
};

}  // namespace dmiscan
