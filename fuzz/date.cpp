// Fuzz target: dmi_get_date over arbitrary slot strings, which reach the
// store through a BIOS structure of a booted table, as on a real machine.
//
// Input layout:
//
//   0      field of the first query: (byte % 14) - 2, so -2..11
//   1      outputs of the first query passed as null: 0x1 year, 0x2 month, 0x4 day
//   rest   up to three strings separated by NUL bytes: BIOS vendor, version and date
//          (string numbers at offsets 4, 5 and 8; an empty string gives number 0)
//
// After the scan the target asks dmi_get_date for that field with those
// outputs, then for every field from -2 to 11 with all outputs, each
// output preset to a sentinel. Oracle: the model's walk gives the identity
// and its date rules the answer; an output left unwritten, a
// write through a null output, or any other difference aborts.
#include <array>

#include "model.h"
#include "fw/firmware.h"
#include "targets.h"

extern "C" {
#include "dmi.h"
}

namespace fuzz {

namespace date_input {

Bytes encode(const Recipe &s)
{
    Bytes b = {uint8_t(s.field + 2), s.null_mask};
    for (const std::string *p : {&s.vendor, &s.version, &s.date}) {
        b.insert(b.end(), p->begin(), p->end());
        if (p != &s.date)
            b.push_back(0);
    }
    return b;
}

}  // namespace date_input

int date(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const int field = int(in.u8() % 14) - 2;
    const uint8_t null_mask = in.u8();
    std::array<std::string, 3> str;
    size_t k = 0;
    for (uint8_t c : in.rest()) {
        if (c == 0) {
            if (++k == str.size())
                break;
        } else {
            str[k] += char(c);
        }
    }

    fw::Table table;
    table.structures = {fw::bios(str[0], str[1], str[2]), fw::end_of_table()};
    const Bytes bytes = table.bytes();
    const sim::Config cfg = table_machine(bytes, table.count());

    struct Answer {
        int field;
        bool_t exists;
        int y, m, d;
    };
    std::vector<Answer> answers;
    constexpr int kUnset = -12345;
    const sim::Trace t = boot(cfg, [&] {
        int y = kUnset, m = kUnset, d = kUnset;
        const bool_t e = dmi_get_date(field, null_mask & 1 ? nullptr : &y, null_mask & 2 ? nullptr : &m,
                                      null_mask & 4 ? nullptr : &d);
        answers.push_back({field, e, y, m, d});
        for (int f = -2; f <= 11; f++) {
            y = m = d = kUnset;
            const bool_t e2 = dmi_get_date(f, &y, &m, &d);
            answers.push_back({f, e2, y, m, d});
        }
    });

    const model::rules::Ident ident = model::rules::walk_table(bytes, table.count()).ident();
    const Ident want = model::ident_of(ident);
    model::check_identity("date", t, want, cfg);

    for (size_t i = 0; i < answers.size(); i++) {
        const Answer &a = answers[i];
        model::rules::DateReading w = model::rules::get_date(ident, a.field);
        const uint8_t nulls = i == 0 ? null_mask : 0;
        // A null output keeps our sentinel: nothing was written there.
        if (nulls & 1)
            w.year = kUnset;
        if (nulls & 2)
            w.month = kUnset;
        if (nulls & 4)
            w.day = kUnset;
        const model::rules::DateReading g{a.exists != 0, a.y, a.m, a.d};
        if (g != w || (a.exists != 0 && a.exists != 1))
            fail("date: dmi_get_date(" + std::to_string(a.field) + ") on \"" + (want[3] ? *want[3] : "(none)") +
                 "\" gave " + model::show(g) + ", expected " + model::show(w));
    }
    return 0;
}

}  // namespace fuzz
