// Decoding the inventory keywords (inventory.h).
#include "inventory/inventory.h"

#include <emmintrin.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "diag/firmware_rules.h"
#include "fw/le.h"
#include "fw/smbios.h"

namespace dmiscan::inventory {

namespace {

struct NamedCode {
    uint16_t code;
    const char *name;
};

// The chassis types and processor families by code, with the names dmidecode gives them.
constexpr NamedCode kChassisTypes[] = {
    {0x01, "Other"}, {0x02, "Unknown"}, {0x03, "Desktop"},
    {0x04, "Low Profile Desktop"}, {0x05, "Pizza Box"}, {0x06, "Mini Tower"},
    {0x07, "Tower"}, {0x08, "Portable"}, {0x09, "Laptop"},
    {0x0A, "Notebook"}, {0x0B, "Hand Held"}, {0x0C, "Docking Station"},
    {0x0D, "All In One"}, {0x0E, "Sub Notebook"}, {0x0F, "Space-saving"},
    {0x10, "Lunch Box"}, {0x11, "Main Server Chassis"}, {0x12, "Expansion Chassis"},
    {0x13, "Sub Chassis"}, {0x14, "Bus Expansion Chassis"}, {0x15, "Peripheral Chassis"},
    {0x16, "RAID Chassis"}, {0x17, "Rack Mount Chassis"}, {0x18, "Sealed-case PC"},
    {0x19, "Multi-system"}, {0x1A, "CompactPCI"}, {0x1B, "AdvancedTCA"},
    {0x1C, "Blade"}, {0x1D, "Blade Enclosing"}, {0x1E, "Tablet"},
    {0x1F, "Convertible"}, {0x20, "Detachable"}, {0x21, "IoT Gateway"},
    {0x22, "Embedded PC"}, {0x23, "Mini PC"}, {0x24, "Stick PC"},
};
constexpr NamedCode kProcessorFamilies[] = {
    {0x01, "Other"}, {0x02, "Unknown"}, {0x03, "8086"},
    {0x04, "80286"}, {0x05, "80386"}, {0x06, "80486"},
    {0x07, "8087"}, {0x08, "80287"}, {0x09, "80387"},
    {0x0A, "80487"}, {0x0B, "Pentium"}, {0x0C, "Pentium Pro"},
    {0x0D, "Pentium II"}, {0x0E, "Pentium MMX"}, {0x0F, "Celeron"},
    {0x10, "Pentium II Xeon"}, {0x11, "Pentium III"}, {0x12, "M1"},
    {0x13, "M2"}, {0x14, "Celeron M"}, {0x15, "Pentium 4 HT"},
    {0x18, "Duron"}, {0x19, "K5"}, {0x1A, "K6"},
    {0x1B, "K6-2"}, {0x1C, "K6-3"}, {0x1D, "Athlon"},
    {0x1E, "AMD29000"}, {0x1F, "K6-2+"}, {0x20, "Power PC"},
    {0x21, "Power PC 601"}, {0x22, "Power PC 603"}, {0x23, "Power PC 603+"},
    {0x24, "Power PC 604"}, {0x25, "Power PC 620"}, {0x26, "Power PC x704"},
    {0x27, "Power PC 750"}, {0x28, "Core Duo"}, {0x29, "Core Duo Mobile"},
    {0x2A, "Core Solo Mobile"}, {0x2B, "Atom"}, {0x2C, "Core M"},
    {0x2D, "Core m3"}, {0x2E, "Core m5"}, {0x2F, "Core m7"},
    {0x30, "Alpha"}, {0x31, "Alpha 21064"}, {0x32, "Alpha 21066"},
    {0x33, "Alpha 21164"}, {0x34, "Alpha 21164PC"}, {0x35, "Alpha 21164a"},
    {0x36, "Alpha 21264"}, {0x37, "Alpha 21364"}, {0x38, "Turion II Ultra Dual-Core Mobile M"},
    {0x39, "Turion II Dual-Core Mobile M"}, {0x3A, "Athlon II Dual-Core M"}, {0x3B, "Opteron 6100"},
    {0x3C, "Opteron 4100"}, {0x3D, "Opteron 6200"}, {0x3E, "Opteron 4200"},
    {0x3F, "FX"}, {0x40, "MIPS"}, {0x41, "MIPS R4000"},
    {0x42, "MIPS R4200"}, {0x43, "MIPS R4400"}, {0x44, "MIPS R4600"},
    {0x45, "MIPS R10000"}, {0x46, "C-Series"}, {0x47, "E-Series"},
    {0x48, "A-Series"}, {0x49, "G-Series"}, {0x4A, "Z-Series"},
    {0x4B, "R-Series"}, {0x4C, "Opteron 4300"}, {0x4D, "Opteron 6300"},
    {0x4E, "Opteron 3300"}, {0x4F, "FirePro"}, {0x50, "SPARC"},
    {0x51, "SuperSPARC"}, {0x52, "MicroSPARC II"}, {0x53, "MicroSPARC IIep"},
    {0x54, "UltraSPARC"}, {0x55, "UltraSPARC II"}, {0x56, "UltraSPARC IIi"},
    {0x57, "UltraSPARC III"}, {0x58, "UltraSPARC IIIi"}, {0x60, "68040"},
    {0x61, "68xxx"}, {0x62, "68000"}, {0x63, "68010"},
    {0x64, "68020"}, {0x65, "68030"}, {0x66, "Athlon X4"},
    {0x67, "Opteron X1000"}, {0x68, "Opteron X2000"}, {0x69, "Opteron A-Series"},
    {0x6A, "Opteron X3000"}, {0x6B, "Zen"}, {0x70, "Hobbit"},
    {0x78, "Crusoe TM5000"}, {0x79, "Crusoe TM3000"}, {0x7A, "Efficeon TM8000"},
    {0x80, "Weitek"}, {0x82, "Itanium"}, {0x83, "Athlon 64"},
    {0x84, "Opteron"}, {0x85, "Sempron"}, {0x86, "Turion 64"},
    {0x87, "Dual-Core Opteron"}, {0x88, "Athlon 64 X2"}, {0x89, "Turion 64 X2"},
    {0x8A, "Quad-Core Opteron"}, {0x8B, "Third-Generation Opteron"}, {0x8C, "Phenom FX"},
    {0x8D, "Phenom X4"}, {0x8E, "Phenom X2"}, {0x8F, "Athlon X2"},
    {0x90, "PA-RISC"}, {0x91, "PA-RISC 8500"}, {0x92, "PA-RISC 8000"},
    {0x93, "PA-RISC 7300LC"}, {0x94, "PA-RISC 7200"}, {0x95, "PA-RISC 7100LC"},
    {0x96, "PA-RISC 7100"}, {0xA0, "V30"}, {0xA1, "Quad-Core Xeon 3200"},
    {0xA2, "Dual-Core Xeon 3000"}, {0xA3, "Quad-Core Xeon 5300"}, {0xA4, "Dual-Core Xeon 5100"},
    {0xA5, "Dual-Core Xeon 5000"}, {0xA6, "Dual-Core Xeon LV"}, {0xA7, "Dual-Core Xeon ULV"},
    {0xA8, "Dual-Core Xeon 7100"}, {0xA9, "Quad-Core Xeon 5400"}, {0xAA, "Quad-Core Xeon"},
    {0xAB, "Dual-Core Xeon 5200"}, {0xAC, "Dual-Core Xeon 7200"}, {0xAD, "Quad-Core Xeon 7300"},
    {0xAE, "Quad-Core Xeon 7400"}, {0xAF, "Multi-Core Xeon 7400"}, {0xB0, "Pentium III Xeon"},
    {0xB1, "Pentium III Speedstep"}, {0xB2, "Pentium 4"}, {0xB3, "Xeon"},
    {0xB4, "AS400"}, {0xB5, "Xeon MP"}, {0xB6, "Athlon XP"},
    {0xB7, "Athlon MP"}, {0xB8, "Itanium 2"}, {0xB9, "Pentium M"},
    {0xBA, "Celeron D"}, {0xBB, "Pentium D"}, {0xBC, "Pentium EE"},
    {0xBD, "Core Solo"}, {0xBE, "Core 2 or K7"}, {0xBF, "Core 2 Duo"},
    {0xC0, "Core 2 Solo"}, {0xC1, "Core 2 Extreme"}, {0xC2, "Core 2 Quad"},
    {0xC3, "Core 2 Extreme Mobile"}, {0xC4, "Core 2 Duo Mobile"}, {0xC5, "Core 2 Solo Mobile"},
    {0xC6, "Core i7"}, {0xC7, "Dual-Core Celeron"}, {0xC8, "IBM390"},
    {0xC9, "G4"}, {0xCA, "G5"}, {0xCB, "ESA/390 G6"},
    {0xCC, "z/Architecture"}, {0xCD, "Core i5"}, {0xCE, "Core i3"},
    {0xCF, "Core i9"}, {0xD2, "C7-M"}, {0xD3, "C7-D"},
    {0xD4, "C7"}, {0xD5, "Eden"}, {0xD6, "Multi-Core Xeon"},
    {0xD7, "Dual-Core Xeon 3xxx"}, {0xD8, "Quad-Core Xeon 3xxx"}, {0xD9, "Nano"},
    {0xDA, "Dual-Core Xeon 5xxx"}, {0xDB, "Quad-Core Xeon 5xxx"}, {0xDD, "Dual-Core Xeon 7xxx"},
    {0xDE, "Quad-Core Xeon 7xxx"}, {0xDF, "Multi-Core Xeon 7xxx"}, {0xE0, "Multi-Core Xeon 3400"},
    {0xE4, "Opteron 3000"}, {0xE5, "Sempron II"}, {0xE6, "Embedded Opteron Quad-Core"},
    {0xE7, "Phenom Triple-Core"}, {0xE8, "Turion Ultra Dual-Core Mobile"}, {0xE9, "Turion Dual-Core Mobile"},
    {0xEA, "Athlon Dual-Core"}, {0xEB, "Sempron SI"}, {0xEC, "Phenom II"},
    {0xED, "Athlon II"}, {0xEE, "Six-Core Opteron"}, {0xEF, "Sempron M"},
    {0xFA, "i860"}, {0xFB, "i960"}, {0x100, "ARMv7"},
    {0x101, "ARMv8"}, {0x104, "SH-3"}, {0x105, "SH-4"},
    {0x118, "ARM"}, {0x119, "StrongARM"}, {0x12C, "6x86"},
    {0x12D, "MediaGX"}, {0x12E, "MII"}, {0x140, "WinChip"},
    {0x15E, "DSP"}, {0x1F4, "Video Processor"}, {0x200, "RV32"},
    {0x201, "RV64"}, {0x202, "RV128"},
};

template <size_t N>
constexpr bool by_code(const NamedCode (&table)[N])
{
    for (size_t i = 1; i < N; i++)
        if (table[i - 1].code >= table[i].code)
            return false;
    return true;
}
static_assert(by_code(kChassisTypes) && by_code(kProcessorFamilies), "name_of searches the tables by code");

template <size_t N>
std::string_view name_of(const NamedCode (&table)[N], uint16_t code)
{
    const NamedCode *n = std::lower_bound(std::begin(table), std::end(table), code,
                                          [](const NamedCode &a, uint16_t c) { return a.code < c; });
    return n != std::end(table) && n->code == code ? n->name : kOutOfSpec;
}

template <size_t N>
std::optional<uint16_t> code_of(const NamedCode (&table)[N], std::string_view name)
{
    for (const NamedCode &n : table)
        if (name == n.name)
            return n.code;
    return std::nullopt;
}

// The table's bytes with every read checked: past the end reads as zero.
class Reader {
public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    size_t size() const { return n_; }
    uint8_t byte(size_t at) const { return at < n_ ? p_[at] : 0; }
    uint16_t word(size_t at) const { return uint16_t(byte(at) | byte(at + 1) << 8); }

private:
    const uint8_t *p_;
    size_t n_;
};

// One structure: where it starts, its formatted length and where its string set ends.
struct At {
    size_t start = 0;
    uint8_t length = 0;
    size_t strings_end = 0;  // just past the closing double NUL
};

// A structure's strings by number, found once for all of its keywords:
// each runs to its NUL, and the set ends at the first empty one or at the
// set's end.
class Strings {
public:
    Strings(const uint8_t *table, const At &s) : table_(table), next_(s.start + s.length), end_(s.strings_end) {}
    // String number s (1-based); nullopt when it names none.
    struct Span {
        size_t at, size;
    };
    std::optional<Span> at(uint8_t number)
    {
        while (count_ < number && !done_) {
            const uint8_t *p = table_ + next_;
            const void *nul = next_ < end_ ? std::memchr(p, 0, end_ - next_) : nullptr;
            const size_t n = nul ? size_t(static_cast<const uint8_t *>(nul) - p) : end_ - std::min(next_, end_);
            if (n == 0) {
                done_ = true;  // the set's closing NUL
                break;
            }
            found_[count_++] = {next_, n};
            next_ += n + 1;
            if (next_ >= end_)
                done_ = true;
        }
        if (number > count_)
            return std::nullopt;
        return found_[number - 1];
    }
    std::optional<std::string_view> text(uint8_t number)
    {
        const auto a = at(number);
        if (!a)
            return std::nullopt;
        return std::string_view(reinterpret_cast<const char *>(table_) + a->at, a->size);
    }

private:
    const uint8_t *table_;
    size_t next_, end_;
    uint8_t count_ = 0;
    bool done_ = false;
    Span found_[255];  // strings 1..count_ (the rest is never read, so never written)
};

// Two lower-case hex digits of b at out.
void put_hex2(char *out, uint8_t b)
{
    static constexpr char digits[] = "0123456789abcdef";
    out[0] = digits[b >> 4];
    out[1] = digits[b & 0xF];
}

// A value's text as it is being decoded: a constant, bytes of the table,
// or a text the decode made (its view is taken once all are made).
// Small, as a decode keeps one per value found: a few dozen fit one small allocation.
struct Text {
    enum Where : uint8_t { Fixed, Table, Made };
    const char *fixed = nullptr;  // Fixed: lives for the whole run
    uint32_t at = 0, size = 0;    // Table, Made: where it lies; every kind: its size
    Where where = Fixed;
    bool firmware = false;
    uint8_t keyword = 0;          // its index in kKeywords
};

// The texts a decode makes, one after the other.
class Store {
public:
    explicit Store(std::vector<char> &made) : made_(made) {}
    Text add(std::string_view s)
    {
        Text t;
        t.where = Text::Made;
        t.at = uint32_t(made_.size());
        t.size = uint32_t(s.size());
        made_.insert(made_.end(), s.begin(), s.end());
        return t;
    }

private:
    std::vector<char> &made_;
};

Text fixed(std::string_view s)
{
    Text t;
    t.fixed = s.data();
    t.size = uint32_t(s.size());
    return t;
}

Text uuid_text(Store &store, const Reader &r, size_t at, const Version &v)
{
    uint8_t u[16];
    bool zeros = true, ones = true;
    for (size_t i = 0; i < 16; i++) {
        u[i] = r.byte(at + i);
        zeros = zeros && u[i] == 0x00;
        ones = ones && u[i] == 0xFF;
    }
    if (ones)
        return fixed("Not Present");
    if (zeros)
        return fixed("Not Settable");
    // From 2.6 on the first three fields are little-endian, as the standard
    // says since then; before, in the order they are stored.
    const bool le = v.at_least(2, 6);
    const int order[16] = {le ? 3 : 0, le ? 2 : 1, le ? 1 : 2, le ? 0 : 3, le ? 5 : 4, le ? 4 : 5,
                           le ? 7 : 6, le ? 6 : 7, 8, 9, 10, 11, 12, 13, 14, 15};
    char s[36];
    size_t n = 0;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s[n++] = '-';
        put_hex2(s + n, u[order[i]]);
        n += 2;
    }
    return store.add({s, n});
}

bool starts_folded(std::string_view s, std::string_view p)
{
    if (s.size() < p.size())
        return false;
    for (size_t i = 0; i < p.size(); i++)
        if (std::tolower(uint8_t(s[i])) != std::tolower(uint8_t(p[i])))
            return false;
    return true;
}

// A manufacturer names a maker when it holds the name, or starts with it in any case.
bool names_maker(const std::optional<std::string_view> &m, std::string_view maker)
{
    return m && (m->find(maker) != std::string_view::npos || starts_folded(*m, maker));
}

std::string_view family_text(const Reader &r, const At &s, Strings &strings, const Version &v)
{
    const uint8_t code = r.byte(s.start + 0x06);
    const auto manufacturer = [&] {
        return s.length >= 0x08 ? strings.text(r.byte(s.start + 0x07)) : std::nullopt;
    };
    // 0x30 meant Pentium Pro in SMBIOS 2.0 on Intel parts; later it is Alpha.
    if (v.major == 2 && v.minor == 0 && !v.three && code == 0x30 && names_maker(manufacturer(), "Intel"))
        return "Pentium Pro";
    const uint16_t family = code == 0xFE && s.length >= 0x2A ? r.word(s.start + 0x28) : code;
    // 0xBE is both Intel's Core 2 and AMD's K7; the manufacturer tells.
    if (family == 0xBE) {
        const auto m = manufacturer();
        if (names_maker(m, "Intel"))
            return "Core 2";
        if (names_maker(m, "AMD"))
            return "K7";
    }
    return processor_family_name(family);
}

// Where the string set that starts at `from` ends: the first double NUL at
// or after it, or len - 1 when none lies inside the table (from itself when
// it is past that). Sixteen positions at a time (SSE2: the NULs of 17
// bytes, each pair's first one), the last few bytes one by one: string sets
// are short, and a call per NUL cost more than the bytes.
size_t double_nul(const uint8_t *table, size_t from, size_t len)
{
    size_t p = from;
    const __m128i zero = _mm_setzero_si128();
    for (; p + 17 <= len; p += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table + p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table + p + 1));
        // Bit k: bytes p + k and p + k + 1 are both NUL.
        if (const unsigned pairs = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)))))
            return p + size_t(__builtin_ctz(pairs));
    }
    for (; p + 1 < len; p++)
        if (table[p] == 0 && table[p + 1] == 0)
            return p;
    return std::max(from, len - 1);
}

