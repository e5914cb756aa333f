// The built-in rows read from the module, effect reading, and probe tables (see rows.h).
#include "diag/rows.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "input/error.h"

extern "C" {
#include "dmi.h"
}

namespace dmiscan::diag {

namespace {

// The function name of the symbol at a callback's address, demangled and
// without its parameters ("force_acpi_ht"); "?" when the symbol table does
// not name it.
std::string action_name(const void *callback)
{
    std::string name = sim::symbol_at(callback);
    if (name.rfind("_Z", 0) == 0) {
        int status = 0;
        char *plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
        if (status == 0 && plain)
            name = plain;
        std::free(plain);
    }
    name = name.substr(0, name.find('('));
    return name.empty() ? "?" : name;
}

RowTable read_builtin()
{
    // The module's table is boot-time data with the C name dmi_system_id,
    // as its element type has.
    const void *sym = sim::find_symbol("dmi_system_id");
    if (!sym)
        throw InputError("the module's built-in table (symbol dmi_system_id) is not in this executable's symbol "
                         "table (a stripped dmiscan cannot read it)");
    RowTable b;
    b.name = "built-in";
    b.builtin = true;
    // A table ends with an entry whose ident is null; 64 rows is far past the module's.
    const auto *d = static_cast<const dmi_system_id *>(sym);
    for (size_t i = 0; d[i].ident; i++) {
        if (i == 64)
            throw InputError("the symbol dmi_system_id holds no table that ends within 64 rows");
        Row r;
        r.ident = d[i].ident;
        r.action = action_name(reinterpret_cast<const void *>(d[i].callback));
        for (size_t k = 0; k < 4; k++)
            if (d[i].matches[k].slot != DMI_NONE)
                r.criteria[k] = {d[i].matches[k].slot, d[i].matches[k].substr ? d[i].matches[k].substr : ""};
        b.rows.push_back(std::move(r));
    }
    return b;
}

}  // namespace

const RowTable &builtin_table()
{
    // The module's own rows, read from the linked module: never a copy.
    static const RowTable t = read_builtin();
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
