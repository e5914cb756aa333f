// The identity a boot released, read from dmi_end_boot's releases.
#include "identity.h"

#include <algorithm>

#include "sim.h"

namespace sim {

// Rebuilds the identity from the order of frees in a trace: the n-th free after the end_boot mark
// belongs to slot n, counting from 0. filled leaves out the slots before DMI_BIOS_VENDOR.
int Identity::filled() const
{
    return int(std::count_if(slots.begin() + DMI_BIOS_VENDOR, slots.end(), [](const auto &s) { return bool(s); }));
}

Identity released_identity(const Trace &t)
{
    Identity id;
    auto it = std::find_if(t.events.begin(), t.events.end(),
                           [](const Event &e) { return e.kind == Event::Mark && e.text == "end_boot"; });
    if (it == t.events.end())
        return id;
    for (++it; it != t.events.end() && id.releases < DMI_STRING_MAX; ++it) {
        if (it->kind != Event::Free)
            continue;
        if (it->a != 0)
            id.slots[size_t(id.releases)] = it->text;
        // A null release counts too, so later strings keep their slots.
        id.releases++;
    }
    return id;
}

}  // namespace sim
