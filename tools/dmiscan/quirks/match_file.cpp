// Parser of the --match file format (described in match_file.h).
#include "quirks/match_file.h"

#include <cstdint>
#include <cstdio>

#include "fw/text.h"
#include "quirks/c_table.h"
#include "slots.h"
#include "input/error.h"
#include "input/files.h"

namespace dmiscan {

namespace {

// Turns the text of a --match file, or of a C file, into tables of rows. parse_match_text cuts the
// text into lines and gives each one to a LineParser, which moves the cursor `at` forward through
// the line and throws InputError at the first problem. C text goes through read_c_tables instead,
// and from_c reshapes the result into the same Row and RowTable types, collecting problems rather
// than throwing. read_match_text picks between the two by file name and, when the match format
// fails, by trying C. A LineParser only refers to its name and line text, so both must outlive it.
struct LineParser {
    const std::string &name;
    int line;
    const std::string &s;
    size_t at = 0;

    [[noreturn]] void fail(const std::string &problem) const
    {
        throw InputError(name + ":" + std::to_string(line) + ": " + problem);
    }

    static bool blank(char c) { return c == ' ' || c == '\t'; }

    void skip_blanks()
    {
        while (at < s.size() && blank(s[at]))
            at++;
    }
    bool done()
    {
        // Moves the cursor as well as answering: after false, `at` stands on the first character
        // of the next item, which row() and word() rely on.
        skip_blanks();
        return at >= s.size() || s[at] == '#';
    }

    std::string quoted()
    {
        std::string out;
        // Entered with `at` on the opening quote and left with it just past the closing one.
        // `open` is 0-based, so the messages add 1 to give a column.
        const size_t open = at++;
        for (;;) {
            if (at >= s.size())
                fail("unterminated quoted string starting in column " + std::to_string(open + 1));
            const char c = s[at++];
            if (c == '"')
                break;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at >= s.size())
                fail("unterminated quoted string starting in column " + std::to_string(open + 1));
            const char e = s[at++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'x': {
                // Both digits are bounds-checked before `at` moves. For \x41, hi is 4 and lo is 1,
                // giving 4 * 16 + 1 = 65, the letter A.
                const int hi = at < s.size() ? fw::hex_digit(s[at]) : -1;
                const int lo = at + 1 < s.size() ? fw::hex_digit(s[at + 1]) : -1;
                if (hi < 0 || lo < 0)
                    fail("\\x needs two hex digits");
                // The texts are later handed on as C strings (SystemIds::add), where a NUL would
                // cut them short.
                if (hi == 0 && lo == 0)
                    fail("\\x00 cannot occur in a string the module compares");
                out += char(hi * 16 + lo);
                at += 2;
                break;
            }
            default:
                fail(std::string("unknown escape \\") + e);
            }
        }
        // Without this, "ab"cd would silently be read as two items.
        if (at < s.size() && !blank(s[at]) && s[at] != '#')
            fail("expected a blank after the closing quote");
        return out;
    }

    // A bare word or a quoted string; `stop_at_equals` for a criterion's slot.
    std::string word(bool allow_equals)
    {
        // With allow_equals a bare word may hold '=', as an ident can; without it the word stops
        // there and row() rejects the line. A quoted string may hold '=' either way.
        if (at < s.size() && s[at] == '"')
            return quoted();
        const size_t start = at;
        while (at < s.size() && !blank(s[at]) && s[at] != '"' && s[at] != '#' && (allow_equals || s[at] != '=')) {
            // Control bytes (a carriage return, a vertical tab, a form feed...)
            // and a byte-order mark are invisible in an editor: a bare word
            // holding one would silently never match.
            const uint8_t c = uint8_t(s[at]);
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "%02x", c);
                fail(std::string("control byte 0x") + hex + " in column " + std::to_string(at + 1) +
                     " of a bare word; write it inside quotes as \\x" + hex);
            }
            // These three bytes are all above 0x7f, so the control byte test lets them through.
            if (s.compare(at, 3, "\xEF\xBB\xBF") == 0)
                fail("a UTF-8 byte-order mark in column " + std::to_string(at + 1) +
                     (at == 0 && line == 1 ? " (save the file without one)" : " of a bare word"));
            at++;
        }
        if (at < s.size() && s[at] == '"')
            fail("a quote inside a bare word; quote the whole text");
        return s.substr(start, at - start);
    }

    // Call only after done() has returned false: the ident must start at the cursor.
    Row row()
    {
        Row r;
        r.line = line;
        r.ident = word(true);
        // Only a quoted "" gets here empty, since a bare ident has at least the character done()
        // stopped on.
        if (r.ident.empty())
            fail("the row's ident is empty");
        while (!done()) {
            const size_t col = at + 1;
            const size_t start = at;
            while (at < s.size() && s[at] != '=' && !blank(s[at]) && s[at] != '"' && s[at] != '#')
                at++;
            const std::string slot_name = s.substr(start, at - start);
            if (at >= s.size() || s[at] != '=')
                fail("expected SLOT=TEXT in column " + std::to_string(col) + ", found '" +
                     s.substr(start, std::min<size_t>(at - start + 1, 40)) + "'");
            at++;
            const std::optional<dmi_field> slot = slot_by_name(slot_name);
            if (!slot)
                fail("unknown slot '" + slot_name + "' (use bios_vendor, product_name, ... or DMI_BOARD_NAME, ...)");
            // Tested before word() so that a forgotten text is an error, while a quoted "" passes
            // as a deliberate empty text.
            if (at >= s.size() || blank(s[at]) || s[at] == '#')
                fail("empty text after '" + slot_name + "='; write " + slot_name + "=\"\" to match any filled slot");
            Criterion c;
            c.slot = *slot;
            c.text = word(false);
            // For product_name=a=b, word(false) returns "a" and leaves the cursor on the second
            // '='.
            if (at < s.size() && s[at] == '=')
                fail("a bare text cannot contain '='; quote it");
            // Checked before the push, so a row never holds more criteria than the four match
            // places of a dmi_system_id.
            if (r.criteria.size() == 4)
                fail("more than four criteria");
            r.criteria.push_back(std::move(c));
        }
        return r;
    }
};

}  // namespace

