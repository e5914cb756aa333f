// The identity a boot released, read from dmi_end_boot's releases.
#include "identity.h"

#include <algorithm>

#include "sim.h"

namespace sim {

int Identity::filled() const
{
    // Counting starts past slots[DMI_NONE], so a string there does not add to the result.
    return int(std::count_if(slots.begin() + DMI_BIOS_VENDOR, slots.end(), [](const auto &s) { return bool(s); }));
}

Identity released_identity(const Trace &t)
{
    Identity id;
    released_identity(t, id);
    return id;
}

void released_identity(const Trace &t, Identity &id)
{
    id.releases = 0;
    auto it = std::find_if(t.events.begin(), t.events.end(),
                           [](const Event &e) { return e.kind == Event::Mark && e.text == "end_boot"; });
    // Without the mark, releases stays 0 and the last loop empties every slot.
    if (it != t.events.end())
        for (++it; it != t.events.end() && id.releases < DMI_STRING_MAX; ++it) {
            if (it->kind != Event::Free)
                continue;
            // The running count is also the slot index. A release of null uses up an index too,
            // which keeps later strings in their own slots.
            std::optional<std::string> &slot = id.slots[size_t(id.releases++)];
            if (it->a == 0)
                slot.reset();
            else if (slot)
                slot->assign(it->text);
            else
                slot.emplace(it->text);
        }
    // The slots no release reached hold nothing.
    for (size_t i = size_t(id.releases); i < id.slots.size(); i++)
        id.slots[i].reset();
}

}  // namespace sim