// The decimal digits of v at the end of buf (which ends at `end`); returns where they start.
char *put_decimal(char *end, unsigned v)
{
    do {
        *--end = char('0' + v % 10);
        v /= 10;
    } while (v);
    return end;
}

std::optional<Text> value_of(Store &store, const Reader &r, const At &s, Strings &strings, const Keyword &k,
                             const Version &v)
{
    const size_t at = s.start + k.offset;
    switch (k.form) {
    case Form::String: {
        const uint8_t n = r.byte(at);
        if (n == 0)
            return fixed(kNotSpecified);
        const auto t = strings.at(n);
        if (!t)
            return fixed(kBadIndex);
        Text out;
        out.where = Text::Table;
        out.at = uint32_t(t->at);
        out.size = uint32_t(t->size);
        out.firmware = true;
        return out;
    }
    case Form::Revision: {
        const uint8_t major = r.byte(at - 1), minor = r.byte(at);
        if (major == 0xFF || minor == 0xFF)
            return std::nullopt;  // not given: dmidecode prints no line
        char buf[8];
        char *p = put_decimal(buf + sizeof buf, minor);
        *--p = '.';
        p = put_decimal(p, major);
        return store.add({p, size_t(buf + sizeof buf - p)});
    }
    case Form::Uuid:
        return uuid_text(store, r, at, v);
    case Form::ChassisType:
        return fixed(chassis_type_name(r.byte(at)));
    case Form::ProcessorFamily:
        return fixed(family_text(r, s, strings, v));
    case Form::Frequency: {
        const uint16_t mhz = r.word(at);
        if (!mhz)
            return fixed("Unknown");
        char buf[12];
        char *end = buf + sizeof buf - 4;
        std::memcpy(end, " MHz", 4);
        const char *p = put_decimal(end, mhz);
        return store.add({p, size_t(buf + sizeof buf - p)});
    }
    }
    return std::nullopt;
}

