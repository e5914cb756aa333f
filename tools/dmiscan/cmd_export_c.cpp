// dmiscan export-c: a --match table as C source for the module's header.
#include <cctype>
#include <cstdio>
#include <ostream>
#include <set>
#include <sstream>

#include "command.h"
#include "quirks/system_ids.h"
#include "slots.h"
#include "input/error.h"
#include "report.h"
#include "streams.h"

namespace dmiscan::cli {

namespace {

// A C string literal holding exactly these bytes. Octal escapes take at
// most three digits, so no following character can join one.
std::string c_string(const std::string &bytes)
{
    std::string o = "\"";
    // The bytes are read as unsigned so that 0xe9 becomes \351; a negative value would print as a
    // far longer octal number and be cut off by the buffer.
    for (unsigned char c : bytes) {
        switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '?': o += "\\?"; break;  // no trigraph can form
        case '\n': o += "\\n"; break;
        case '\t': o += "\\t"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                o += char(c);
            } else {
                char b[8];
                // Three digits are written even for small values: byte 7 followed by the character
                // 1 gives \0071, which C reads as those two characters again.
                std::snprintf(b, sizeof b, "\\%03o", c);
                o += b;
            }
        }
    }
    return o + "\"";
}

bool is_identifier(const std::string &s)
{
    // The empty test comes first because s[0] is read right after it.
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0])))
        return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '_')
            return false;
    return true;
}

// The array's default name: the file name without its last extension (so
// "2023-quirks.v2.match" keeps "2023-quirks.v2"), as an identifier.
std::string default_name(const std::string &path)
{
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (const size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0)
        base.resize(dot);
    std::string id;
    for (unsigned char c : base)
        id += std::isalnum(c) && c < 0x80 ? char(c) : '_';
    if (id.empty() || std::isdigit(static_cast<unsigned char>(id[0])))
        id = "t_" + id;
    return id + "_dmi_table";
}

// The longest string literal every C11 compiler takes (after concatenation):
// a longer text becomes a char array of its own.
constexpr size_t kMaxLiteral = 4095;

// A text as C: a literal, or the name of a char array written to `arrays`.
struct Texts {
    std::string name;    // the table's name, prefix of its arrays
    std::string arrays;  // definitions, written before the table
    int count = 0;

    std::string operator()(const std::string &bytes)
    {
        if (bytes.size() <= kMaxLiteral)
            return c_string(bytes);
        const std::string n = name + "_text" + std::to_string(++count);
        arrays += "static const char " + n + "[] __initconst = {";
        for (size_t i = 0; i < bytes.size(); i++) {
            char b[8];
            std::snprintf(b, sizeof b, "0x%02x,", static_cast<unsigned char>(bytes[i]));
            arrays += (i % 12 ? " " : "\n\t") + std::string(b);
        }
        arrays += "\n\t0\n};\n";
        return n;
    }
};

// The table as C: the entries of the array the scan checks (system_ids.h),
// each with the line of its row. No file name in a comment: a path may
// hold "/*" or "*/".
void write_table(std::ostream &o, const RowTable &t, const std::string &name, const std::string &callback)
{
    const SystemIds ids(t.rows, nullptr);
    Texts text{name, "", 0};
    std::ostringstream body;
    body << "/* " << t.rows.size() << " row" << (t.rows.size() == 1 ? "" : "s") << ", written by dmiscan export-c */\n";
    body << "const struct dmi_system_id " << name << "[] __initconst = {\n";
    for (size_t i = 0; i < ids.size(); i++) {
        const dmi_system_id &d = ids[i];
        body << "\t{\t/* line " << t.rows[i].line << " */\n";
        if (!callback.empty())
            body << "\t\t.callback = " << callback << ",\n";
        body << "\t\t.ident = " << text(d.ident) << ",\n";
        // A row without criteria matches every machine: its matches stay all DMI_NONE.
        if (d.matches[0].slot != DMI_NONE) {
            body << "\t\t.matches = {\n";
            for (size_t k = 0; k < 4 && d.matches[k].slot != DMI_NONE; k++) {
                const dmi_strmatch &m = d.matches[k];
                body << "\t\t\tDMI_MATCH(" << slot_name(dmi_field(m.slot)).enumerator << ", " << text(m.substr) << "),";
                if (k < t.rows[i].criteria.size() && t.rows[i].criteria[k].exact) {
                    body << "\t/* DMI_EXACT_MATCH in the source: a substring here */";
                    err() << "dmiscan export-c: warning: " << escape(t.name) << " row " << i + 1
                              << ": an exact criterion written as DMI_MATCH, which matches a substring\n";
                }
                body << "\n";
            }
            body << "\t\t},\n";
        }
        body << "\t},\n";
    }
    body << "\t{ .ident = NULL }\t/* end of table */\n};\n";
    o << text.arrays << (text.arrays.empty() ? "" : "\n") << body.str();
}

}  // namespace

int run_export_c(const Args &a)
{
    if (!a.sources.empty())
        throw UsageError("export-c takes no machines, only --match tables (" + a.sources.front().path + ")");
    if (a.match_tables.empty())
        throw UsageError("no table given (--match FILE)");
    if (a.export_name && !is_identifier(*a.export_name))
        throw UsageError("--name " + *a.export_name + ": not a C identifier");
    if (a.export_callback && !is_identifier(*a.export_callback))
        throw UsageError("--callback " + *a.export_callback + ": not a C identifier");
    if (a.export_name && a.match_tables.size() > 1)
        throw UsageError("--name names one array; " + std::to_string(a.match_tables.size()) + " tables given");
    const std::string callback = a.export_callback.value_or("");
    std::ostringstream o;
    // Compiles on its own; the callback, static as a driver's is, must be
    // defined in the file that includes or holds these lines.
    o << "#include <dmi.h>\n#include <init.h>\n\n";
    if (!callback.empty())
        o << "static int " << callback << "(const struct dmi_system_id *id);\n\n";
    std::set<std::string> used;
    for (size_t i = 0; i < a.match_tables.size(); i++) {
        const RowTable &t = a.match_tables[i];
        const std::string base = !t.c_array.empty() ? t.c_array : default_name(t.name);
        std::string n = a.export_name ? *a.export_name : base;
        for (int k = 2; !used.insert(n).second; k++)
            n = base + "_" + std::to_string(k);
        if (i)
            o << "\n";
        write_table(o, t, n, callback);
    }
    out() << o.str();
    check_stdout(true);
    return 0;
}

}  // namespace dmiscan::cli