RowTable parse_match_text(const std::string &name, const std::string &text)
{
    RowTable t;
    t.name = name;
    size_t pos = 0;
    int line = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without a newline still counts: for "a\nb" the second pass sets nl to 3 and
        // pos to 4, which ends the loop.
        if (nl == std::string::npos)
            nl = text.size();
        std::string s = text.substr(pos, nl - pos);
        pos = nl + 1;
        line++;
        // Drops one carriage return only; a second one inside a bare word is reported as a control
        // byte.
        if (!s.empty() && s.back() == '\r')
            s.pop_back();
        if (s.find('\0') != std::string::npos)
            throw InputError(name + ":" + std::to_string(line) + ": a NUL byte (not a text file?)");
        LineParser p{name, line, s};
        // Blank and comment lines give no row but have been counted, so Row::line stays the line
        // in the file.
        if (p.done())
            continue;
        t.rows.push_back(p.row());
    }
    return t;
}

namespace {

// Read as it is: rows are text a person wrote, never unpacked first.
std::string plain_text(const std::string &path)
{
    const std::vector<uint8_t> b = read_input(path);
    if (container_of(b.data(), b.size()) != Container::Plain)
        throw InputError(path + ": compressed or an archive; a match file is read as plain text");
    return std::string(b.begin(), b.end());
}

bool c_name(const std::string &path)
{
    // The length test keeps the subtraction from wrapping and means that a path of just ".c" is no
    // C name. Case matters: "x.C" does not count.
    const auto ends = [&](const char *x) {
        const std::string e(x);
        return path.size() > e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
    };
    return ends(".c") || ends(".h");
}

MatchFile from_c(const std::string &name, const CFile &c)
{
    MatchFile f;
    f.problems = c.problems;
    for (const CTable &ct : c.tables) {
        RowTable t;
        // The file name is prefixed because one C file can give several tables.
        t.name = name + ":" + ct.array;
        t.c_array = ct.array;
        for (const CRow &cr : ct.rows) {
            Row r;
            r.ident = cr.ident;
            r.line = cr.line;
            for (const CCriterion &cc : cr.criteria)
                r.criteria.push_back({dmi_field(cc.slot), cc.text, cc.exact});
            t.rows.push_back(std::move(r));
        }
        f.tables.push_back(std::move(t));
    }
    return f;
}

}  // namespace

// Reads the match format only, whatever the file's name; read_match_tables is the entry that also
// accepts C.
RowTable parse_match_file(const std::string &path) { return parse_match_text(path, plain_text(path)); }

MatchFile read_match_text(const std::string &name, const std::string &text)
{
    if (c_name(name)) {
        MatchFile f = from_c(name, read_c_tables(name, text));
        // Problems alone do not fail the file as long as one array was found; with none, the first
        // problem is added to the error as the likely reason.
        if (f.tables.empty())
            throw InputError(name + ": no struct dmi_system_id array" +
                             (f.problems.empty() ? std::string() : " (" + f.problems.front() + ")"));
        return f;
    }
    try {
        MatchFile f;
        f.tables.push_back(parse_match_text(name, text));
        return f;
    } catch (const InputError &) {
        // Not the match format: a C file under another name reads as C.
        MatchFile f = from_c(name, read_c_tables(name, text));
        // Rethrows the match format's own error, so a typo in an ordinary match file is reported
        // with its line and not as a missing C array.
        if (f.tables.empty())
            throw;
        return f;
    }
}

// The file is read before read_match_text starts, so a read error is never retried as C.
MatchFile read_match_tables(const std::string &path) { return read_match_text(path, plain_text(path)); }

}  // namespace dmiscan
