// The nine identity slots by any of their names: JSON keys, dmidecode
// keywords and the module's own enumerator names (the table itself is
// sim::kSlotNames, shared with the tests and fuzzers that link the
// simulated machine).
#pragma once

#include <optional>
#include <string_view>

#include "sim/identity.h"

namespace dmiscan {

using sim::kSlots;
using sim::slot_name;
using sim::SlotName;

// Any of the three spellings; nullopt when none matches.
std::optional<dmi_field> slot_by_name(std::string_view name);
// The dmidecode keyword only.
std::optional<dmi_field> slot_by_keyword(std::string_view keyword);

}  // namespace dmiscan
