// Reference model of the module, from the format's and the service's rules.
#include "model.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace fuzz::model {

bool Heap::alloc(uint64_t size)
{
    ++calls;
    const bool fail = calls == fail_nth || (fail_size && *fail_size == size);
    failed += fail;
    return !fail;
}

namespace {

// The string numbered s of the structure at `at` (formatted area of
// `length` bytes): empty when the set ends first.
std::string string_of(const Bytes &t, size_t at, uint8_t length, uint8_t s)
{
    size_t p = at + length;
    for (; s > 1 && t[p]; s--)
        p += std::strlen(reinterpret_cast<const char *>(&t[p])) + 1;
    return reinterpret_cast<const char *>(&t[p]);
}

void save(const Bytes &t, size_t at, int slot, int number_at, Ident &ident, Heap &heap)
{
    const uint8_t length = t[at + 1];
    // A string-number byte outside the formatted area gives no string.
    if (number_at >= length)
        return;
    const uint8_t s = t[at + size_t(number_at)];
    if (s == 0)
        return;
    const std::string str = string_of(t, at, length, s);
    if (str.empty() || ident[size_t(slot)])
        return;
    if (heap.alloc(str.size() + 1))
        ident[size_t(slot)] = str;
}

uint64_t le(const Bytes &b, size_t at, int width) { return get(b, at, width); }

bool anchor(const Bytes &b, size_t at, const char *a) { return has_anchor(b, at, a); }

}  // namespace

void walk(const Bytes &table, int num, Ident &ident, Heap &heap)
{
    // Two zero bytes of padding: the string search reads the closing pair.
    Bytes t = table;
    t.push_back(0);
    t.push_back(0);
    const int64_t len = int64_t(table.size());
    const int64_t last = len - 1;
    int64_t data = 0;
    for (int i = 0; (num < 0 || i < num) && data + 4 <= len; i++) {
        const size_t at = size_t(data);
        const uint8_t type = t[at], length = t[at + 1];
        data += length;
        while (data < last && (t[size_t(data)] || t[size_t(data) + 1]))
            data++;
        if (data < last) {
            // The string set closes inside the table: decode.
            static const int fields[3][3][2] = {
                {{1, 4}, {2, 5}, {3, 8}}, {{4, 4}, {5, 5}, {6, 6}}, {{7, 4}, {8, 5}, {9, 6}}};
            // Strings read here end at the closing pair, inside the table.
            if (type <= 2)
                for (auto &f : fields[type])
                    save(t, at, f[0], f[1], ident, heap);
        }
        if (type == 127)
            break;
        data += 2;
    }
}

std::optional<Found> legacy_scan(const Bytes &fseg)
{
    std::optional<size_t> dmi, v3;
    for (size_t off = 0; off < fseg.size(); off += 16) {
        const size_t room = fseg.size() - off;
        if (!dmi && anchor(fseg, off, "_DMI_") && sums_to_zero(fseg, off, 15) && le(fseg, off + 6, 2))
            dmi = off;
        if (!v3 && room >= 24 && anchor(fseg, off, "_SM3_")) {
            const uint8_t l = fseg[off + 6];
            if (l >= 24 && l <= room && sums_to_zero(fseg, off, l))
                v3 = off;
        }
    }
    Found f;
    if (v3) {
        f.v3 = true;
        f.major = fseg[*v3 + 7];
        f.minor = fseg[*v3 + 8];
        f.len = uint32_t(le(fseg, *v3 + 12, 4));
        f.base = le(fseg, *v3 + 16, 8);
        f.num = -1;
        return f;
    }
    if (dmi) {
        f.len = uint32_t(le(fseg, *dmi + 6, 2));
        f.base = le(fseg, *dmi + 8, 4);
        f.num = int(le(fseg, *dmi + 12, 2));
        f.revision = fseg[*dmi + 14];
        return f;
    }
    return std::nullopt;
}