// How many bytes from `at` on the machine's memory holds without a gap. A
// dump's table may run past the end of its file: dmidecode reads the
// file's bytes and no further, and so does the inventory (the boot reads
// unbacked memory there, all-ones).
uint64_t backed(const sim::Config &cfg, uint64_t at)
{
    uint64_t end = at;
    for (bool grew = true; grew;) {
        grew = false;
        for (const sim::Chunk &c : cfg.memory)
            if (c.phys <= end && end - c.phys < c.bytes.size()) {
                end = c.phys + c.bytes.size();
                grew = true;
            }
    }
    return end - at;
}

// The bytes of [at, at + len) as memory shows them, when one chunk holds
// them all and no later chunk (later ones win) reaches into them; else null.
const uint8_t *shown_by_one_chunk(const sim::Config &cfg, uint64_t at, size_t len)
{
    for (size_t i = cfg.memory.size(); i-- > 0;) {
        const sim::Chunk &c = cfg.memory[i];
        const uint64_t end = c.phys + c.bytes.size();
        if (c.bytes.empty() || end < c.phys || end <= at || c.phys >= at + len)
            continue;  // does not reach into the range
        if (c.phys <= at && at + len <= end)
            return c.bytes.data() + (at - c.phys);
        return nullptr;  // covers part of it: the bytes come from several chunks
    }
    return nullptr;
}

