// Variant and damaged copies of a machine's structure table.
#include "diag/variant.h"

namespace dmiscan::diag {

// The table comes from the entry point that choose_entry_point takes. The result is empty when
// none is taken or when that candidate's last check, the table mapping, fails.
std::optional<TableView> chosen_table(const sim::Config &cfg)
{
    const EntryPointChoice ep = choose_entry_point(cfg);
    if (ep.taken < 0)
        return std::nullopt;
    const Candidate &c = ep.candidates[size_t(ep.taken)];
    if (!c.checks.back().pass)  // the table mapping is refused
        return std::nullopt;
    return TableView{c.table_addr, read_phys(cfg, c.table_addr, c.table_len), c.num};
}

namespace {

// The new bytes go in as the last chunk at the table's own address; cfg and its existing chunks
// stay untouched.
sim::Config with_table(const sim::Config &cfg, uint64_t addr, Bytes bytes)
{
    sim::Config v = cfg;
    v.memory.push_back(sim::Chunk{addr, std::move(bytes)});
    return v;
}

}  // namespace

// Each structure keeps its offset and total size, so later ones never move. changed must not be
// null.
sim::Config rewrite_identity(const sim::Config &cfg, const std::function<std::string(const std::string &)> &xf,
                             bool *changed)
{
    *changed = false;
    auto t = chosen_table(cfg);
    if (!t)
        return cfg;
    const Walk w = walk_table(t->bytes, t->num);
    Bytes out = t->bytes;
    for (const Visited &v : w.visited) {
        if (!v.decoded || v.type > 2 || v.length < 4)
            continue;
        const size_t strings_at = size_t(v.offset) + v.length;
        const std::vector<std::string> old = structure_strings(t->bytes, v);
        Bytes set;
        for (const std::string &s : old) {
            std::string n = xf(s);
            // An empty string would put two NULs together and end the set early, so the old text
            // stays.
            if (n.empty())
                n = s;
            set.insert(set.end(), n.begin(), n.end());
            set.push_back(0);
        }
        if (old.empty())
            continue;
        // The set ends at the structure's closing double NUL; the new set plus padding fills the same span.
        const size_t span = v.end - 1 - strings_at;  // string bytes and their NULs, without the final NUL
        // Longer sets don't fit, and the length field is one byte.
        if (set.size() > span || v.length + (span - set.size()) > 255)
            continue;
        // Shortening "Foo  " to "Foo" cuts the set from 6 bytes to 4, so pad is 2 and a length of
        // 27 becomes 29.
        const size_t pad = span - set.size();
        Bytes s(out.begin() + long(v.offset), out.begin() + long(strings_at));
        s[1] = uint8_t(v.length + pad);
        s.insert(s.end(), pad, 0);
        s.insert(s.end(), set.begin(), set.end());
        std::copy(s.begin(), s.end(), out.begin() + long(v.offset));
    }
    *changed = out != t->bytes;
    return *changed ? with_table(cfg, t->addr, std::move(out)) : cfg;
}

// Stores value outright rather than toggling bits; without a table, or with offset past its end,
// cfg comes back unchanged.
sim::Config flip_table_byte(const sim::Config &cfg, size_t offset, uint8_t value)
{
    auto t = chosen_table(cfg);
    if (!t || offset >= t->bytes.size())
        return cfg;
    Bytes b = t->bytes;
    b[offset] = value;
    return with_table(cfg, t->addr, std::move(b));
}

}  // namespace dmiscan::diag
