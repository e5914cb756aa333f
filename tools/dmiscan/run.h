// One machine's boot on the real module through the simulated host, and
// the plain record of what the module and the host observed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "match_file.h"
#include "sim/sim.h"
#include "source.h"

namespace dmiscan {

struct TableOut {
    std::string kind;  // "SMBIOSv3" or "DMI", as dmi_get_table named it
    uint64_t base = 0;
    uint32_t len = 0;
};

struct IoOp {
    bool out = false;  // outl (true) or inl (false)
    uint16_t port = 0;
    uint32_t value = 0;
};

struct BiosDate {
    bool exists = false;
    int year = 0, month = 0, day = 0;
};

struct Result {
    std::string source;                // the machine's display name
    bool efi = false;
    std::vector<std::string> log;      // each printk line as written, final newline included
    bool present = false;              // false exactly when "<2>DMI not present.\n" was logged
    // Slots 1..9 (index 0 is DMI_BIOS_VENDOR) as dmi_end_boot released them.
    std::array<std::optional<std::string>, 9> ident;
    BiosDate bios_date;
    std::vector<TableOut> tables;      // in the order dmi_get_table handed them out
    bool acpi_force = false, acpi_disabled = false, acpi_ht = false, acpi_noirq = false;
    std::vector<IoOp> io;
    uint32_t video_flags = 0;          // the trampoline copy's word after boot
    std::vector<std::string> matches;  // idents of the user-table rows that matched, in order
    std::string fault;                 // non-empty when the simulated machine faulted
    sim::Trace trace;                  // every host call, for --trace
};

// Boots the machine in this process with a fresh module (sim::begin restores
// the module's boot-time data) and the host's boot sequence: on EFI
// dmi_efi_get_table, dmi_scan_machine, dmi_get_date(DMI_BIOS_DATE),
// dmi_get_table until null, dmi_check_system(user) when a table is given,
// dmi_end_boot. A fault of the simulated machine ends the boot and is
// reported in Result::fault; the process goes on.
Result run_machine(const Machine &machine, const MatchTable *user = nullptr);
// Likewise, with `extra` run inside the boot after the user table's check
// and before dmi_end_boot (further queries of the module, as other boot
// code would make them). Its faults count as the machine's.
Result run_machine(const Machine &machine, const MatchTable *user, const std::function<void()> &extra);

// 2 for a fault, 1 when the module logged "DMI not present", else 0.
int exit_status(const Result &r);

}  // namespace dmiscan