// The keywords of each structure type, in kKeywords order: a structure
// looks only at its own type's few.
constexpr uint8_t kLastKeywordType = [] {
    uint8_t t = 0;
    for (const Keyword &k : kKeywords)
        t = std::max(t, k.type);
    return t;
}();

struct TypeKeywords {
    uint8_t count = 0;
    uint8_t index[kKeywordCount] = {};
};

constexpr std::array<TypeKeywords, kLastKeywordType + 1> kByType = [] {
    std::array<TypeKeywords, kLastKeywordType + 1> by{};
    for (size_t i = 0; i < kKeywords.size(); i++) {
        TypeKeywords &t = by[kKeywords[i].type];
        t.index[t.count++] = uint8_t(i);
    }
    return by;
}();

}  // namespace

std::string Value::printed() const
{
    std::string s(text);
    if (firmware)  // dmidecode's filter of printed strings
        for (char &c : s)
            if (uint8_t(c) < 0x20 || uint8_t(c) >= 0x7F)
                c = '.';
    return s;
}

std::optional<size_t> keyword_index(std::string_view name)
{
    for (size_t i = 0; i < kKeywords.size(); i++)
        if (name == kKeywords[i].name)
            return i;
    return std::nullopt;
}

std::string_view chassis_type_name(uint8_t code) { return name_of(kChassisTypes, code & 0x7F); }
std::string_view processor_family_name(uint16_t code) { return name_of(kProcessorFamilies, code); }
std::optional<uint8_t> chassis_type_code(std::string_view name)
{
    const auto c = code_of(kChassisTypes, name);
    return c ? std::optional<uint8_t>(uint8_t(*c)) : std::nullopt;
}
std::optional<uint16_t> processor_family_code(std::string_view name)
{
    if (name == "Core 2" || name == "K7")
        return 0xBE;  // the name 0xBE takes from its manufacturer
    return code_of(kProcessorFamilies, name);
}

