// Boots the sample machine once (fw::sample_table behind an SMBIOS 2.x entry
// point in the F segment, legacy scan), for an instruction count of
// dmi_scan_machine under callgrind. Exits 1 when the boot did not find the
// sample machine's identity.
#include <cstdio>
#include <cstring>

#include "machines.h"

extern "C" {
#include "dmi.h"
}

int main()
{
    sim::begin(fw::sample_machine());
    dmi_scan_machine();
    int year = 0, month = 0, day = 0;
    const bool found = dmi_get_date(DMI_BIOS_DATE, &year, &month, &day);
    const sim::Trace &t = sim::finish();
    for (const std::string &line : t.log)
        std::fputs(line.c_str(), stdout);
    if (!found || year != 2024 || month != 3 || day != 15) {
        std::fprintf(stderr, "scan_once: the sample machine's BIOS date was not read\n");
        return 1;
    }
    return 0;
}