std::string presence_line(const Found &f, bool around_smbios2)
{
    char buf[64];
    if (f.v3)
        std::snprintf(buf, sizeof buf, "<2>SMBIOS %d.%d present.\n", f.major, f.minor);
    else if (f.revision)
        std::snprintf(buf, sizeof buf, "<2>DMI %d.%d present.\n", f.revision >> 4, f.revision & 0x0f);
    else if (!around_smbios2)
        std::snprintf(buf, sizeof buf, "<2>DMI present.\n");
    else
        buf[0] = 0;
    return buf;
}

std::vector<std::string> legacy_tables(const Bytes &fseg)
{
    std::vector<std::string> out;
    bool dmi_out = false, v3_out = false;
    for (int call = 0; call < 8; call++) {
        bool given = false;
        for (size_t off = 0; off + 15 <= fseg.size() && !given; off += 16) {
            const size_t room = fseg.size() - off;
            if (!dmi_out && anchor(fseg, off, "_DMI_") && sums_to_zero(fseg, off, 15)) {
                dmi_out = given = true;
                out.push_back("table DMI " + std::to_string(le(fseg, off + 8, 4)) + " " +
                              std::to_string(le(fseg, off + 6, 2)));
                break;
            }
            if (!v3_out && room >= 24 && anchor(fseg, off, "_SM3_")) {
                const uint8_t l = fseg[off + 6];
                if (l >= 24 && l <= room && sums_to_zero(fseg, off, l)) {
                    v3_out = given = true;
                    out.push_back("table SMBIOSv3 " + std::to_string(le(fseg, off + 16, 8)) + " " +
                                  std::to_string(le(fseg, off + 12, 4)));
                }
            }
        }
        if (!given)
            break;
    }
    return out;
}

namespace {

enum Action { Keyboard, Video, Ich10, AcpiOff, AcpiHt };

struct Row {
    const char *ident;
    Action action;
    int slot1;
    const char *text1;
    int slot2;
    const char *text2;
};

// The built-in table, in its order (slot numbers as in the store).
const Row kRows[] = {
    {"Toshiba Satellite 4030cdt", Keyboard, 5, "S4030CDT/4.3", 0, nullptr},
    {"Toshiba Satellite 4030cdt", Video, 5, "S4030CDT/4.3", 0, nullptr},
    {"Intel board & BIOS", Ich10, 7, "Intel Corp", 1, "Intel Corp"},
    {"IBM Thinkpad", AcpiOff, 7, "IBM", 8, "2629H1G"},
    {"FSC Primergy T850", AcpiHt, 4, "FUJITSU SIEMENS", 5, "PRIMERGY T850"},
    {"DELL GX240", AcpiHt, 7, "Dell Computer Corporation", 8, "OptiPlex GX240"},
    {"HP VISUALIZE NT Workstation", AcpiHt, 7, "Hewlett-Packard", 5, "HP VISUALIZE NT Workstation"},
    {"Compaq Workstation W8000", AcpiHt, 4, "Compaq", 5, "Workstation W8000"},
    {"ASUS P4B266", AcpiHt, 7, "ASUSTeK Computer INC.", 8, "P4B266"},
    {"ASUS P2B-DS", AcpiHt, 7, "ASUSTeK Computer INC.", 8, "P2B-DS"},
    {"ASUS CUR-DLS", AcpiHt, 7, "ASUSTeK Computer INC.", 8, "CUR-DLS"},
    {"ABIT i440BX-W83977", AcpiHt, 7, "ABIT <http://www.abit.com.tw>", 8, "i440BX-W83977 (BP6)"},
    {"IBM Bladecenter", AcpiHt, 7, "IBM", 8, "IBM eServer BladeCenter HS20"},
    {"IBM eServer xSeries 360", AcpiHt, 7, "IBM", 8, "eServer xSeries 360"},
    {"IBM eserver xSeries 330", AcpiHt, 7, "IBM", 8, "eserver xSeries 330"},
    {"IBM eserver xSeries 440", AcpiHt, 7, "IBM", 5, "eserver xSeries 440"},
};

bool holds(const Ident &id, int slot, const char *text)
{
    return !text || (id[size_t(slot)] && id[size_t(slot)]->find(text) != std::string::npos);
}

}  // namespace

