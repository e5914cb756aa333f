// JSON and text renderings of a boot's result.
#include "report.h"

#include "json_writer.h"

#include <array>
#include <cstdio>
#include <utility>

#include "inventory/fields.h"
#include "slots.h"

namespace dmiscan {

namespace {

// Renders one boot's Result as a JSON record or as text for a reader. The JSON side streams
// members through a JsonWriter: begin_record opens the object, write_machine_keys and
// write_inventory add members to it, and append_json_line or error_json_line closes it, so the
// helpers in between depend on an object being open. The text side, write_text, prints fixed
// sections in order and calls write_trace for the event list when asked. Strings from the machine
// pass through the writer, escape or quote on their way out. Nothing here changes the Result.
std::string chomp(const std::string &line)
{
    return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

}  // namespace

// Each byte is taken as the code point of the same number, so any input gives valid UTF-8. Byte
// 0xE9 becomes 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += char(b);
        } else {
            out += char(0xC0 | b >> 6);
            out += char(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// All or nothing: a single invalid sequence makes the whole string go through the Latin-1 reading,
// including parts that were valid UTF-8.
std::string user_text(const std::string &s) { return is_utf8(s) ? s : latin1_to_utf8(s); }

// Leaves the object open; the caller adds its members and must call end_object.
void begin_record(JsonWriter &w, const char *kind)
{
    w.begin_object();
    w.member("schema"_key, kSchemaVersion);
    w.member("record"_key, kind);
}

// The newline that ends a record is added here, as json_line and error_json_line return none.
std::string record_text(std::string_view line, bool pretty)
{
    std::string out = pretty ? pretty_json(line) : std::string(line);
    out += '\n';
    return out;
}

// Writes no braces, so a caller can put further members in the same object; write_match is the
// form with braces.
void write_match_members(JsonWriter &w, const MatchRef &m)
{
    w.key("table"_key);
    w.bytes(m.table);
    w.member("row"_key, m.row);
    w.key("ident"_key);
    w.text(m.ident);
}

void write_match(JsonWriter &w, const MatchRef &m)
{
    w.begin_object();
    write_match_members(w, m);
    w.end_object();
}

// The slots' JSON keys, made when dmiscan is built.
template <size_t... I>
constexpr std::array<JsonWriter::Key, sizeof...(I)> slot_keys(std::index_sequence<I...>)
{
    // The pack expands in the order of kSlotNames, so index i means the same slot in both arrays.
    return {JsonWriter::Key(sim::kSlotNames[I].key)...};
}
constexpr auto kSlotKeys = slot_keys(std::make_index_sequence<sim::kSlots>());

// The one definition of the machine record's keys.
void write_machine_keys(JsonWriter &w, const Result &r, unsigned keys)
{
    // `keys` is a bit mask choosing the members. Their order is that of the tests below, whatever
    // the mask, and the object must already be open.
    if (keys & kSource) {
        w.key("source"_key);
        w.bytes(r.source);
    }
    if (keys & kBoot) {
        w.member("boot"_key, r.efi ? "efi" : "legacy");
    }
    if (keys & kLog) {
        w.key("log"_key);
        w.begin_array();
        // Cuts one trailing newline on a view, without copying the line: "ab\n" has size 3 and
        // gives substr(0, 2). For an empty line back() is not called and nothing is subtracted.
        for (const std::string &l : r.log)
            w.bytes(std::string_view(l).substr(0, l.size() - (!l.empty() && l.back() == '\n')));
        w.end_array();
    }
    if (keys & kPresent) {
        w.member("present"_key, r.present);
    }
    if (keys & kIdent) {
        w.key("ident"_key);
        w.begin_object();
        for (size_t i = 0; i < kSlotKeys.size(); ++i) {
            const SlotName &n = sim::kSlotNames[i];
            w.key(kSlotKeys[i]);
            // ident is indexed by the slot's enumerator, not by i, because the enumerators start
            // after DMI_NONE. An unfilled slot becomes null, which keeps it apart from a slot
            // holding an empty string.
            if (const auto &v = r.ident[n.slot])
                w.bytes(*v);
            else
                w.null();
        }
        w.end_object();
    }
    // The year, month and day are written even when `exists` is false, so a reader of the JSON has
    // to look at `exists` first.
    if (keys & kBiosDate) {
        w.key("bios_date"_key);
        w.begin_object();
        w.member("exists"_key, r.bios_date.exists);
        w.member("year"_key, r.bios_date.year);
        w.member("month"_key, r.bios_date.month);
        w.member("day"_key, r.bios_date.day);
        w.end_object();
    }
    if (keys & kTables) {
        w.key("tables"_key);
        w.begin_array();
        for (const sim::TableHandout &t : r.tables) {
            w.begin_object();
            w.member("kind"_key, t.kind);
            w.member("base"_key, uint64_t(t.base));
            w.member("len"_key, uint64_t(t.len));
            w.end_object();
        }
        w.end_array();
    }
    if (keys & kAcpi) {
        w.key("acpi"_key);
        w.begin_object();
        w.member("force"_key, int(r.acpi_force));
        w.member("disabled"_key, int(r.acpi_disabled));
        w.member("ht"_key, int(r.acpi_ht));
        w.member("noirq"_key, int(r.acpi_noirq));
        w.end_object();
    }
    if (keys & kIo) {
        w.key("io"_key);
        w.begin_array();
        for (const sim::PortAccess &op : r.io) {
            w.begin_object();
            w.member("op"_key, op.out ? "out" : "in");
            w.member("port"_key, unsigned(op.port));
            w.member("value"_key, unsigned(op.value));
            w.end_object();
        }
        w.end_array();
    }
    if (keys & kVideoFlags) {
        w.member("video_flags"_key, unsigned(r.video_flags));
    }
    if (keys & kMatches) {
        w.key("matches"_key);
        w.begin_array();
        for (const MatchRef &m : r.matches)
            write_match(w, m);
        w.end_array();
    }
    if (keys & kWarnings) {
        w.key("warnings"_key);
        w.begin_array();
        for (const std::string &warning : r.warnings)
            w.bytes(warning);
        w.end_array();
    }
}

// The keywords' JSON keys, made when dmiscan is built.
template <size_t... I>
constexpr std::array<JsonWriter::Key, sizeof...(I)> keyword_keys(std::index_sequence<I...>)
{
    return {JsonWriter::Key(inventory::kKeywords[I].name)...};
}
constexpr auto kKeywordKeys = keyword_keys(std::make_index_sequence<inventory::kKeywordCount>());

void write_inventory(JsonWriter &w, const inventory::Inventory &inv, const std::string &source)
{
    w.key("smbios_version"_key);
    char version[12];
    // The key is written in both cases, with null when the inventory is not present, so the record
    // keeps its shape. The buffer for the version text has to live until the writer has taken it.
    if (inv.present)
        w.value(inv.version.text(version));
    else
        w.null();
    w.key("machine_key"_key);
    const inventory::KeyPieces key = inventory::machine_key_pieces(inv, source);
    w.bytes(key.piece, key.count);
    w.key("inventory"_key);
    w.begin_object();
    // Every keyword gets its key, with an empty array when it has no values. The index k must mean
    // the same keyword in kKeywordKeys and in inv.values.
    for (size_t k = 0; k < inventory::kKeywordCount; k++) {
        w.key(kKeywordKeys[k]);
        w.begin_array();
        for (const inventory::Value &v : inv.values(k))
            w.bytes(v.text);
        w.end_array();
    }
    w.end_object();
}

std::string json_line(const Result &r, const inventory::Inventory *inventory)
{
    // The reserve only saves regrowing the string; longer records still fit.
    std::string out;
    out.reserve(1024);
    append_json_line(out, r, inventory);
    return out;
}

void append_json_line(std::string &out, const Result &r, const inventory::Inventory *inventory)
{
    JsonWriter w(out);
    begin_record(w, "machine");
    write_machine_keys(w, r);
    // A null `inventory` leaves out smbios_version, machine_key and inventory altogether instead
    // of writing them as null.
    if (inventory)
        write_inventory(w, *inventory, r.source);
    w.end_object();
}

std::string error_json_line(const std::string &source, ErrorKind kind, const std::string &message,
                            const std::vector<std::string> &warnings)
{
    std::string out;
    JsonWriter w(out);
    begin_record(w, "error");
    w.key("source"_key);
    w.bytes(source);
    w.member("kind"_key, kind == ErrorKind::Fault ? "fault" : "input");
    w.key("message"_key);
    w.bytes(message);
    // Written even with no warnings, as an empty array.
    w.key("warnings"_key);
    w.begin_array();
    for (const std::string &warning : warnings)
        w.bytes(warning);
    w.end_array();
    w.end_object();
    return out;
}

void write_trace(std::ostream &out, const sim::Trace &t)
{
    for (const sim::Event &e : t.events) {
        out << "  ";
        // What a and b hold depends on the kind: address and length for Map, size and alignment
        // for Alloc, port and value for In and Out.
        switch (e.kind) {
        case sim::Event::Map:
            out << "map    " << hex(e.a) << " " << e.b << " bytes" << (e.failed ? "  REFUSED" : "");
            break;
        case sim::Event::Alloc:
            out << "alloc  " << e.a << " bytes, align " << e.b << (e.failed ? "  FAILED" : "");
            break;
        case sim::Event::Free:
            // A free of address 0 is shown on its own, without the size and text that other frees
            // carry.
            if (e.a == 0)
                out << "free   null";
            else
                out << "free   " << e.b << " bytes " << quote(e.text) << (e.failed ? "  BAD FREE" : "");
            break;
        case sim::Event::PciRead: {
            char buf[64];
            // The PCI address is packed into e.a, with the register in the low 16 bits. For
            // 0x0000001F03000044 the shifts give 0, 0, 0x1f and 3, printed as 0000:00:1f.3 reg
            // 0x44.
            std::snprintf(buf, sizeof buf, "%04x:%02x:%02x.%x reg 0x%02x", unsigned(e.a >> 48 & 0xffff),
                          unsigned(e.a >> 40 & 0xff), unsigned(e.a >> 32 & 0xff), unsigned(e.a >> 24 & 0xff),
                          unsigned(e.a & 0xffff));
            out << "pci    " << buf << " -> " << hex(e.b, 4);
            break;
        }
        case sim::Event::In:
            out << "inl    port " << hex(e.a, 4) << " -> " << hex(e.b, 8);
            break;
        case sim::Event::Out:
            out << "outl   port " << hex(e.a, 4) << " <- " << hex(e.b, 8);
            break;
        case sim::Event::Log:
            out << "printk " << quote(e.text);
            break;
        case sim::Event::Mark:
            out << "mark   " << escape(e.text);
            break;
        }
        out << "\n";
    }
    // Comes after the loop, so the fault is the last line, below the events recorded.
    if (!t.fault.empty())
        out << "  fault  " << escape(t.fault) << "\n";
}

// Each list section prints a line of its own when it is empty, so a missing result can be told
// from a missing section.
void write_text(std::ostream &out, const Result &r, bool with_trace, bool with_matches)
{
    out << escape(r.source) << " (" << (r.efi ? "EFI" : "legacy") << " boot)\n";
    out << "log:\n";
    if (r.log.empty())
        out << "  (nothing logged)\n";
    for (const std::string &l : r.log)
        out << "  " << escape(chomp(l)) << "\n";

    out << "identity:\n";
    size_t width = 0;
    // A first pass finds the longest key so that the values line up. If that is 15 characters, a
    // key of 11 is followed by 15 - 11 + 2 = 6 blanks.
    for (const SlotName &n : sim::kSlotNames)
        width = std::max(width, std::string_view(n.key).size());
    for (const SlotName &n : sim::kSlotNames) {
        const auto &v = r.ident[n.slot];
        out << "  " << n.key << std::string(width - std::string_view(n.key).size() + 2, ' ');
        if (!v) {
            out << "(empty)\n";
            continue;
        }
        out << quote(*v);
        // Trailing blanks are part of the value but easy to overlook, so they are counted. "AB  "
        // gives 2; the size test stops the count on a value that is empty or all blanks.
        size_t blanks = 0;
        while (blanks < v->size() && (*v)[v->size() - 1 - blanks] == ' ')
            blanks++;
        if (blanks)
            out << "  (" << blanks << " trailing blank" << (blanks > 1 ? "s" : "") << ")";
        out << "\n";
    }

    out << "bios date: ";
    if (!r.bios_date.exists)
        out << "none (the slot is empty)\n";
    else
        out << "year " << r.bios_date.year << ", month " << r.bios_date.month << ", day " << r.bios_date.day << "\n";

    out << "tables:\n";
    if (r.tables.empty())
        out << "  (none handed out)\n";
    for (const sim::TableHandout &t : r.tables)
        out << "  " << t.kind << " at " << hex(t.base) << ", " << t.len << " bytes\n";

    out << "host:\n";
    // The remark in brackets depends on disabled, ht and noirq; force is printed but does not
    // affect it.
    out << "  acpi: force " << int(r.acpi_force) << ", disabled " << int(r.acpi_disabled) << ", ht " << int(r.acpi_ht)
        << ", noirq " << int(r.acpi_noirq)
        << (r.acpi_disabled || r.acpi_ht || r.acpi_noirq ? " (set during the boot)" : " (unchanged)") << "\n";
    if (r.io.empty())
        out << "  port I/O: none\n";
    for (const sim::PortAccess &op : r.io)
        out << "  port I/O: " << (op.out ? "outl " : "inl  ") << hex(op.port, 4) << (op.out ? " <- " : " -> ")
            << hex(op.value, 8) << "\n";
    // Only the bit with value 2 decides the remark: 0x3 reads as set, 0x1 as clear.
    out << "  trampoline video_flags: " << hex(r.video_flags, 8)
        << ((r.video_flags & 2) ? " (reset video mode after S3: set)" : " (reset video mode after S3: clear)") << "\n";

    if (with_matches) {
        out << "matches:\n";
        if (r.matches.empty())
            out << "  (no row matched)\n";
        for (const MatchRef &m : r.matches)
            out << "  " << escape(m.ident) << "\n";
    }
    // Printed whether or not the trace was asked for, so a fault shows up in the short form too.
    if (!r.fault.empty())
        out << "fault: " << escape(r.fault) << "\n";
    if (with_trace) {
        out << "trace:\n";
        write_trace(out, r.trace);
    }
}

}  // namespace dmiscan