std::string Version::text() const
{
    char buf[12];
    return std::string(text(buf));
}

std::string_view Version::text(char (&buf)[12]) const
{
    char *p = buf + sizeof buf;
    if (three) {
        p = put_decimal(p, docrev);
        *--p = '.';
    }
    p = put_decimal(p, minor);
    *--p = '.';
    p = put_decimal(p, major);
    return {p, size_t(buf + sizeof buf - p)};
}

Inventory decode_table(const uint8_t *table, size_t len, int num, const Version &version, Keep keep)
{
    Inventory inv;
    decode_table(table, len, num, version, keep, inv);
    return inv;
}

void decode_table(const uint8_t *table, size_t len, int num, const Version &version, Keep keep, Inventory &inv)
{
    const bool structures = keep == Keep::ValuesAndStructures;
    const Reader r(table, len);
    inv.made_.clear();
    inv.made_.reserve(128);  // a few revisions, a UUID and a frequency, most of the time
    inv.table_.reset();
    inv.structures.clear();
    inv.truncated = false;
    inv.first_.fill(0);
    Store store(inv.made_);
    inv.present = true;
    if (structures)
        inv.structures.reserve(len / 16);
    inv.version = version;
    // Values in table order, each with its keyword; sorted by keyword at the
    // end. One array for every decode of this thread, its room kept.
    static thread_local std::vector<Text> found;
    found.clear();
    found.reserve(40);
    size_t pos = 0;
    for (int i = 0; (num <= 0 || i < num) && pos + fw::dmi_header::bytes <= len; i++) {
        // The header lies inside the table (the loop's condition).
        At s;
        s.start = pos;
        s.length = table[pos + fw::dmi_header::length];
        const uint8_t type = table[pos + fw::dmi_header::type];
        if (s.length < fw::dmi_header::bytes)
            break;  // a length that cannot hold its own header: nothing after it can be trusted
        // The string set ends at the first double NUL at or after the formatted area.
        size_t next = double_nul(table, pos + s.length, len) + 2;
        if (next > len) {
            // Its strings run past the table's end; dmidecode -s marks that
            // with an empty line, but not for the end-of-table structure.
            inv.truncated = type != fw::entry::end_of_table;
            break;
        }
        s.strings_end = next;
        if (structures)
            inv.structures.push_back({type, s.length, fw::le::get16(table + pos + fw::dmi_header::handle)});
        if (type == fw::entry::end_of_table)
            break;
        if (type <= kLastKeywordType) {  // most structures are of other types
            Strings strings(table, s);
            const TypeKeywords &tk = kByType[type];
            for (size_t j = 0; j < tk.count; j++) {
                const Keyword &k = kKeywords[tk.index[j]];
                if (k.offset < s.length)
                    if (auto v = value_of(store, r, s, strings, k, version)) {
                        v->keyword = tk.index[j];
                        found.push_back(*v);
                    }
            }
        }
        pos = next;
    }
    // By keyword, table order kept within each; the views made now that the store is whole.
    for (const Text &t : found)
        inv.first_[t.keyword + 1]++;
    for (size_t k = 0; k < kKeywordCount; k++)
        inv.first_[k + 1] += inv.first_[k];
    inv.all_.resize(found.size());
    std::array<uint32_t, kKeywordCount> fill{};
    for (const Text &t : found) {
        Value &v = inv.all_[inv.first_[t.keyword] + fill[t.keyword]++];
        switch (t.where) {
        case Text::Fixed: v.text = {t.fixed, t.size}; break;
        case Text::Table: v.text = {reinterpret_cast<const char *>(table) + t.at, t.size}; break;
        case Text::Made: v.text = {inv.made_.data() + t.at, t.size}; break;
        }
        v.firmware = t.firmware;
    }
}

