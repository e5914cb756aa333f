// The built-in rows read from the module, and their effects (see builtin.h).
#include "quirks/builtin.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "sim/boot.h"
#include "input/error.h"

extern "C" {
#include "dmi.h"
}

namespace dmiscan {

namespace {

// The module's table is boot-time data with the C name dmi_system_id, as
// its element type has. A table ends with an entry whose ident is null; 64
// rows is far past the module's.
const dmi_system_id *module_table()
{
    const void *sym = sim::find_symbol("dmi_system_id");
    if (!sym)
        throw InputError("the module's built-in table (symbol dmi_system_id) is not in this executable's symbol "
                         "table (a stripped dmiscan cannot read it)");
    const auto *d = static_cast<const dmi_system_id *>(sym);
    for (size_t i = 0; d[i].ident; i++)
        if (i == 64)
            throw InputError("the symbol dmi_system_id holds no table that ends within 64 rows");
    return d;
}

RowTable read_builtin()
{
    RowTable b;
    b.name = "built-in";
    b.builtin = true;
    const dmi_system_id *d = module_table();
    for (size_t i = 0; d[i].ident; i++) {
        Row r;
        r.ident = d[i].ident;
        // Each action by its function's name; "?" when the symbol table does not name it.
        r.action = sim::function_at(reinterpret_cast<const void *>(d[i].callback));
        if (r.action.empty())
            r.action = "?";
        for (const dmi_strmatch &m : d[i].matches)
            if (m.slot != DMI_NONE)
                r.criteria.push_back({dmi_field(m.slot), m.substr ? m.substr : ""});
        b.rows.push_back(std::move(r));
    }
    return b;
}

// What one action leaves when the module calls it for its row.
struct Mark {
    std::vector<std::string> lines;  // logged, in order
    bool pci = false;                // a configuration read
    uint32_t video = 0;              // bits it set in the trampoline's copy of video_flags
    bool operator==(const Mark &) const = default;
    bool operator<(const Mark &o) const { return std::tie(lines, pci, video) < std::tie(o.lines, o.pci, o.video); }
};

// Every row's action called once, as dmi_check_system would for its row,
// inside a boot of a machine without a table (so the boot itself adds
// nothing but its own lines before the first label).
std::vector<Mark> learn_marks(bool acpi_force)
{
    const dmi_system_id *d = module_table();
    sim::Config cfg;
    cfg.acpi_force = acpi_force;
    std::vector<Mark> marks;
    for (size_t i = 0; d[i].ident; i++) {
        const sim::Boot b = sim::run_boot(cfg, [&] {
            sim::mark("action");
            if (d[i].callback)
                d[i].callback(&d[i]);
            sim::mark("done");
        });
        if (!b.fault.empty())
            throw InputError("the module's built-in row " + std::to_string(i + 1) + " faulted when its action was called: " +
                             b.fault);
        Mark m;
        bool inside = false;
        for (const sim::Event &e : b.trace.events) {
            if (e.kind == sim::Event::Mark) {
                inside = e.text == "action";
                if (e.text == "done")
                    break;
                continue;
            }
            if (!inside)
                continue;
            if (e.kind == sim::Event::Log)
                m.lines.push_back(e.text);
            if (e.kind == sim::Event::PciRead)
                m.pci = true;
        }
        m.video = b.trace.video_flags_copy & ~b.trace.video_flags_image;
        marks.push_back(std::move(m));
    }
    return marks;
}

const std::vector<Mark> &marks(bool acpi_force)
{
    static const std::vector<Mark> off = learn_marks(false), on = learn_marks(true);
    return acpi_force ? on : off;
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
    const std::vector<Mark> &m = marks(acpi_force);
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
    auto logged = [&](const std::string &l) { return int(std::count(lines.begin(), lines.end(), l)); };

    // Rows by their mark: a mark of one row tells that row.
    std::map<Mark, std::vector<size_t>> by_mark;
    for (size_t i = 0; i < m.size(); i++)
        by_mark[m[i]].push_back(i);
    BuiltinEvidence ev;
    ev.row.assign(m.size(), -1);
    for (const auto &[mark, rows] : by_mark) {
        if (rows.size() > 1) {
            if (!mark.lines.empty()) {
                const std::string &l = mark.lines.front();
                ev.shared.push_back({rows, l.substr(0, l.size() - (l.back() == '\n')), logged(l)});
            }
            continue;
        }
        if (mark.lines.empty() && !mark.pci && !mark.video)
            continue;  // an action that leaves nothing to see
        // The copy starts as the image's word; a bit already set there tells nothing.
        if (mark.video & t.video_flags_image)
            continue;
        bool seen = (!mark.pci || pci) && (t.video_flags_copy & mark.video) == mark.video;
        for (const std::string &l : mark.lines)
            seen = seen && logged(l) > 0;
        ev.row[rows.front()] = seen;
    }
    // Shared marks in row order, as the rows come.
    std::sort(ev.shared.begin(), ev.shared.end(),
              [](const BuiltinEvidence::Shared &a, const BuiltinEvidence::Shared &b) { return a.rows < b.rows; });
    return ev;
}

}  // namespace dmiscan
