// Chosen fields, machine keys and row text (fields.h).
#include "inventory/fields.h"

#include <algorithm>
#include <stdexcept>

#include "fw/text.h"

namespace dmiscan::inventory {

namespace {

std::optional<dmi_field> slot_named(std::string_view name)
{
    for (const sim::SlotName &n : sim::kSlotNames)
        if (name == n.key || name == n.enumerator)
            return n.slot;
    return std::nullopt;
}

// The first value of a keyword (by its kKeywords index), if any.
const Value *first(const Inventory &inv, size_t keyword)
{
    const auto vs = inv.values(keyword);
    return vs.empty() ? nullptr : &vs.front();
}

// A keyword's index, found when dmiscan is built.
constexpr size_t index_of(std::string_view name)
{
    for (size_t i = 0; i < kKeywords.size(); i++)
        if (name == kKeywords[i].name)
            return i;
    throw "no such keyword";
}
constexpr size_t kUuid = index_of("system-uuid"), kSerial = index_of("system-serial-number"),
                 kProduct = index_of("system-product-name");

}  // namespace

std::vector<Field> parse_fields(std::string_view list)
{
    std::vector<Field> out;
    size_t at = 0;
    for (;;) {
        const size_t comma = list.find(',', at);
        const std::string_view name = list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        Field f;
        f.name = std::string(name);
        if (const auto k = keyword_index(name))
            f.keyword = *k;
        else if (const auto s = slot_named(name))
            f.kind = Field::Slot, f.slot = *s;
        else if (name == "machine-key")
            f.kind = Field::Key;
        else if (name == "smbios-version")
            f.kind = Field::Version;
        else
            throw std::invalid_argument(name.empty() ? std::string("an empty field name")
                                                     : "unknown field '" + std::string(name) + "'");
        for (const Field &g : out)
            if (g.name == f.name)
                throw std::invalid_argument("field '" + f.name + "' named twice");
        out.push_back(std::move(f));
        if (comma == std::string_view::npos)
            break;
        at = comma + 1;
    }
    return out;
}

std::vector<Field> all_keywords()
{
    std::vector<Field> out;
    for (size_t i = 0; i < kKeywords.size(); i++)
        out.push_back({Field::Keyword, kKeywords[i].name, i, DMI_NONE});
    return out;
}

std::vector<std::string> field_values(const Field &f, const Inventory &inv, const sim::Identity &ident,
                                      const std::string &source)
{
    std::vector<std::string> out;
    switch (f.kind) {
    case Field::Keyword:
        for (const Value &v : inv.values(f.keyword))
            out.emplace_back(v.text);
        break;
    case Field::Slot:
        if (const auto &s = ident[f.slot])
            out.push_back(*s);
        break;
    case Field::Key:
        out.push_back(machine_key(inv, source));
        break;
    case Field::Version:
        if (inv.present)
            out.push_back(inv.version.text());
        break;
    }
    return out;
}

bool placeholder(std::string_view s)
{
    const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    if (a == std::string_view::npos)
        return true;
    s = s.substr(a, b - a + 1);
    // Texts firmware ships in place of a serial number.
    static constexpr std::string_view kPlaceholders[] = {
        "To Be Filled By O.E.M.", "To be filled by O.E.M.", "System Serial Number", "Default string",
        "Not Specified", "Not Applicable", "None", "N/A", "0", "00000000", "0123456789", "123456789",
        "Chassis Serial Number", "--", "Not Available", "Unknown", "INVALID", "xxxxxxxxxx",
    };
    return std::find(std::begin(kPlaceholders), std::end(kPlaceholders), s) != std::end(kPlaceholders);
}

KeyPieces machine_key_pieces(const Inventory &inv, const std::string &source)
{
    if (const Value *u = first(inv, kUuid); u && u->text.size() == 36)
        return {{"uuid:", u->text}, 2};
    const Value *serial = first(inv, kSerial);
    if (serial && serial->firmware && !placeholder(serial->text)) {
        const Value *product = first(inv, kProduct);
        return {{"serial:", serial->text, " product:", product && product->firmware ? product->text : std::string_view()},
                4};
    }
    return {{"source:", source}, 2};
}

std::string machine_key(const Inventory &inv, const std::string &source)
{
    const KeyPieces k = machine_key_pieces(inv, source);
    std::string out;
    for (size_t i = 0; i < k.count; i++)
        out += k.piece[i];
    return out;
}

std::string row_text(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        if (bytes[i] == '\\') {
            out += "\\\\";
            i++;
            continue;
        }
        const auto c = uint8_t(bytes[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
            i++;
            continue;
        }
        if (const size_t n = c >= 0x80 ? fw::utf8_text_char(bytes, i) : 0) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        const auto b = uint8_t(bytes[i++]);
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string csv_cell(std::string_view text)
{
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace dmiscan::inventory
