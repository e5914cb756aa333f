// Shared helpers of the module's test suites.
#include "machine.h"

#include <algorithm>
#include <ostream>

namespace mt {

// The order of the structures fixes the order in which the slots are filled: BIOS, system, then
// board.
fw::Table ident_table(const Ident &id)
{
    fw::Table t;
    t.structures.push_back(fw::bios(id.bios_vendor, id.bios_version, id.bios_date));
    t.structures.push_back(fw::system(id.sys_vendor, id.product, id.product_version));
    t.structures.push_back(fw::board(id.board_vendor, id.board_name, id.board_version));
    t.structures.push_back(fw::end_of_table());
    return t;
}

// Adds no end-of-table structure; a caller that wants one has to include it in the list.
Bytes table_bytes(const std::vector<fw::Structure> &s)
{
    fw::Table t;
    t.structures = s;
    return t.bytes();
}

// Overwrites what is already there and grows the buffer only when needed, filling any gap with
// zeros: 3 bytes put at 6 into a 4-byte buffer give 9 bytes, with 4 and 5 zero.
void put(Bytes &into, size_t at, const Bytes &what)
{
    if (into.size() < at + what.size())
        into.resize(at + what.size(), 0);
    std::copy(what.begin(), what.end(), into.begin() + long(at));
}

// Adding one shifts the byte sum by exactly one modulo 256, even where 0xFF wraps to 0, so a
// checksum that was right no longer is. `at` must lie inside the buffer.
Bytes spoil(Bytes b, size_t at)
{
    b[at] = uint8_t(b[at] + 1);
    return b;
}

// The value has to be written before the checksum is computed, so that the first `len` bytes add
// up correctly with the changed field in place.
Bytes set_fixed(Bytes b, size_t at, uint8_t v, size_t len, size_t sum)
{
    b[at] = v;
    fw::fix_checksum(b, 0, len, sum);
    return b;
}

// Drops the bytes that would reach past the end of the F segment when b is placed at `at`, which
// must itself lie within the segment.
Bytes cut(Bytes b, size_t at)
{
    if (at + b.size() > sim::kFsegSize)
        b.resize(sim::kFsegSize - at);
    return b;
}

sim::Trace run(const sim::Config &cfg, const std::function<void()> &fn)
{
    return sim::run_isolated(cfg, fn);
}

// Runs the standard boot sequence, where run leaves the calls to the caller's function.
sim::Trace boot(const sim::Config &cfg, const std::function<void()> &extra)
{
    return sim::run_isolated(cfg, [&] { sim::boot_sequence(cfg, extra); });
}

// The identity is read back from the releases in the trace, so the run must have reached the end
// of boot. Empty slots get no key.
std::map<int, std::string> ident_of(const sim::Trace &t)
{
    std::map<int, std::string> r;
    const sim::Identity id = sim::released_identity(t);
    for (const sim::SlotName &n : sim::kSlotNames)
        if (id[n.slot])
            r[n.slot] = *id[n.slot];
    return r;
}

std::map<int, std::string> slots_of(const Ident &id)
{
    std::map<int, std::string> r = {
        {DMI_BIOS_VENDOR, id.bios_vendor},   {DMI_BIOS_VERSION, id.bios_version},
        {DMI_BIOS_DATE, id.bios_date},       {DMI_SYS_VENDOR, id.sys_vendor},
        {DMI_PRODUCT_NAME, id.product},      {DMI_PRODUCT_VERSION, id.product_version},
        {DMI_BOARD_VENDOR, id.board_vendor}, {DMI_BOARD_NAME, id.board_name},
        {DMI_BOARD_VERSION, id.board_version},
    };
    // Empty strings are never stored, so they are dropped to match ident_of. erase returns the
    // next element, which is why the iterator moves on only when an entry is kept.
    for (auto it = r.begin(); it != r.end();)
        it = it->second.empty() ? r.erase(it) : std::next(it);
    return r;
}

std::vector<MapReq> maps_of(const sim::Trace &t)
{
    std::vector<MapReq> r;
    for (const sim::Event &e : t.maps())
        r.push_back({e.a, e.b, e.failed});
    return r;
}

// Compares start addresses only, so an address in the middle of a mapping doesn't count, while a
// refused request does.
bool mapped(const sim::Trace &t, uint64_t phys)
{
    const auto m = maps_of(t);
    return std::any_of(m.begin(), m.end(), [&](const MapReq &r) { return r.phys == phys; });
}

// Neither check is fatal, so the caller goes on to its own comparisons and one run reports
// everything that differs.
void expect_clean(const sim::Trace &t)
{
    EXPECT_EQ(t.fault, "") << "the boot faulted";
    EXPECT_TRUE(t.leaked.empty()) << t.leaked.size() << " block(s) never released";
}

void PrintTo(const MapReq &m, std::ostream *os)
{
    *os << "map(0x" << std::hex << m.phys << ", " << std::dec << m.size << (m.refused ? ", refused)" : ")");
}

}  // namespace mt

namespace sim {
// GoogleTest finds these printers by argument-dependent lookup, so they must live in the namespace
// of the type they print.
void PrintTo(const Trace &t, std::ostream *os)
{
    *os << "trace{fault=\"" << t.fault << "\", log=[";
    // Takes off the newline that ends a message, if there is one, and prints it as a visible \n to
    // keep the log on one line.
    for (auto &l : t.log)
        *os << "\"" << l.substr(0, l.size() - (l.empty() || l.back() != '\n' ? 0 : 1)) << "\\n\" ";
    *os << "]}";
}

void PrintTo(const DateReading &d, std::ostream *os)
{
    *os << "date{exists=" << d.exists << ", " << d.year << "-" << d.month << "-" << d.day << "}";
}

// Switches the stream back to decimal at the end, because the hex setting would otherwise carry
// over into whatever is printed next.
void PrintTo(const TableHandout &t, std::ostream *os)
{
    *os << t.kind << " at 0x" << std::hex << t.base << ", 0x" << t.len << std::dec << " bytes";
}

void PrintTo(const PortAccess &p, std::ostream *os)
{
    *os << (p.out ? "outl(0x" : "inl(0x") << std::hex << p.port << ") 0x" << p.value << std::dec;
}
}  // namespace sim
