// Names of the identity slots.
#include "slots.h"

namespace dmiscan {

namespace {
const SlotName kNames[kSlots] = {
    {1, "bios_vendor", "bios-vendor", "DMI_BIOS_VENDOR"},
    {2, "bios_version", "bios-version", "DMI_BIOS_VERSION"},
    {3, "bios_date", "bios-release-date", "DMI_BIOS_DATE"},
    {4, "sys_vendor", "system-manufacturer", "DMI_SYS_VENDOR"},
    {5, "product_name", "system-product-name", "DMI_PRODUCT_NAME"},
    {6, "product_version", "system-version", "DMI_PRODUCT_VERSION"},
    {7, "board_vendor", "baseboard-manufacturer", "DMI_BOARD_VENDOR"},
    {8, "board_name", "baseboard-product-name", "DMI_BOARD_NAME"},
    {9, "board_version", "baseboard-version", "DMI_BOARD_VERSION"},
};
}  // namespace

const SlotName (&slot_names())[kSlots] { return kNames; }

const SlotName &slot_name(int slot) { return kNames[slot - 1]; }

std::optional<int> slot_by_name(std::string_view name)
{
    for (const SlotName &n : kNames)
        if (name == n.key || name == n.keyword || name == n.enumerator)
            return n.slot;
    return std::nullopt;
}

std::optional<int> slot_by_keyword(std::string_view keyword)
{
    for (const SlotName &n : kNames)
        if (keyword == n.keyword)
            return n.slot;
    return std::nullopt;
}

}  // namespace dmiscan
