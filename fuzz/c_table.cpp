// Fuzz target: the reader of quirk tables written in C (dmiscan --match
// FILE.c), which reads any text a user hands it and must never fail on it.
//
// Input layout: the whole input is the C source, byte for byte (any bytes,
// NULs included); there is no header.
//
// Oracle, beyond "no crash, no exception":
//   - every row read starts at an opening brace of the text: its LINE:COLUMN
//     (1-based, in bytes) names a '{', and no two rows name the same one, so
//     a file never yields more rows than it has braces;
//   - a row has at most four criteria, each in a slot the module keeps
//     (DMI_NONE < slot < DMI_STRING_MAX), with a text free of NUL bytes;
//     a row without an ident of its own is named ARRAY[N], N its place
//     among the rows written (read or not), so at least its place among those
//     read, and rising;
//   - each table's line is one of the text's lines;
//   - each problem is one line, "NAME:LINE:COLUMN: ...", inside the text;
//   - reading the same bytes again gives the same tables and problems.
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quirks/c_table.h"
#include "targets.h"

extern "C" {
#include "dmi.h"
}

namespace fuzz {

namespace {

const char kName[] = "fuzz.c";

bool same(const dmiscan::CFile &a, const dmiscan::CFile &b)
{
    if (a.problems != b.problems || a.tables.size() != b.tables.size())
        return false;
    for (size_t t = 0; t < a.tables.size(); t++) {
        const dmiscan::CTable &x = a.tables[t], &y = b.tables[t];
        if (x.array != y.array || x.line != y.line || x.rows.size() != y.rows.size())
            return false;
        for (size_t r = 0; r < x.rows.size(); r++) {
            const dmiscan::CRow &p = x.rows[r], &q = y.rows[r];
            if (p.ident != q.ident || p.ident_given != q.ident_given || p.line != q.line || p.column != q.column ||
                p.criteria.size() != q.criteria.size())
                return false;
            for (size_t c = 0; c < p.criteria.size(); c++)
                if (p.criteria[c].slot != q.criteria[c].slot || p.criteria[c].text != q.criteria[c].text ||
                    p.criteria[c].exact != q.criteria[c].exact)
                    return false;
        }
    }
    return true;
}

}  // namespace

int c_table(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);

    // Where each line starts, for LINE:COLUMN -> byte.
    std::vector<size_t> starts = {0};
    for (size_t i = 0; i < text.size(); i++)
        if (text[i] == '\n')
            starts.push_back(i + 1);
    auto byte_at = [&](int line, int column) -> long {
        if (line < 1 || size_t(line) > starts.size() || column < 1)
            return -1;
        const size_t at = starts[size_t(line) - 1] + size_t(column) - 1;
        const size_t end = size_t(line) < starts.size() ? starts[size_t(line)] : text.size() + 1;
        return at < end ? long(at) : -1;  // the column after the last byte is the end of the text
    };
    const auto where = [](int line, int column) { return std::to_string(line) + ":" + std::to_string(column); };

    const dmiscan::CFile f = dmiscan::read_c_tables(kName, text);

    std::set<long> braces;
    for (const dmiscan::CTable &t : f.tables) {
        if (t.array.empty())
            fail("c_table: a table without a name");
        if (t.line < 1 || size_t(t.line) > starts.size())
            fail("c_table: table " + t.array + " at line " + std::to_string(t.line) + " of " +
                 std::to_string(starts.size()));
        long last_index = -1;
        for (size_t n = 0; n < t.rows.size(); n++) {
            const dmiscan::CRow &r = t.rows[n];
            const long at = byte_at(r.line, r.column);
            if (at < 0 || size_t(at) >= text.size() || text[size_t(at)] != '{')
                fail("c_table: row " + r.ident + " of " + t.array + " at " + where(r.line, r.column) +
                     ", which is not an opening brace");
            if (!braces.insert(at).second)
                fail("c_table: two rows start at the brace of " + where(r.line, r.column));
            if (r.criteria.size() > 4)
                fail("c_table: row " + r.ident + " has " + std::to_string(r.criteria.size()) + " criteria");
            if (!r.ident_given) {
                // N counts the rows written, read or not: at least n, and rising.
                const std::string head = t.array + "[";
                size_t end = 0;
                long index = -1;
                if (r.ident.compare(0, head.size(), head) == 0 && r.ident.size() > head.size() + 1 &&
                    r.ident.back() == ']' && r.ident[head.size()] >= '0' && r.ident[head.size()] <= '9') {
                    index = std::stol(r.ident.substr(head.size()), &end);
                    end += head.size();
                }
                if (index < long(n) || index <= last_index || end + 1 != r.ident.size())
                    fail("c_table: row " + std::to_string(n) + " of " + t.array + " without an ident is named '" +
                         r.ident + "'");
                last_index = index;
            }
            for (const dmiscan::CCriterion &c : r.criteria) {
                if (c.slot <= DMI_NONE || c.slot >= DMI_STRING_MAX)
                    fail("c_table: row " + r.ident + " has a criterion in slot " + std::to_string(c.slot));
                if (c.text.find('\0') != std::string::npos)
                    fail("c_table: row " + r.ident + " has a criterion text with a NUL byte");
            }
        }
    }

    const std::string prefix = std::string(kName) + ":";
    for (const std::string &p : f.problems) {
        if (p.compare(0, prefix.size(), prefix) != 0 || p.find('\n') != std::string::npos)
            fail("c_table: problem not one NAME:LINE:COLUMN line: " + p);
        int line = 0, column = 0;
        if (std::sscanf(p.c_str() + prefix.size(), "%d:%d: ", &line, &column) != 2 || byte_at(line, column) < 0)
            fail("c_table: problem outside the text: " + p);
    }

    if (!same(f, dmiscan::read_c_tables(kName, text)))
        fail("c_table: the same bytes read twice gave different tables");
    return 0;
}

}  // namespace fuzz
