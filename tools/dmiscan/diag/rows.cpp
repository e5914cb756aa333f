// Built-in rows as data, effect reading, and probe tables (see rows.h).
#include "diag/rows.h"

#include <algorithm>
#include <cctype>
#include <cstring>

extern "C" {
#include "dmi.h"
}

namespace dmiscan::diag {

namespace {

Row row2(const char *action, const char *ident, int s1, const char *t1, int s2 = 0, const char *t2 = "")
{
    Row r;
    r.ident = ident;
    r.action = action;
    r.criteria[0] = {s1, t1};
    if (s2)
        r.criteria[1] = {s2, t2};
    return r;
}

}  // namespace

const RowTable &builtin_table()
{
    // Mirrors the module's dmi_system_id table, row for row. The audit's
    // probe of these rows is compared with the boot's effects on every
    // machine, so a change in the module shows as a disagreement.
    static const RowTable t = [] {
        RowTable b;
        b.name = "built-in";
        b.builtin = true;
        b.rows = {
            row2("broken_toshiba_keyboard", "Toshiba Satellite 4030cdt", DMI_PRODUCT_NAME, "S4030CDT/4.3"),
            row2("reset_videomode_after_s3", "Toshiba Satellite 4030cdt", DMI_PRODUCT_NAME, "S4030CDT/4.3"),
            row2("ich10_bios_quirk", "Intel board & BIOS", DMI_BOARD_VENDOR, "Intel Corp", DMI_BIOS_VENDOR, "Intel Corp"),
            row2("dmi_disable_acpi", "IBM Thinkpad", DMI_BOARD_VENDOR, "IBM", DMI_BOARD_NAME, "2629H1G"),
            row2("force_acpi_ht", "FSC Primergy T850", DMI_SYS_VENDOR, "FUJITSU SIEMENS", DMI_PRODUCT_NAME, "PRIMERGY T850"),
            row2("force_acpi_ht", "DELL GX240", DMI_BOARD_VENDOR, "Dell Computer Corporation", DMI_BOARD_NAME, "OptiPlex GX240"),
            row2("force_acpi_ht", "HP VISUALIZE NT Workstation", DMI_BOARD_VENDOR, "Hewlett-Packard", DMI_PRODUCT_NAME,
                 "HP VISUALIZE NT Workstation"),
            row2("force_acpi_ht", "Compaq Workstation W8000", DMI_SYS_VENDOR, "Compaq", DMI_PRODUCT_NAME, "Workstation W8000"),
            row2("force_acpi_ht", "ASUS P4B266", DMI_BOARD_VENDOR, "ASUSTeK Computer INC.", DMI_BOARD_NAME, "P4B266"),
            row2("force_acpi_ht", "ASUS P2B-DS", DMI_BOARD_VENDOR, "ASUSTeK Computer INC.", DMI_BOARD_NAME, "P2B-DS"),
            row2("force_acpi_ht", "ASUS CUR-DLS", DMI_BOARD_VENDOR, "ASUSTeK Computer INC.", DMI_BOARD_NAME, "CUR-DLS"),
            row2("force_acpi_ht", "ABIT i440BX-W83977", DMI_BOARD_VENDOR, "ABIT <http://www.abit.com.tw>", DMI_BOARD_NAME,
                 "i440BX-W83977 (BP6)"),
            row2("force_acpi_ht", "IBM Bladecenter", DMI_BOARD_VENDOR, "IBM", DMI_BOARD_NAME, "IBM eServer BladeCenter HS20"),
            row2("force_acpi_ht", "IBM eServer xSeries 360", DMI_BOARD_VENDOR, "IBM", DMI_BOARD_NAME, "eServer xSeries 360"),
            row2("force_acpi_ht", "IBM eserver xSeries 330", DMI_BOARD_VENDOR, "IBM", DMI_BOARD_NAME, "eserver xSeries 330"),
            row2("force_acpi_ht", "IBM eserver xSeries 440", DMI_BOARD_VENDOR, "IBM", DMI_PRODUCT_NAME, "eserver xSeries 440"),
        };
        return b;
    }();
    return t;
}

BuiltinEvidence builtin_effects(const sim::Trace &t, bool acpi_force)
{
    // Each row's action leaves its own mark while dmi_scan_machine runs:
    //   row 1  the "<1>Toshiba with broken keyboard" line
    //   row 2  bit 2 of the trampoline copy's video_flags (set by nothing else)
    //   row 3  a configuration read of 0:31.0: ich10_bios_quirk reads the
    //          vendor register first whatever the chipset is, and nothing
    //          else in the scan touches PCI
    //   row 4  "IBM Thinkpad detected: acpi off", or under acpi=force the
    //          "DMI blacklist says broken" warning, which only that row logs
    //   5-16   "<ident> detected: force use of acpi=ht"; under acpi=force
    //          each logs the same anonymous warning, so only their number
    //          is known and the rows are marked -1.
    const auto &rows = builtin_table().rows;
    BuiltinEvidence ev;
    ev.row.assign(rows.size(), 0);
    bool pci = false;
    std::vector<std::string> lines;
    for (const sim::Event &e : t.events) {
        if (e.kind == sim::Event::Mark)
            break;
        if (e.kind == sim::Event::PciRead)
            pci = true;
        if (e.kind == sim::Event::Log)
            lines.push_back(e.text);
    }
    auto logged = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    ev.row[0] = std::any_of(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.rfind("<1>Toshiba with broken keyboard detected.", 0) == 0; });
    // The copy starts as the image's word; a bit already set there tells nothing.
    ev.row[1] = (t.video_flags_image & 2) ? -1 : (t.video_flags_copy & 2) != 0;
    ev.row[2] = pci;
    ev.row[3] = logged("<2>IBM Thinkpad detected: acpi off\n") ||
                logged("<2>Warning: DMI blacklist says broken, but acpi forced\n");
    ev.anonymous_acpi_ht_warnings = int(std::count(lines.begin(), lines.end(),
                                                   std::string("<2>Warning: acpi=force overrules DMI blacklist: acpi=ht\n")));
    for (size_t i = 4; i < rows.size(); i++)
        ev.row[i] = acpi_force ? -1 : logged("<2>" + rows[i].ident + " detected: force use of acpi=ht\n");
    return ev;
}