Effects quirks(const Ident &id, const sim::Config &cfg)
{
    Effects e;
    std::vector<uint8_t> lpc = cfg.lpc_config.value_or(std::vector<uint8_t>(256, 0xFF));
    lpc.resize(256, 0xFF);
    auto conf16 = [&](unsigned reg) { return uint16_t(lpc[reg] | lpc[reg + 1] << 8); };
    std::map<uint16_t, uint32_t> ports = cfg.ports;
    for (const Row &r : kRows) {
        if (!holds(id, r.slot1, r.text1) || !holds(id, r.slot2, r.text2))
            continue;
        switch (r.action) {
        case Keyboard:
            e.log.push_back(kKeyboardWarning);
            break;
        case Video:
            e.video_reset = true;
            break;
        case Ich10: {
            if (conf16(0) != 0x8086)
                break;
            const uint16_t dev = conf16(2);
            if (dev != 0x3a14 && dev != 0x3a16 && dev != 0x3a18 && dev != 0x3a1a)
                break;
            const uint16_t port = uint16_t((conf16(0x40) & 0xff80) + 0x30);
            const uint32_t v = ports.count(port) ? ports[port] : 0xFFFFFFFFu;
            e.io.push_back("in " + std::to_string(port) + " " + std::to_string(v));
            if (v & 0x20008) {
                ports[port] = v & ~0x20008u;
                e.io.push_back("out " + std::to_string(port) + " " + std::to_string(ports[port]));
            }
            break;
        }
        case AcpiOff:
            if (cfg.acpi_force) {
                e.log.push_back("<2>Warning: DMI blacklist says broken, but acpi forced\n");
            } else {
                e.log.push_back(std::string("<2>") + r.ident + " detected: acpi off\n");
                e.acpi_disabled = e.acpi_noirq = true;
                e.acpi_ht = false;
            }
            break;
        case AcpiHt:
            if (cfg.acpi_force) {
                e.log.push_back("<2>Warning: acpi=force overrules DMI blacklist: acpi=ht\n");
            } else {
                e.log.push_back(std::string("<2>") + r.ident + " detected: force use of acpi=ht\n");
                e.acpi_disabled = e.acpi_noirq = e.acpi_ht = true;
            }
            break;
        }
    }
    return e;
}

std::string compare_effects(const sim::Trace &t, size_t from, const Effects &e)
{
    std::string why;
    std::vector<std::string> log(t.log.begin() + long(std::min(from, t.log.size())), t.log.end());
    bool same = log.size() == e.log.size();
    for (size_t i = 0; same && i < log.size(); i++)
        same = e.log[i] == kKeyboardWarning ? log[i].rfind(kKeyboardWarning, 0) == 0 && log[i].back() == '\n'
                                            : log[i] == e.log[i];
    if (!same) {
        why += "quirk lines:";
        for (auto &l : log)
            why += " {" + l + "}";
        why += "\n  expected:";
        for (auto &l : e.log)
            why += " {" + l + "}";
    }
    if (t.acpi_disabled != e.acpi_disabled || t.acpi_ht != e.acpi_ht || t.acpi_noirq != e.acpi_noirq)
        why += " acpi flags " + std::to_string(t.acpi_disabled) + std::to_string(t.acpi_ht) +
               std::to_string(t.acpi_noirq) + ", expected " + std::to_string(e.acpi_disabled) +
               std::to_string(e.acpi_ht) + std::to_string(e.acpi_noirq);
    if (((t.video_flags_copy & 2) != 0) != e.video_reset || t.video_flags_image != 0 ||
        (t.video_flags_copy & ~2u) != 0)
        why += " video flags copy " + std::to_string(t.video_flags_copy) + " image " +
               std::to_string(t.video_flags_image) + ", expected the copy's bit 2 " + (e.video_reset ? "set" : "clear");
    std::vector<std::string> io;
    for (const sim::Event &ev : t.events)
        if (ev.kind == sim::Event::In || ev.kind == sim::Event::Out)
            io.push_back(std::string(ev.kind == sim::Event::In ? "in " : "out ") + std::to_string(ev.a) + " " +
                         std::to_string(ev.b));
    if (io != e.io) {
        why += " port I/O:";
        for (auto &x : io)
            why += " {" + x + "}";
        why += " expected:";
        for (auto &x : e.io)
            why += " {" + x + "}";
    }
    return why;
}