Inventory read_inventory(const sim::Config &cfg, Keep keep)
{
    Inventory inv;
    read_inventory(cfg, inv, keep);
    return inv;
}

void read_inventory(const sim::Config &cfg, Inventory &inv, Keep keep)
{
    // The scan's decision alone: which entry point and the table it maps;
    // not the model's texts for explain, nor its walk (identity copies and
    // log), which the inventory does not read.
    const diag::EntryPointChoice choice = diag::choose_entry_point(cfg, diag::Detail::Decision);
    if (choice.taken < 0) {
        inv = Inventory{};
        return;
    }
    const diag::Candidate &c = choice.candidates[size_t(choice.taken)];
    if (!c.checks.back().pass) {
        inv = Inventory{};  // the table's mapping was refused
        return;
    }
    // A _DMI_ record embedded in an _SM_ one (a legacy scan takes the
    // embedded record) has the version of the _SM_ record around it.
    const uint64_t sm_at = c.addr - fw::smbios_eps::dmi;
    uint8_t ep[fw::smbios_eps::bytes];
    bool embedded = false;
    if (c.kind == diag::Candidate::Dmi && c.addr >= fw::smbios_eps::dmi) {
        sim::read_memory(cfg, sm_at, ep, fw::smbios_eps::anchor_text.size());
        embedded = std::memcmp(ep, fw::smbios_eps::anchor_text.data(), fw::smbios_eps::anchor_text.size()) == 0;
    }
    sim::read_memory(cfg, embedded ? sm_at : c.addr, ep, sizeof ep);
    Version v;
    if (c.kind == diag::Candidate::Smbios3) {
        v.three = true;
        v.major = ep[fw::smbios3_eps::major];
        v.minor = ep[fw::smbios3_eps::minor];
        v.docrev = ep[fw::smbios3_eps::docrev];
    } else if (c.kind == diag::Candidate::Smbios2 || embedded) {
        v.major = ep[fw::smbios_eps::major];
        v.minor = ep[fw::smbios_eps::minor];
        // Versions firmware is known to have stored wrongly.
        if (v.major == 2 && (v.minor == 31 || v.minor == 33))
            v.minor = 3;
        else if (v.major == 2 && v.minor == 51)
            v.minor = 6;
    } else {
        v.major = ep[fw::dmi_eps::revision] >> 4;
        v.minor = ep[fw::dmi_eps::revision] & 0x0F;
    }
    // The table as mapped, as far as memory holds it without a gap: the
    // bytes of the one chunk that shows all of them (a dump's file), or a copy.
    const size_t len = size_t(std::min<uint64_t>(c.table_len, backed(cfg, c.table_addr)));
    if (const uint8_t *held = shown_by_one_chunk(cfg, c.table_addr, len)) {
        decode_table(held, len, c.num, v, keep, inv);
        return;
    }
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len]);  // every byte written by read_memory
    sim::read_memory(cfg, c.table_addr, copy.get(), len);
    decode_table(copy.get(), len, c.num, v, keep, inv);
    inv.table_ = std::move(copy);  // the views stay good: the buffer does not move
}

}  // namespace dmiscan::inventory
