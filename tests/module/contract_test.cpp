// The public header's contract: the record layout C and C++ share, and a
// table written in C matched through the module on the simulated host.
#include "machine.h"

#include <cstddef>

// Resolved by the linker under plain C names. The match count is the return value, while `calls`
// and `last` hand back how often a callback ran and the text it left behind.
extern "C" int c_header_check(int *calls, const char **last);
extern "C" int c_header_year(void);

namespace {

using namespace mt;

// Natural alignment: slot then substr; callback, ident, matches[4], driver_data.
static_assert(offsetof(dmi_strmatch, slot) == 0);
// With 8-byte pointers, `substr` at 8 and a total of 16 lets four matches pack with no gap between
// them.
static_assert(offsetof(dmi_strmatch, substr) == 8);
static_assert(sizeof(dmi_strmatch) == 16);
static_assert(offsetof(dmi_system_id, callback) == 0);
static_assert(offsetof(dmi_system_id, ident) == 8);
static_assert(offsetof(dmi_system_id, matches) == 16);
// Array stride check: 16 + 3 * 16 = 64. The fourth match therefore ends at 80, exactly where
// `driver_data` must start, and one more pointer gives 88.
static_assert(offsetof(dmi_system_id, matches[3]) == 64);
static_assert(offsetof(dmi_system_id, driver_data) == 80);
static_assert(sizeof(dmi_system_id) == 88);
static_assert(sizeof(bool_t) == 1 && sizeof(paddr_t) == 8);
// Slot numbers are stored in tables built by C and C++ callers alike, so renumbering one would
// make existing tables test the wrong string.
static_assert(DMI_NONE == 0 && DMI_BIOS_VENDOR == 1 && DMI_BIOS_VERSION == 2 && DMI_BIOS_DATE == 3 &&
              DMI_SYS_VENDOR == 4 && DMI_PRODUCT_NAME == 5 && DMI_PRODUCT_VERSION == 6 &&
              DMI_BOARD_VENDOR == 7 && DMI_BOARD_NAME == 8 && DMI_BOARD_VERSION == 9 && DMI_STRING_MAX == 10);

// What the C side saw of its own table.
struct CResult {
    sim::Trace trace;
    int count = -1;    // dmi_check_system's result
    int calls = -1;    // how often the C callback ran
    std::string last;  // the ident it last got ("" when it never ran)
    int year = -1;     // the BIOS year the C side read
};

CResult boot_with_c_table(const Ident &id)
{
    const Bytes table = ident_table(id).bytes();
    CResult r;
    r.trace = sim::run_here(legacy_with(smbios3_for(table).bytes(), 0x100, table), [&] {
        dmi_scan_machine();
        const char *last = nullptr;
        r.count = c_header_check(&r.calls, &last);
        r.last = last ? last : "";
        r.year = c_header_year();
        dmi_end_boot();
    });
    return r;
}

TEST(CHeader, TableWrittenInCMatches)
{
    Ident id;
    id.sys_vendor = "Acme Corp";
    id.product = "Widget 3000";
    const CResult r = boot_with_c_table(id);
    expect_clean(r.trace);
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.last, "C: Acme widget");
    EXPECT_EQ(r.year, 2024);
}

TEST(CHeader, TableWrittenInCRejects)
{
    Ident id;
    id.sys_vendor = "Zeta";
    id.board_name = "";
    const CResult r = boot_with_c_table(id);
    expect_clean(r.trace);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(r.last, "");
}

}  // namespace
