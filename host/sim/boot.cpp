// The boot driver: the host's sequence of calls into the module, and the
// typed reading of what the boot left.
#include "boot.h"

#include <algorithm>
#include <utility>

#include "internal.h"

extern "C" {
#include "dmi.h"
}

namespace sim {

void boot_sequence(const Config &cfg, const std::function<void()> &extra)
{
    if (cfg.efi_enabled) {
        // EFI start-up code hands over its entry points, each readable for its declared length.
        auto view = [](uint64_t phys, unsigned len_at) -> const void * {
            if (phys == kAbsent)
                return nullptr;
            uint8_t hdr[32];
            read_phys(phys, hdr, sizeof hdr);
            return strict_view(phys, std::max<size_t>(hdr[len_at], len_at + 1));
        };
        dmi_efi_get_table(view(cfg.efi_smbios, 5), view(cfg.efi_smbios3, 6));
    }
    dmi_scan_machine();

    Answers &a = trace().answers;
    a.bios_date = get_date(DMI_BIOS_DATE);

    paddr_t base = 0;
    u32 len = 0;
    for (int i = 0; i < 8; i++) {
        const char *kind = dmi_get_table(&base, &len);
        if (!kind)
            break;
        a.tables.push_back({kind, base, len});
    }
    if (extra)
        extra();
    mark("end_boot");
    dmi_end_boot();
}

DateReading get_date(int field, bool year, bool month, bool day)
{
    int y = -1, mo = -1, d = -1;
    const bool exists = dmi_get_date(field, year ? &y : nullptr, month ? &mo : nullptr, day ? &d : nullptr);
    return {exists, y, mo, d};
}

std::vector<PortAccess> port_accesses(const Trace &t)
{
    std::vector<PortAccess> r;
    for (const Event &e : t.events)
        if (e.kind == Event::In || e.kind == Event::Out)
            r.push_back({e.kind == Event::Out, uint16_t(e.a), uint32_t(e.b)});
    return r;
}

Boot read_boot(Trace t)
{
    Boot b;
    b.log = t.log;
    b.present = std::find(b.log.begin(), b.log.end(), "<2>DMI not present.\n") == b.log.end();
    b.ident = released_identity(t);
    b.bios_date = t.answers.bios_date;
    b.tables = t.answers.tables;
    b.acpi_force = t.acpi_force;
    b.acpi_disabled = t.acpi_disabled;
    b.acpi_ht = t.acpi_ht;
    b.acpi_noirq = t.acpi_noirq;
    b.io = port_accesses(t);
    b.video_flags = t.video_flags_copy;
    b.fault = t.fault;
    b.trace = std::move(t);
    return b;
}

Boot run_boot(const Config &cfg, const std::function<void()> &extra)
{
    return read_boot(run_here(cfg, [&] { boot_sequence(cfg, extra); }));
}

Boot run_boot_isolated(const Config &cfg, const std::function<void()> &extra)
{
    return read_boot(run_isolated(cfg, [&] { boot_sequence(cfg, extra); }));
}

}  // namespace sim
