// Rebuilding a structure table from dmidecode's text output (text_report.h).
#include "input/text_report.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "fw/firmware.h"
#include "input/error.h"
#include "inventory/text_fields.h"

namespace dmiscan {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kNoAddressTable = 0x20;  // where --from-dump reports (no "Table at") put it

struct Line {
    int depth;               // leading tabs
    std::string_view text;   // after them
};

struct Section {
    uint8_t type = 0;
    uint16_t handle = 0;
    unsigned length = 0;
    std::vector<Line> lines;  // the lines after the "Handle" line
};

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Unsigned number in base 10 or 16 at the front of s; advances s.
std::optional<uint64_t> number(std::string_view &s, int base)
{
    size_t i = 0;
    uint64_t v = 0;
    for (; i < s.size(); i++) {
        const char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                                  : -1;
        if (d < 0)
            break;
        if (v > (UINT64_MAX - unsigned(d)) / unsigned(base))
            return std::nullopt;
        v = v * unsigned(base) + unsigned(d);
    }
    if (i == 0)
        return std::nullopt;
    s.remove_prefix(i);
    return v;
}

bool eat(std::string_view &s, std::string_view p)
{
    if (!starts(s, p))
        return false;
    s.remove_prefix(p.size());
    return true;
}

// "Handle 0x0002, DMI type 2, 15 bytes"
std::optional<Section> handle_line(std::string_view s)
{
    Section sec;
    if (!eat(s, "Handle 0x"))
        return std::nullopt;
    const auto h = number(s, 16);
    if (!h || *h > 0xffff || !eat(s, ", DMI type "))
        return std::nullopt;
    const auto t = number(s, 10);
    if (!t || *t > 255 || !eat(s, ", "))
        return std::nullopt;
    const auto l = number(s, 10);
    if (!l || *l > 255 || !eat(s, " bytes"))
        return std::nullopt;
    sec.handle = uint16_t(*h);
    sec.type = uint8_t(*t);
    sec.length = unsigned(*l);
    return sec;
}

// A row of "Header and Data" or of -u strings: up to 16 two-digit hex bytes.
std::optional<Bytes> hex_row(std::string_view s)
{
    Bytes out;
    while (!s.empty()) {
        if (s.size() < 2)
            return std::nullopt;
        std::string_view two = s.substr(0, 2);
        const auto v = number(two, 16);
        if (!v || !two.empty())
            return std::nullopt;
        out.push_back(uint8_t(*v));
        s.remove_prefix(2);
        if (!s.empty() && !eat(s, " "))
            return std::nullopt;
    }
    if (out.empty() || out.size() > 16)
        return std::nullopt;
    return out;
}

// dmidecode's filter for printed strings.
std::string printed(const Bytes &raw)
{
    std::string s(raw.begin(), raw.end());
    for (char &c : s)
        if (uint8_t(c) < 32 || uint8_t(c) == 127)
            c = '.';
    return s;
}

// The strings of a "Strings:" list. dmidecode -u prints each as hex rows (its
// NUL last) and then as text; other reports print the text alone. The hex
// is taken only when every string's rows and text agree.
std::vector<std::string> string_list(const std::vector<std::string_view> &rows, bool *exact)
{
    std::vector<std::string> hexed;
    size_t i = 0;
    bool ok = !rows.empty();
    while (ok && i < rows.size()) {
        Bytes raw;
        for (;;) {
            if (i >= rows.size()) {
                ok = false;
                break;
            }
            const auto r = hex_row(rows[i]);
            if (!r) {
                ok = false;
                break;
            }
            i++;
            raw.insert(raw.end(), r->begin(), r->end());
            if (raw.back() == 0)
                break;
        }
        if (!ok)
            break;
        raw.pop_back();
        const bool inner_nul = std::find(raw.begin(), raw.end(), 0) != raw.end();
        if (inner_nul || i >= rows.size() || rows[i] != printed(raw)) {
            ok = false;
            break;
        }
        i++;
        hexed.emplace_back(raw.begin(), raw.end());
    }
    *exact = ok;
    if (ok)
        return hexed;
    std::vector<std::string> plain;
    for (std::string_view r : rows)
        plain.emplace_back(r);
    return plain;
}

// One structure's bytes; *exact when the text gave all of them.
Bytes rebuild(const Section &sec, const inventory::Version &version, bool *exact)
{
    Bytes data;
    bool in_data = false, in_strings = false;
    std::vector<std::string_view> string_rows;
    std::vector<std::pair<std::string_view, std::string_view>> fields;  // label, value at depth 1
    for (const Line &l : sec.lines) {
        if (l.depth >= 2 && in_data) {
            if (const auto r = hex_row(l.text)) {
                data.insert(data.end(), r->begin(), r->end());
                continue;
            }
        }
        if (l.depth >= 2 && in_strings) {
            string_rows.push_back(l.text);
            continue;
        }
        in_data = in_strings = false;
        if (l.depth != 1)
            continue;
        if (l.text == "Header and Data:") {
            in_data = true;
            continue;
        }
        if (l.text == "Strings:") {
            in_strings = true;
            continue;
        }
        const size_t colon = l.text.find(": ");
        if (colon != std::string_view::npos)
            fields.emplace_back(l.text.substr(0, colon), l.text.substr(colon + 2));
    }

    bool strings_exact = false;
    std::vector<std::string> strings = string_list(string_rows, &strings_exact);
    // A header and data that contradict the Handle line (or a row short) are not this structure's.
    const bool data_ok = data.size() >= 4 && data.size() == sec.length && data[0] == sec.type &&
                         data[1] == sec.length && (data[2] | data[3] << 8) == sec.handle;
    *exact = data_ok && (string_rows.empty() || strings_exact);
    if (!data_ok) {
        data.assign(std::max(sec.length, 4u), 0);
        data[0] = sec.type;
        data[1] = uint8_t(sec.length);
        data[2] = uint8_t(sec.handle);
        data[3] = uint8_t(sec.handle >> 8);
        // The fields a plain report prints (no hex): the bytes and strings behind them.
        if (string_rows.empty())
            inventory::rebuild_fields(data, strings, fields, version);
    }
    Bytes out = data;
    for (const std::string &s : strings) {
        if (s.empty())
            continue;  // an empty string would end the set
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    if (strings.empty())
        out.push_back(0);
    out.push_back(0);
    return out;
}

// "SMBIOS 3.3.0 present." / "SMBIOS 2.8 present." / "Legacy DMI 2.0 present."
bool presence(std::string_view s, bool *legacy, unsigned *major, unsigned *minor)
{
    *legacy = eat(s, "Legacy DMI ");
    if (!*legacy && !eat(s, "SMBIOS "))
        return false;
    const auto a = number(s, 10);
    if (!a || !eat(s, "."))
        return false;
    const auto b = number(s, 10);
    if (!b)
        return false;
    if (eat(s, ".") && !number(s, 10))
        return false;
    if (s != " present.")
        return false;
    *major = unsigned(std::min<uint64_t>(*a, 255));
    *minor = unsigned(std::min<uint64_t>(*b, 255));
    return true;
}

}  // namespace

bool is_text_report(const uint8_t *b, size_t n)
{
    std::string_view s(reinterpret_cast<const char *>(b), n);
    eat(s, "\xEF\xBB\xBF");
    // "# dmidecode 3.3": the version keeps a note about dmidecode from passing for a report.
    return eat(s, "# dmidecode ") && !s.empty() && s[0] >= '0' && s[0] <= '9';
}

RebuiltMachine rebuild_from_text(const std::string &name, const std::vector<uint8_t> &bytes)
{
    if (!is_text_report(bytes.data(), bytes.size()))
        throw InputError(name + ": not dmidecode's text output (it begins with \"# dmidecode\")");
    std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    eat(text, "\xEF\xBB\xBF");
    if (text.find('\0') != std::string_view::npos)
        throw InputError(name + ": a NUL byte in dmidecode's text output; not a text file");

    bool seen_presence = false, legacy = false, counted = false;
    unsigned major = 0, minor = 0;
    std::optional<uint64_t> address;
    std::vector<Section> sections;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);  // a report saved with CRLF line ends
        if (auto sec = handle_line(line)) {
            sections.push_back(std::move(*sec));
            continue;
        }
        if (!sections.empty()) {
            int depth = 0;
            while (!line.empty() && line.front() == '\t') {
                line.remove_prefix(1);
                depth++;
            }
            sections.back().lines.push_back({depth, line});
            continue;
        }
        std::string_view s = line;
        if (!seen_presence && presence(line, &legacy, &major, &minor)) {
            seen_presence = true;
        } else if (eat(s, "Table at 0x")) {
            address = number(s, 16);
        } else if (const auto n = number(s, 10); n && eat(s, " structures occupying ")) {
            counted = true;
        }
    }
    if (sections.empty())
        throw InputError(name + ": dmidecode's text output listing no structure (no \"Handle 0x...\" line)");

    const bool two = seen_presence && (legacy || counted);
    inventory::Version version;  // as the entry point below gives it
    version.major = uint8_t(major);
    version.minor = uint8_t(minor);
    version.three = !two;
    RebuiltMachine r;
    r.exact = true;
    r.structures = sections.size();
    size_t largest = 0;
    for (const Section &sec : sections) {
        bool exact = false;
        const Bytes b = rebuild(sec, version, &exact);
        r.exact = r.exact && exact;
        largest = std::max(largest, b.size());
        r.table.insert(r.table.end(), b.begin(), b.end());
    }
    r.table_address = address.value_or(kNoAddressTable);
    if (r.table_address > UINT64_MAX - r.table.size())
        throw InputError(name + ": its table address runs past the end of the physical address space");

    if (two) {
        if (r.table.size() > 0xffff || sections.size() > 0xffff || r.table_address > 0xffffffff)
            throw InputError(name + ": the rebuilt table (" + std::to_string(r.table.size()) + " bytes, " +
                             std::to_string(sections.size()) + " structures) does not fit an SMBIOS 2 entry point");
        fw::DmiEp dmi;
        dmi.size = uint16_t(r.table.size());
        dmi.address = uint32_t(r.table_address);
        dmi.num_structures = uint16_t(sections.size());
        dmi.revision = major < 16 && minor < 16 ? uint8_t(major << 4 | minor) : 0;
        if (legacy) {
            r.entry_point = dmi.bytes();
        } else {
            fw::SmbiosEp ep;
            ep.major = uint8_t(major);
            ep.minor = uint8_t(minor);
            ep.max_size = uint16_t(std::min<size_t>(largest, 0xffff));
            ep.dmi = dmi;
            r.entry_point = ep.bytes();
        }
    } else {
        if (r.table.size() > 0xffffffff)
            throw InputError(name + ": the rebuilt table is too large for an entry point");
        fw::Smbios3Ep ep;
        if (seen_presence) {
            ep.major = uint8_t(major);
            ep.minor = uint8_t(minor);
        }
        ep.max_size = uint32_t(r.table.size());
        ep.address = r.table_address;
        r.entry_point = ep.bytes();
    }
    return r;
}

}  // namespace dmiscan
