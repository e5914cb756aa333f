// The host's boot sequence on the simulated machine, and its typed result:
// what the module logged, released and handed out, and what the host saw.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "identity.h"
#include "sim.h"

namespace sim {

// One port access of the boot.
struct PortAccess {
    bool out = false;  // outl (true) or inl (false)
    uint16_t port = 0;
    uint32_t value = 0;
    bool operator==(const PortAccess &) const = default;
};

// One boot of the host's sequence, read once from its trace.
struct Boot {
    std::vector<std::string> log;   // each printk line as written, final newline included
    bool present = false;           // false exactly when "<2>DMI not present.\n" was logged
    Identity ident;                 // as dmi_end_boot released it
    DateReading bios_date;          // dmi_get_date(DMI_BIOS_DATE, ...)
    std::vector<TableHandout> tables;  // in the order dmi_get_table handed them out
    bool acpi_force = false, acpi_disabled = false, acpi_ht = false, acpi_noirq = false;
    std::vector<PortAccess> io;
    uint32_t video_flags = 0;       // the trampoline copy's word after the boot
    std::string fault;              // non-empty when the simulated machine faulted
    Trace trace;                    // every host call, as recorded
};

// The host's boot sequence, as a kernel runs it, on the machine begin(cfg)
// installed: on EFI (cfg.efi_enabled) dmi_efi_get_table with strict views
// of cfg's entry points, dmi_scan_machine, dmi_get_date(DMI_BIOS_DATE),
// dmi_get_table until null, then `extra` (further queries, as other boot
// code makes them), then dmi_end_boot. The answers go to trace().answers.
void boot_sequence(const Config &cfg, const std::function<void()> &extra = {});

// dmi_get_date(field, ...) as boot code asks it, each output preset to -1;
// an output not asked for (passed as null) reads -1.
DateReading get_date(int field, bool year = true, bool month = true, bool day = true);

// The port accesses among a trace's events, in order.
std::vector<PortAccess> port_accesses(const Trace &t);

// The typed reading of a finished boot's trace (taken over whole).
Boot read_boot(Trace t);

// begin(cfg), boot_sequence under guarded(), finish(): in this process,
// a fault ends the boot and is reported in Boot::fault.
Boot run_boot(const Config &cfg, const std::function<void()> &extra = {});
// Likewise into `b`, which is given the same values: its storage (log
// lines, identity strings, the trace's event and log arrays) is reused, so
// a fleet's boots into one Boot allocate little beyond the trace's texts.
// Nothing of the boot b held before shows in it afterwards (after a
// HostFailure, b holds nothing of use).
void run_boot(Boot &b, const Config &cfg, const std::function<void()> &extra = {});
// Likewise in a forked child (run_isolated): a child that dies is a fault.
Boot run_boot_isolated(const Config &cfg, const std::function<void()> &extra = {});

}  // namespace sim
