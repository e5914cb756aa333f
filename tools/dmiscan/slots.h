// The nine identity slots and their names: JSON keys, dmidecode keywords
// and the module's own enumerator names.
#pragma once

#include <optional>
#include <string_view>

namespace dmiscan {

inline constexpr int kSlots = 9;  // DMI_BIOS_VENDOR (1) .. DMI_BOARD_VERSION (9)

struct SlotName {
    int slot;              // dmi_field value, 1..9
    const char *key;       // "bios_vendor": JSON key and --match name
    const char *keyword;   // "bios-vendor": dmidecode -s keyword
    const char *enumerator;  // "DMI_BIOS_VENDOR"
};

// Slot 1..9 in order; index i holds slot i + 1.
const SlotName (&slot_names())[kSlots];
const SlotName &slot_name(int slot);
// Any of the three spellings; nullopt when none matches.
std::optional<int> slot_by_name(std::string_view name);
// The dmidecode keyword only.
std::optional<int> slot_by_keyword(std::string_view keyword);

}  // namespace dmiscan
