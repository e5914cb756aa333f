// Probe tables and near-miss transforms (see probes.h).
#include "diag/probes.h"

namespace dmiscan::diag {

namespace {

// Set by ProbeTable::run for the callbacks of the table being matched.
std::vector<uint8_t> *g_hits;

int probe_hit(const struct dmi_system_id *d)
{
    (*g_hits)[SystemIds::index_of(d)] = 1;
    // Zero lets dmi_check_system go on to the later rows, so one run can mark several.
    return 0;
}

}  // namespace

// rows_ is declared before ids_, so the array is built from the member that keeps the texts, not
// from the moved-from parameter.
ProbeTable::ProbeTable(std::vector<Row> rows) : rows_(std::move(rows)), ids_(rows_, probe_hit) {}

std::vector<uint8_t> ProbeTable::run() const
{
    std::vector<uint8_t> hits(rows_.size(), 0);
    // The callback has no other way to reach this local vector, so runs must not overlap.
    g_hits = &hits;
    dmi_check_system(ids_.table());
    g_hits = nullptr;
    return hits;
}

std::string trim_blanks(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        a++;
    // Stopping at a leaves an all-blank text empty: for two blanks both indices end at 2.
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
        b--;
    return s.substr(a, b - a);
}

std::string fold_case(const std::string &s)
{
    std::string r = s;
    // Length is unchanged, so judge_criterion can use offsets found in folded text on the
    // original.
    for (char &c : r)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return r;
}

dmi_field sibling_slot(dmi_field slot)
{
    switch (slot) {
    case DMI_BOARD_NAME: return DMI_PRODUCT_NAME;
    case DMI_PRODUCT_NAME: return DMI_BOARD_NAME;
    case DMI_BOARD_VENDOR: return DMI_SYS_VENDOR;
    case DMI_SYS_VENDOR: return DMI_BOARD_VENDOR;
    default: return DMI_NONE;
    }
}

}  // namespace dmiscan::diag