namespace {

// Set by ProbeTable::run for the callbacks of the table being matched.
std::vector<uint8_t> *g_hits;

extern "C" int probe_hit(const struct dmi_system_id *d)
{
    (*g_hits)[reinterpret_cast<uintptr_t>(d->driver_data)] = 1;
    return 0;
}

}  // namespace

ProbeTable::ProbeTable(const std::vector<Row> &rows) : rows_(rows)
{
    auto *t = new dmi_system_id[rows_.size() + 1]();
    for (size_t i = 0; i < rows_.size(); i++) {
        t[i].callback = probe_hit;
        t[i].ident = rows_[i].ident.c_str();
        for (int k = 0; k < 4; k++) {
            const Criterion &c = rows_[i].criteria[size_t(k)];
            t[i].matches[k].slot = uint8_t(c.slot);
            t[i].matches[k].substr = c.slot ? c.text.c_str() : nullptr;
        }
        t[i].driver_data = reinterpret_cast<void *>(uintptr_t(i));
    }
    table_ = t;
}

ProbeTable::ProbeTable(ProbeTable &&o) noexcept : rows_(std::move(o.rows_)), table_(o.table_)
{
    o.table_ = nullptr;
}

ProbeTable::~ProbeTable() { delete[] static_cast<dmi_system_id *>(table_); }

std::vector<uint8_t> ProbeTable::run() const
{
    std::vector<uint8_t> hits(rows_.size(), 0);
    g_hits = &hits;
    dmi_check_system(static_cast<const dmi_system_id *>(table_));
    g_hits = nullptr;
    return hits;
}

std::string trim_blanks(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        a++;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
        b--;
    return s.substr(a, b - a);
}

std::string fold_case(const std::string &s)
{
    std::string r = s;
    for (char &c : r)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return r;
}

int sibling_slot(int slot)
{
    switch (slot) {
    case DMI_BOARD_NAME: return DMI_PRODUCT_NAME;
    case DMI_PRODUCT_NAME: return DMI_BOARD_NAME;
    case DMI_BOARD_VENDOR: return DMI_SYS_VENDOR;
    case DMI_SYS_VENDOR: return DMI_BOARD_VENDOR;
    default: return 0;
    }
}

}  // namespace dmiscan::diag
