// The built-in quirk table's rows and effects, as the tests expect them.
#include "quirks.h"

#include <map>

#include "fw/le.h"
#include "fw/text.h"

namespace oracle {

// Models what the quirk table should do to a simulated machine, so that a recorded boot can be
// checked against it. The rows are plain data, and effects() walks them in order, applying each
// row whose criteria hold to a fresh Effects. compare() then sets that prediction against a trace
// and describes every difference. Row order matters, because log lines and port accesses are
// compared in sequence and a later ACPI row overwrites flags set by an earlier one.
const std::vector<Row> kRows = {
    {"Toshiba Satellite 4030cdt", Action::Keyboard, {{DMI_PRODUCT_NAME, "S4030CDT/4.3"}}},
    {"Toshiba Satellite 4030cdt", Action::Video, {{DMI_PRODUCT_NAME, "S4030CDT/4.3"}}},
    {"Intel board & BIOS", Action::Ich10, {{DMI_BOARD_VENDOR, "Intel Corp"}, {DMI_BIOS_VENDOR, "Intel Corp"}}},
    {"IBM Thinkpad", Action::AcpiOff, {{DMI_BOARD_VENDOR, "IBM"}, {DMI_BOARD_NAME, "2629H1G"}}},
    {"FSC Primergy T850", Action::AcpiHt, {{DMI_SYS_VENDOR, "FUJITSU SIEMENS"}, {DMI_PRODUCT_NAME, "PRIMERGY T850"}}},
    {"DELL GX240", Action::AcpiHt, {{DMI_BOARD_VENDOR, "Dell Computer Corporation"}, {DMI_BOARD_NAME, "OptiPlex GX240"}}},
    {"HP VISUALIZE NT Workstation", Action::AcpiHt,
     {{DMI_BOARD_VENDOR, "Hewlett-Packard"}, {DMI_PRODUCT_NAME, "HP VISUALIZE NT Workstation"}}},
    {"Compaq Workstation W8000", Action::AcpiHt, {{DMI_SYS_VENDOR, "Compaq"}, {DMI_PRODUCT_NAME, "Workstation W8000"}}},
    {"ASUS P4B266", Action::AcpiHt, {{DMI_BOARD_VENDOR, "ASUSTeK Computer INC."}, {DMI_BOARD_NAME, "P4B266"}}},
    {"ASUS P2B-DS", Action::AcpiHt, {{DMI_BOARD_VENDOR, "ASUSTeK Computer INC."}, {DMI_BOARD_NAME, "P2B-DS"}}},
    {"ASUS CUR-DLS", Action::AcpiHt, {{DMI_BOARD_VENDOR, "ASUSTeK Computer INC."}, {DMI_BOARD_NAME, "CUR-DLS"}}},
    {"ABIT i440BX-W83977", Action::AcpiHt,
     {{DMI_BOARD_VENDOR, "ABIT <http://www.abit.com.tw>"}, {DMI_BOARD_NAME, "i440BX-W83977 (BP6)"}}},
    {"IBM Bladecenter", Action::AcpiHt, {{DMI_BOARD_VENDOR, "IBM"}, {DMI_BOARD_NAME, "IBM eServer BladeCenter HS20"}}},
    {"IBM eServer xSeries 360", Action::AcpiHt, {{DMI_BOARD_VENDOR, "IBM"}, {DMI_BOARD_NAME, "eServer xSeries 360"}}},
    {"IBM eserver xSeries 330", Action::AcpiHt, {{DMI_BOARD_VENDOR, "IBM"}, {DMI_BOARD_NAME, "eserver xSeries 330"}}},
    {"IBM eserver xSeries 440", Action::AcpiHt, {{DMI_BOARD_VENDOR, "IBM"}, {DMI_PRODUCT_NAME, "eserver xSeries 440"}}},
};

const char *callback_name(Action a)
{
    // With no default case, a compiler that warns about unhandled enumerators can point out an
    // action added without a name here.
    switch (a) {
    case Action::Keyboard: return "broken_toshiba_keyboard";
    case Action::Video: return "reset_videomode_after_s3";
    case Action::Ich10: return "ich10_bios_quirk";
    case Action::AcpiOff: return "dmi_disable_acpi";
    case Action::AcpiHt: return "force_acpi_ht";
    }
    return "";
}

namespace {

bool holds(const sim::Identity &id, const Row &r)
{
    // Matching is a case-sensitive substring search, so a vendor of "IBM Corp" satisfies "IBM". A
    // slot with no string fails its criterion.
    for (const Criterion &c : r.criteria)
        if (!id[c.slot] || id[c.slot]->find(c.text) == std::string::npos)
            return false;
    return true;
}

// The ICH10 devices whose SMI control bits the workaround clears.
bool ich10(uint16_t device) { return device == 0x3a14 || device == 0x3a16 || device == 0x3a18 || device == 0x3a1a; }

}  // namespace

Effects effects(const sim::Identity &id, const sim::Config &cfg)
{
    Effects e;
    e.video_flags_copy = e.video_flags_image = cfg.video_flags;
    std::vector<uint8_t> lpc = cfg.lpc_config.value_or(std::vector<uint8_t>(256, 0xFF));
    // Padding with 0xFF makes registers beyond a short configuration read as all ones and keeps
    // every conf16 access within bounds.
    lpc.resize(256, 0xFF);
    auto conf16 = [&](unsigned reg) { return fw::le::get16(&lpc[reg]); };
    // Works on a copy, so cfg stays untouched while a later row would still see a value written by
    // an earlier one.
    std::map<uint16_t, uint32_t> ports = cfg.ports;
    // There is no stop at the first match: "S4030CDT/4.3" triggers both the keyboard and the video
    // row.
    for (const Row &r : kRows) {
        if (!holds(id, r))
            continue;
        switch (r.action) {
        case Action::Keyboard:
            e.log.push_back(kKeyboardWarning);
            break;
        case Action::Video:
            // Only the copy gains the bit, so the image must keep the configured value. Flags of 1
            // give copy 3, image 1.
            e.video_flags_copy |= 2;
            break;
        case Action::Ich10: {
            // Any other vendor or device leaves this row without expected port I/O.
            if (conf16(0) != 0x8086 || !ich10(conf16(2)))
                break;
            // The mask drops the low seven bits of the register: 0x0401 gives 0x0400, hence port
            // 0x0430.
            const uint16_t port = uint16_t((conf16(0x40) & 0xff80) + 0x30);
            const uint32_t v = ports.count(port) ? ports[port] : 0xFFFFFFFFu;
            e.io.push_back({false, port, v});
            // A write is expected only if one of the two bits is set. An unconfigured port reads
            // 0xFFFFFFFF, so 0xFFFDFFF7 is written back.
            if (v & 0x20008) {
                ports[port] = v & ~0x20008u;
                e.io.push_back({true, port, ports[port]});
            }
            break;
        }
        case Action::AcpiOff:
            // When ACPI is forced, the row adds only its warning and the flags stay as they were.
            if (cfg.acpi_force) {
                e.log.push_back("<2>Warning: DMI blacklist says broken, but acpi forced\n");
            } else {
                e.log.push_back(std::string("<2>") + r.ident + " detected: acpi off\n");
                e.acpi_disabled = e.acpi_noirq = true;
                // Cleared explicitly, since the flags carry over from row to row.
                e.acpi_ht = false;
            }
            break;
        case Action::AcpiHt:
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

namespace {

std::string show(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += " {" + l + "}";
    return s;
}

std::string show(const std::vector<sim::PortAccess> &io)
{
    std::string s;
    for (const sim::PortAccess &p : io)
        s += std::string(p.out ? " out " : " in ") + fw::hex(p.port) + " " + fw::hex(p.value);
    return s.empty() ? " none" : s;
}

}  // namespace

std::string compare(const sim::Trace &t, size_t from, const Effects &e)
{
    std::string why;
    // Clamping `from` yields an empty slice when it lies past the end of the log. It limits the
    // log alone; flags and port I/O are judged over the whole trace.
    const std::vector<std::string> log(t.log.begin() + long(std::min(from, t.log.size())), t.log.end());
    bool same = log.size() == e.log.size();
    // The keyboard line needs only the expected prefix and a final newline; other lines must match
    // exactly. back() is reached only after the prefix matched, so the string is not empty.
    for (size_t i = 0; same && i < log.size(); i++)
        same = e.log[i] == kKeyboardWarning ? log[i].rfind(kKeyboardWarning, 0) == 0 && log[i].back() == '\n'
                                            : log[i] == e.log[i];
    if (!same)
        why += "quirk lines:" + show(log) + "\n  expected:" + show(e.log);
    // Flags print as digits in the order named: a forced acpi=ht reads 111, acpi off 101.
    if (t.acpi_disabled != e.acpi_disabled || t.acpi_ht != e.acpi_ht || t.acpi_noirq != e.acpi_noirq)
        why += " acpi flags (disabled, ht, noirq) " + std::to_string(t.acpi_disabled) + std::to_string(t.acpi_ht) +
               std::to_string(t.acpi_noirq) + ", expected " + std::to_string(e.acpi_disabled) +
               std::to_string(e.acpi_ht) + std::to_string(e.acpi_noirq);
    if (t.video_flags_copy != e.video_flags_copy || t.video_flags_image != e.video_flags_image)
        why += " video flags copy " + fw::hex(t.video_flags_copy) + " image " + fw::hex(t.video_flags_image) +
               ", expected " + fw::hex(e.video_flags_copy) + " and " + fw::hex(e.video_flags_image);
    const std::vector<sim::PortAccess> io = sim::port_accesses(t);
    if (io != e.io)
        why += " port I/O:" + show(io) + " expected:" + show(e.io);
    return why;
}

}  // namespace oracle
