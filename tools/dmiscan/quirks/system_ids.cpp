// dmi_system_id arrays from rows (see system_ids.h).
#include "quirks/system_ids.h"

namespace dmiscan {

// Builds the entry array in row order and closes it with a zeroed entry. add() stores pointers
// into each row's strings, so the rows must stay alive and unchanged while the array is in use.
SystemIds::SystemIds(const std::vector<const Row *> &rows, Callback callback)
{
    entries_.reserve(rows.size() + 1);
    for (const Row *r : rows)
        add(*r, callback);
    entries_.push_back(dmi_system_id{});  // ident null ends the table
}

SystemIds::SystemIds(const std::vector<Row> &rows, Callback callback)
{
    entries_.reserve(rows.size() + 1);
    for (const Row &r : rows)
        add(r, callback);
    entries_.push_back(dmi_system_id{});
}

void SystemIds::add(const Row &r, Callback callback)
{
    dmi_system_id id{};
    id.callback = callback;
    id.ident = r.ident.c_str();
    // The count of entries so far is this row's position, so rows must be added in order and
    // before the end entry.
    id.driver_data = reinterpret_cast<void *>(entries_.size());
    for (size_t i = 0; i < 4; i++) {
        id.matches[i].slot = DMI_NONE;
        id.matches[i].substr = nullptr;
        if (i < r.criteria.size()) {
            id.matches[i].slot = u8(r.criteria[i].slot);
            id.matches[i].substr = r.criteria[i].text.c_str();
        }
    }
    entries_.push_back(id);
}

}  // namespace dmiscan
