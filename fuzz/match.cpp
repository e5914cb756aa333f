// Fuzz target: dmi_check_system over an arbitrary table of the caller's
// against an arbitrary identity, which the module takes from a booted
// table of BIOS, system and board structures.
//
// Input layout (a stream; missing bytes read as zero):
//
//   identity   nine strings, slots 1..9: a length byte (& 63; 0: the slot is not
//              supplied) and that many bytes (a NUL byte becomes 0x01)
//   rows       until the input ends, at most 15:
//     ctl      & 3: 0 no callback, 1 a callback returning 0, 2 one returning 1 (stops
//              the walk), 3 one returning 0; 0x4: this row ends the table (ident null)
//     ident    length byte (& 63) and bytes (NUL becomes 0x01)
//     4 x      criterion: slot byte (any value; 10 and above lie outside the store),
//              length byte (0xFF: the text is null; else & 63), bytes (NUL becomes 0x01)
//
// Oracle: the matching rules give the count and the order of the callbacks
// (each must receive its own row); the module's answer to a criterion
// whose slot is outside the store or whose text is null is that the
// criterion fails. The identity is checked against the model's walk.
#include "model.h"
#include "fw/firmware.h"
#include "targets.h"

#include <cstring>

extern "C" {
#include "dmi.h"
}

namespace fuzz {

namespace match_input {

namespace {

void put_text(Bytes &b, const std::string &s)
{
    b.push_back(uint8_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

std::string text(Input &in, uint8_t len)
{
    std::string s;
    for (uint8_t c : in.take(len & 63))
        s += char(c ? c : 1);
    return s;
}

}  // namespace

Bytes encode(const Recipe &s)
{
    Bytes b;
    for (const std::string &i : s.ident)
        put_text(b, i);
    for (const Row &r : s.rows) {
        b.push_back(uint8_t(r.callback | (r.end ? 4 : 0)));
        put_text(b, r.ident);
        for (const Criterion &c : r.c) {
            b.push_back(c.slot);
            if (c.null_text)
                b.push_back(0xFF);
            else
                put_text(b, c.text);
        }
    }
    return b;
}

Recipe decode(const uint8_t *data, size_t size)
{
    Input in(data, size);
    Recipe s;
    for (std::string &i : s.ident)
        i = text(in, in.u8());
    while (in.left() && s.rows.size() < 15) {
        Row r;
        const uint8_t ctl = in.u8();
        r.callback = ctl & 3;
        r.end = ctl & 4;
        r.ident = text(in, in.u8());
        for (Criterion &c : r.c) {
            c.slot = in.u8();
            const uint8_t len = in.u8();
            c.null_text = len == 0xFF;
            if (!c.null_text)
                c.text = text(in, len);
        }
        s.rows.push_back(r);
    }
    return s;
}

}  // namespace match_input

namespace {

// The rows whose callbacks ran, in order, for the table being checked.
std::vector<const dmi_system_id *> g_called;

int returns_0(const dmi_system_id *d)
{
    g_called.push_back(d);
    return 0;
}

int returns_1(const dmi_system_id *d)
{
    g_called.push_back(d);
    return 1;
}

}  // namespace

int match(const uint8_t *data, size_t size)
{
    using namespace match_input;
    const Recipe s = decode(data, size);

    fw::Table table;
    table.structures = {fw::bios(s.ident[0], s.ident[1], s.ident[2]), fw::system(s.ident[3], s.ident[4], s.ident[5]),
                        fw::board(s.ident[6], s.ident[7], s.ident[8]), fw::end_of_table()};
    const Bytes bytes = table.bytes();
    const sim::Config cfg = table_machine(bytes, table.count());

    // The caller's table; strings stay in s.
    std::vector<dmi_system_id> rows;
    for (const Row &r : s.rows) {
        dmi_system_id id{};
        id.callback = r.callback == 0 ? nullptr : r.callback == 2 ? returns_1 : returns_0;
        id.ident = r.end ? nullptr : r.ident.c_str();
        for (int i = 0; i < 4; i++) {
            id.matches[i].slot = r.c[i].slot;
            id.matches[i].substr = r.c[i].null_text ? nullptr : r.c[i].text.c_str();
        }
        rows.push_back(id);
        if (r.end)
            break;
    }
    if (rows.empty() || rows.back().ident)
        rows.push_back(dmi_system_id{});

    int count = -1;
    g_called.clear();
    const sim::Trace t = boot(cfg, [&] {
        g_called.clear();  // the built-in table's actions are not ours
        count = dmi_check_system(rows.data());
    });

    const Ident want = model::ident_of(model::rules::walk_table(bytes, table.count()).ident());
    model::check_identity("match", t, want, cfg);

    // The matching rules.
    int want_count = 0;
    std::vector<const dmi_system_id *> want_called;
    for (const dmi_system_id &d : rows) {
        if (!d.ident)
            break;
        bool holds = true;
        for (const dmi_strmatch &m : d.matches) {
            if (m.slot == DMI_NONE)
                continue;
            if (m.slot >= DMI_STRING_MAX || !m.substr || !want[m.slot] ||
                want[m.slot]->find(m.substr) == std::string::npos) {
                holds = false;
                break;
            }
        }
        if (!holds)
            continue;
        if (d.callback) {
            want_called.push_back(&d);
            if (d.callback == returns_1)
                break;
        }
        want_count++;
    }
    if (count != want_count || g_called != want_called)
        fail("match: dmi_check_system gave " + std::to_string(count) + " with " + std::to_string(g_called.size()) +
             " callbacks, expected " + std::to_string(want_count) + " with " + std::to_string(want_called.size()));
    g_called.clear();
    return 0;
}

}  // namespace fuzz
