// The oracle of the fuzz targets: the one model, plus the quirk table's effects.
#include "model.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "fw/le.h"

extern "C" {
#include "dmi.h"
}

namespace fuzz::model {

// Predicts what a boot must do and compares that with the recorded trace. check_boot() takes the
// mappings, scan log, identity, date and tables from the rules model, while quirks() derives the
// built-in table's effects from the identity and the configured hardware. compare_effects() sets
// those effects against the log lines after the scan, the flags and the port traffic. check_boot()
// ends the process at the first stage that differs, starting with the mappings, so that a report
// names the earliest divergence.
Ident ident_of(const rules::Ident &id) { return Ident(id.begin(), id.end()); }

namespace {

// What quirks() predicts for a matching row. The two Acpi actions give way to acpi_force and
// differ in whether acpi_ht ends up set.
enum Action { Keyboard, Video, Ich10, AcpiOff, AcpiHt };

// A row applies when both of its criteria hold. A null text marks an unused criterion, whose slot
// is then ignored.
struct Row {
    const char *ident;
    Action action;
    int slot1;  // dmi_field
    const char *text1;
    int slot2;
    const char *text2;
};

// The built-in table, in its order: an oracle of its own, written from the
// table's description, not read from the module.
const Row kRows[] = {
    {"Toshiba Satellite 4030cdt", Keyboard, DMI_PRODUCT_NAME, "S4030CDT/4.3", DMI_NONE, nullptr},
    {"Toshiba Satellite 4030cdt", Video, DMI_PRODUCT_NAME, "S4030CDT/4.3", DMI_NONE, nullptr},
    {"Intel board & BIOS", Ich10, DMI_BOARD_VENDOR, "Intel Corp", DMI_BIOS_VENDOR, "Intel Corp"},
    {"IBM Thinkpad", AcpiOff, DMI_BOARD_VENDOR, "IBM", DMI_BOARD_NAME, "2629H1G"},
    {"FSC Primergy T850", AcpiHt, DMI_SYS_VENDOR, "FUJITSU SIEMENS", DMI_PRODUCT_NAME, "PRIMERGY T850"},
    {"DELL GX240", AcpiHt, DMI_BOARD_VENDOR, "Dell Computer Corporation", DMI_BOARD_NAME, "OptiPlex GX240"},
    {"HP VISUALIZE NT Workstation", AcpiHt, DMI_BOARD_VENDOR, "Hewlett-Packard", DMI_PRODUCT_NAME,
     "HP VISUALIZE NT Workstation"},
    {"Compaq Workstation W8000", AcpiHt, DMI_SYS_VENDOR, "Compaq", DMI_PRODUCT_NAME, "Workstation W8000"},
    {"ASUS P4B266", AcpiHt, DMI_BOARD_VENDOR, "ASUSTeK Computer INC.", DMI_BOARD_NAME, "P4B266"},
    {"ASUS P2B-DS", AcpiHt, DMI_BOARD_VENDOR, "ASUSTeK Computer INC.", DMI_BOARD_NAME, "P2B-DS"},
    {"ASUS CUR-DLS", AcpiHt, DMI_BOARD_VENDOR, "ASUSTeK Computer INC.", DMI_BOARD_NAME, "CUR-DLS"},
    {"ABIT i440BX-W83977", AcpiHt, DMI_BOARD_VENDOR, "ABIT <http://www.abit.com.tw>", DMI_BOARD_NAME,
     "i440BX-W83977 (BP6)"},
    {"IBM Bladecenter", AcpiHt, DMI_BOARD_VENDOR, "IBM", DMI_BOARD_NAME, "IBM eServer BladeCenter HS20"},
    {"IBM eServer xSeries 360", AcpiHt, DMI_BOARD_VENDOR, "IBM", DMI_BOARD_NAME, "eServer xSeries 360"},
    {"IBM eserver xSeries 330", AcpiHt, DMI_BOARD_VENDOR, "IBM", DMI_BOARD_NAME, "eserver xSeries 330"},
    {"IBM eserver xSeries 440", AcpiHt, DMI_BOARD_VENDOR, "IBM", DMI_PRODUCT_NAME, "eserver xSeries 440"},
};

// Matching is by case-sensitive substring: "IBM" holds for a slot reading "IBM Corp", but "eServer
// xSeries 360" does not hold for "eserver xSeries 360". A null text succeeds before the slot is
// looked at, and an empty slot fails any other text.
bool holds(const Ident &id, int slot, const char *text)
{
    return !text || (id[size_t(slot)] && id[size_t(slot)]->find(text) != std::string::npos);
}

}  // namespace

// Goes through the whole table without stopping at a match, because one identity can satisfy
// several rows: a product name containing "S4030CDT/4.3" gives both the keyboard warning and the
// video reset. Effects build up in table order, which is also the order expected of the log.
Effects quirks(const Ident &id, const sim::Config &cfg)
{
    Effects e;
    // Without a configured device all registers read as ones, so the vendor is 0xFFFF and the
    // Intel test fails. Padding to 256 bytes keeps the read of register 0x40 in bounds when the
    // configuration is shorter.
    std::vector<uint8_t> lpc = cfg.lpc_config.value_or(std::vector<uint8_t>(256, 0xFF));
    lpc.resize(256, 0xFF);
    auto conf16 = [&](unsigned reg) { return fw::le::get16(&lpc[reg]); };
    // A copy, so that the predicted port write leaves the caller's configuration alone.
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
            // The low seven bits of the register are dropped before the offset is added: 0x0481
            // becomes 0x0480, which gives port 0x04B0.
            const uint16_t port = uint16_t((conf16(0x40) & 0xff80) + 0x30);
            // A port with no configured value reads as all ones, so both tested bits are set and a
            // write of 0xFFFDFFF7 is expected.
            const uint32_t v = ports.count(port) ? ports[port] : 0xFFFFFFFFu;
            e.io.push_back("in " + std::to_string(port) + " " + std::to_string(v));
            // The read is listed in either case, but a write is expected only if bit 3 or bit 17
            // is set. A value of 0x2000B is written back as 0x3; a value of 0x3 causes no write.
            if (v & 0x20008) {
                ports[port] = v & ~0x20008u;
                e.io.push_back("out " + std::to_string(port) + " " + std::to_string(ports[port]));
            }
            break;
        }
        case AcpiOff:
            // With acpi_force the row still logs a warning, but the flags keep their values.
            if (cfg.acpi_force) {
                e.log.push_back("<2>Warning: DMI blacklist says broken, but acpi forced\n");
            } else {
                e.log.push_back(std::string("<2>") + r.ident + " detected: acpi off\n");
                // The flags are assigned outright, so if a later AcpiHt row matches as well, it
                // sets acpi_ht again.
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

// Gathers every kind of difference into one text instead of stopping at the first; an empty result
// means agreement. from is the number of leading log lines that belong to the scan and are left
// out here.
std::string compare_effects(const sim::Trace &t, size_t from, const Effects &e)
{
    std::string why;
    // Clamping from keeps the range valid when the log is shorter than expected; the remainder is
    // then empty.
    std::vector<std::string> log(t.log.begin() + long(std::min(from, t.log.size())), t.log.end());
    bool same = log.size() == e.log.size();
    // The keyboard warning is compared only by its beginning and its final newline; every other
    // line must be equal in full. The size test before the loop is what makes indexing both lists
    // by i valid.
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
    // The bit of value 2 is the only one a quirk may set, and only in the copy. A copy of 2 with
    // an image of 0 agrees with a video reset, while a copy of 3 is a difference whether or not a
    // reset was expected.
    if (((t.video_flags_copy & 2) != 0) != e.video_reset || t.video_flags_image != 0 ||
        (t.video_flags_copy & ~2u) != 0)
        why += " video flags copy " + std::to_string(t.video_flags_copy) + " image " +
               std::to_string(t.video_flags_image) + ", expected the copy's bit 2 " + (e.video_reset ? "set" : "clear");
    // Port events are written in the same form as in quirks(), so direction, port, value and order
    // are all compared at once, and an extra access shows up too.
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

std::string show(const sim::DateReading &d)
{
    return std::to_string(d.exists) + " " + std::to_string(d.year) + " " + std::to_string(d.month) + " " +
           std::to_string(d.day);
}

namespace {

std::string show_maps(const std::vector<rules::MapRequest> &maps)
{
    std::string s;
    for (const rules::MapRequest &m : maps)
        s += " " + hex(m.phys) + "+" + std::to_string(m.size) + (m.granted ? "" : "(refused)");
    return s.empty() ? " none" : s;
}

}  // namespace

void check_boot(const std::string &what, const sim::Trace &t, const sim::Config &cfg)
{
    const rules::Scan scan = rules::predict_scan(cfg);
    std::vector<rules::MapRequest> maps;
    for (const sim::Event &e : t.maps())
        maps.push_back({e.a, e.b, !e.failed});
    // The host's answer is part of each entry, so a mapping granted where a refusal was predicted
    // differs even with equal address and size.
    if (maps != scan.ep.maps)
        fail(what + ": mappings" + show_maps(maps) + "\n  expected" + show_maps(scan.ep.maps));

    const std::vector<std::string> &log = scan.log;
    // Extra lines are no error at this point, since the built-in table's lines follow the scan's.
    // Too few must be caught before the loop below indexes the log.
    if (t.log.size() < log.size())
        fail(what + ": " + std::to_string(t.log.size()) + " log lines, expected at least " + std::to_string(log.size()));
    for (size_t i = 0; i < log.size(); i++)
        if (t.log[i] != log[i])
            fail(what + ": log line " + std::to_string(i) + " is \"" + t.log[i] + "\", expected \"" + log[i] + "\"");
    const Ident ident = ident_of(scan.ident());
    const Ident got = released(t);
    if (got != ident)
        fail(what + ": identity" + fuzz::show(got) + "\n  expected" + fuzz::show(ident));
    // If the table was never mapped there is no identity for the quirks to act on, so default
    // Effects are expected and a log line after the scan's counts as a difference. Skipping the
    // scan's lines relies on the loop above having matched them.
    const std::string quirks_differ =
        compare_effects(t, log.size(), scan.table_mapped ? quirks(ident, cfg) : Effects{});
    if (!quirks_differ.empty())
        fail(what + ": built-in table: " + quirks_differ);
    const sim::DateReading want_date = rules::get_date(scan.ident(), DMI_BIOS_DATE);
    const std::vector<sim::TableHandout> want_tables = rules::tables_handed_out(cfg);
    // Date and tables share one report, with both sides printed in the same form so that they can
    // be compared entry by entry.
    if (t.answers.bios_date != want_date || t.answers.tables != want_tables) {
        std::vector<std::string> answered = {"date " + show(t.answers.bios_date)}, notes = {"date " + show(want_date)};
        for (const sim::TableHandout &h : t.answers.tables)
            answered.push_back("table " + h.kind + " " + std::to_string(h.base) + " " + std::to_string(h.len));
        for (const sim::TableHandout &h : want_tables)
            notes.push_back("table " + h.kind + " " + std::to_string(h.base) + " " + std::to_string(h.len));
        std::string g, w;
        for (auto &n : answered)
            g += " {" + n + "}";
        for (auto &n : notes)
            w += " {" + n + "}";
        fail(what + ": date and tables" + g + "\n  expected" + w);
    }
}

}  // namespace fuzz::model
