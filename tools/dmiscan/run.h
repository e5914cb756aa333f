// One machine's boot on the real module through the simulated host, and
// the plain record of what the module and the host observed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quirks/row.h"
#include "sim/boot.h"
#include "input/machine.h"

namespace dmiscan {

// One machine's boot: the simulated host's typed result (sim::Boot: log,
// presence, identity by dmi_field, BIOS date, tables, host flags, port
// accesses, video flags, fault, trace) with the machine's name and the
// rows of the user table that matched.
struct Result : sim::Boot {
    std::string source;                // the machine's display name
    bool efi = false;
    std::vector<MatchRef> matches;     // the user-table rows that matched, in order
    std::vector<std::string> warnings; // the loader's warnings about the machine (Machine::warnings)
};

// Boots the machine in this process with a fresh module (sim::begin restores
// the module's boot-time data) and the host's boot sequence: on EFI
// dmi_efi_get_table, dmi_scan_machine, dmi_get_date(DMI_BIOS_DATE),
// dmi_get_table until null, dmi_check_system on the rows of every user
// table, in order, as one array, when a table is given, dmi_end_boot. A fault of the simulated machine ends the boot and is
// reported in Result::fault; the process goes on.
Result run_machine(const Machine &machine, const std::vector<RowTable> &user = {});
// Likewise, with `extra` run inside the boot after the user table's check
// and before dmi_end_boot (further queries of the module, as other boot
// code would make them). Its faults count as the machine's.
Result run_machine(const Machine &machine, const std::vector<RowTable> &user, const std::function<void()> &extra);
// Likewise into `r`, whose storage the boot reuses (sim::run_boot into a
// Boot): a fleet's machines, one after the other, into one Result.
void run_machine(Result &r, const Machine &machine, const std::vector<RowTable> &user,
                 const std::function<void()> &extra = {});

// 2 for a fault, 1 when the module logged "DMI not present", else 0.
int exit_status(const Result &r);

}  // namespace dmiscan
