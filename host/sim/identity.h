// The nine identity slots: their names, and the identity a boot released,
// indexed by dmi_field. The one reader of dmi_end_boot's releases.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

extern "C" {
#include "dmi.h"
}

namespace sim {

struct Trace;

// One slot's three spellings.
struct SlotName {
    dmi_field slot;
    const char *key;         // "bios_vendor": JSON key and --match name
    const char *keyword;     // "bios-vendor": dmidecode -s keyword
    const char *enumerator;  // "DMI_BIOS_VENDOR"
};

inline constexpr int kSlots = DMI_STRING_MAX - 1;  // DMI_BIOS_VENDOR .. DMI_BOARD_VERSION

// The one table of slot names, in dmi_field order.
inline constexpr SlotName kSlotNames[kSlots] = {
    {DMI_BIOS_VENDOR, "bios_vendor", "bios-vendor", "DMI_BIOS_VENDOR"},
    {DMI_BIOS_VERSION, "bios_version", "bios-version", "DMI_BIOS_VERSION"},
    {DMI_BIOS_DATE, "bios_date", "bios-release-date", "DMI_BIOS_DATE"},
    {DMI_SYS_VENDOR, "sys_vendor", "system-manufacturer", "DMI_SYS_VENDOR"},
    {DMI_PRODUCT_NAME, "product_name", "system-product-name", "DMI_PRODUCT_NAME"},
    {DMI_PRODUCT_VERSION, "product_version", "system-version", "DMI_PRODUCT_VERSION"},
    {DMI_BOARD_VENDOR, "board_vendor", "baseboard-manufacturer", "DMI_BOARD_VENDOR"},
    {DMI_BOARD_NAME, "board_name", "baseboard-product-name", "DMI_BOARD_NAME"},
    {DMI_BOARD_VERSION, "board_version", "baseboard-version", "DMI_BOARD_VERSION"},
};

constexpr bool slot_names_in_order()
{
    for (int i = 0; i < kSlots; i++)
        if (kSlotNames[i].slot != i + 1)
            return false;
    return true;
}
static_assert(slot_names_in_order(), "kSlotNames[i] names slot i + 1");

// The names of a slot; DMI_BIOS_VENDOR .. DMI_BOARD_VERSION only.
constexpr const SlotName &slot_name(dmi_field f) { return kSlotNames[f - 1]; }

// One string (or none) per slot, indexed by dmi_field (never by a bare number).
using Slots = std::array<std::optional<std::string>, DMI_STRING_MAX>;

// The identity strings, indexed by dmi_field.
struct Identity {
    // slots[DMI_NONE] holds what the first release carried: nothing, on a sound module.
    Slots slots{};
    // Releases dmi_end_boot made: DMI_STRING_MAX after a whole boot, 0 when it never ran.
    int releases = 0;

    std::optional<std::string> &operator[](dmi_field f) { return slots[size_t(f)]; }
    const std::optional<std::string> &operator[](dmi_field f) const { return slots[size_t(f)]; }
    // The slots DMI_BIOS_VENDOR .. DMI_BOARD_VERSION that hold a string.
    int filled() const;
    bool operator==(const Identity &) const = default;
};

// The identity as dmi_end_boot released it: the releases after
// mark("end_boot"), one per slot in dmi_field order. Empty when no such
// mark exists.
Identity released_identity(const Trace &t);
// Likewise into `id`, whose strings are assigned in place (a fleet's boots
// reuse one identity's storage).
void released_identity(const Trace &t, Identity &id);

}  // namespace sim
