// Looking up identity slots by name.
#include "slots.h"

namespace dmiscan {

std::optional<dmi_field> slot_by_name(std::string_view name)
{
    // Matching is exact, case included, and table order decides: the first row with a key, keyword
    // or enumerator equal to the name wins.
    for (const SlotName &n : sim::kSlotNames)
        if (name == n.key || name == n.keyword || name == n.enumerator)
            return n.slot;
    return std::nullopt;
}

std::optional<dmi_field> slot_by_keyword(std::string_view keyword)
{
    for (const SlotName &n : sim::kSlotNames)
        if (keyword == n.keyword)
            return n.slot;
    return std::nullopt;
}

}  // namespace dmiscan