namespace {

// simple_strtoul(…, 10): the whole unsigned value read. The parser judges
// numbers by that value, so one too large for an int never passes as a
// small one and no output is ever negative.
unsigned long number(const char *s, const char **end)
{
    unsigned long v = 0;
    const char *p = s;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + unsigned(*p++ - '0');
    *end = p;
    return v;
}

}  // namespace

Date date(const Ident &ident, int field)
{
    Date d;
    if (field < 0 || field > 9 || !ident[size_t(field)])
        return d;
    d.exists = true;
    const char *s = ident[size_t(field)]->c_str();
    const char *slash = std::strrchr(s, '/');
    if (!slash)
        return d;
    const char *y = slash + 1, *e;
    const unsigned long yv = number(y, &e);
    if (e != y && yv < 100) {
        d.year = int(yv) + 1900;
        if (d.year <= 1995)
            d.year = int(yv) + 2000;
    } else if (e != y && yv >= 100 && yv <= 9999) {
        d.year = int(yv);
    }
    const unsigned long mv = number(s, &e);
    if (e == s || *e != '/' || mv == 0 || mv > 12)
        return d;
    d.month = int(mv);
    const char *ds = e + 1;
    if (ds == y)
        return d;
    const unsigned long dv = number(ds, &e);
    if (e != ds && *e == '/' && dv <= 31)
        d.day = int(dv);
    return d;
}

std::string show(const Date &d)
{
    return std::to_string(d.exists) + " " + std::to_string(d.year) + " " + std::to_string(d.month) + " " +
           std::to_string(d.day);
}

void check_boot(const std::string &what, const sim::Trace &t, const std::vector<std::string> &log,
                const Ident &ident, bool walked, const sim::Config &cfg, const std::vector<std::string> &tables)
{
    if (t.log.size() < log.size())
        fail(what + ": " + std::to_string(t.log.size()) + " log lines, expected at least " + std::to_string(log.size()));
    for (size_t i = 0; i < log.size(); i++)
        if (t.log[i] != log[i])
            fail(what + ": log line " + std::to_string(i) + " is \"" + t.log[i] + "\", expected \"" + log[i] + "\"");
    const Ident got = released(t);
    if (got != ident)
        fail(what + ": identity" + fuzz::show(got) + "\n  expected" + fuzz::show(ident));
    const std::string quirks_differ = compare_effects(t, log.size(), walked ? quirks(ident, cfg) : Effects{});
    if (!quirks_differ.empty())
        fail(what + ": built-in table: " + quirks_differ);
    std::vector<std::string> notes = {"date " + show(date(ident, 3))};
    notes.insert(notes.end(), tables.begin(), tables.end());
    // The host's answers in the model's own words.
    const sim::DateReading &d = t.answers.bios_date;
    std::vector<std::string> answered = {"date " + std::to_string(d.exists) + " " + std::to_string(d.year) + " " +
                                         std::to_string(d.month) + " " + std::to_string(d.day)};
    for (const sim::TableHandout &h : t.answers.tables)
        answered.push_back("table " + h.kind + " " + std::to_string(h.base) + " " + std::to_string(h.len));
    if (answered != notes) {
        std::string g, w;
        for (auto &n : answered)
            g += " {" + n + "}";
        for (auto &n : notes)
            w += " {" + n + "}";
        fail(what + ": date and tables" + g + "\n  expected" + w);
    }
}

}  // namespace fuzz::model
