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

namespace {

// The entry point EFI start-up code hands over at phys: readable for its
// declared length (the byte at len_at), and at least up to that byte.
ViewRequest efi_view(const Config &cfg, uint64_t phys, unsigned len_at)
{
    uint8_t hdr[32];
    read_memory(cfg, phys, hdr, sizeof hdr);
    return {phys, std::max<size_t>(hdr[len_at], len_at + 1)};
}

constexpr unsigned kSmbiosLengthAt = 5, kSmbios3LengthAt = 6;

// The views an EFI boot of cfg hands over, made as the boot begins.
std::vector<ViewRequest> efi_views(const Config &cfg)
{
    std::vector<ViewRequest> v;
    if (!cfg.efi_enabled)
        return v;
    if (cfg.efi_smbios != kAbsent)
        v.push_back(efi_view(cfg, cfg.efi_smbios, kSmbiosLengthAt));
    if (cfg.efi_smbios3 != kAbsent)
        v.push_back(efi_view(cfg, cfg.efi_smbios3, kSmbios3LengthAt));
    return v;
}

}  // namespace

void boot_sequence(const Config &cfg, const std::function<void()> &extra)
{
    if (cfg.efi_enabled) {
        // EFI start-up code hands over its entry points, each readable for its declared length.
        auto view = [&](uint64_t phys, unsigned len_at) -> const void * {
            if (phys == kAbsent)
                return nullptr;
            const ViewRequest v = efi_view(cfg, phys, len_at);
            return entry_point_view(v.phys, v.len);
        };
        const void *smbios = view(cfg.efi_smbios, kSmbiosLengthAt);
        dmi_efi_get_table(smbios, view(cfg.efi_smbios3, kSmbios3LengthAt));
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

namespace {

void append_port_accesses(const Trace &t, std::vector<PortAccess> &out)
{
    for (const Event &e : t.events)
        if (e.kind == Event::In || e.kind == Event::Out)
            out.push_back({e.kind == Event::Out, uint16_t(e.a), uint32_t(e.b)});
}

}  // namespace

std::vector<PortAccess> port_accesses(const Trace &t)
{
    std::vector<PortAccess> r;
    append_port_accesses(t, r);
    return r;
}

namespace {

// The typed fields of b from the finished boot's trace t, assigned in place
// (b's strings and arrays keep their storage); b.trace is left alone.
void read_into(Boot &b, const Trace &t)
{
    b.log.assign(t.log.begin(), t.log.end());
    b.present = std::find(b.log.begin(), b.log.end(), "<2>DMI not present.\n") == b.log.end();
    released_identity(t, b.ident);
    b.bios_date = t.answers.bios_date;
    b.tables.assign(t.answers.tables.begin(), t.answers.tables.end());
    b.acpi_force = t.acpi_force;
    b.acpi_disabled = t.acpi_disabled;
    b.acpi_ht = t.acpi_ht;
    b.acpi_noirq = t.acpi_noirq;
    b.io.clear();
    append_port_accesses(t, b.io);
    b.video_flags = t.video_flags_copy;
    b.fault = t.fault;
}

}  // namespace

Boot read_boot(Trace t)
{
    Boot b;
    read_into(b, t);
    b.trace = std::move(t);
    return b;
}

Boot run_boot(const Config &cfg, const std::function<void()> &extra)
{
    return read_boot(run_here(cfg, efi_views(cfg), [&] { boot_sequence(cfg, extra); }));
}

void run_boot(Boot &b, const Config &cfg, const std::function<void()> &extra)
{
    // The machine records into the storage of the trace b held (begin()
    // empties it, keeping its arrays' room), and b takes this boot's.
    Trace &t = trace();
    std::swap(t, b.trace);
    run_here_in_place(cfg, efi_views(cfg), [&] { boot_sequence(cfg, extra); });
    read_into(b, t);
    std::swap(t, b.trace);
}

Boot run_boot_isolated(const Config &cfg, const std::function<void()> &extra)
{
    return read_boot(run_isolated(cfg, [&] { boot_sequence(cfg, extra); }));
}

}  // namespace sim
