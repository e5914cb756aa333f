// dmiscan export-c: a --match table as C source for the module's header.
#include <cctype>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>

#include "command.h"
#include "quirks/system_ids.h"
#include "slots.h"
#include "input/error.h"

namespace dmiscan::cli {

namespace {

// A C string literal holding exactly these bytes. Octal escapes take at
// most three digits, so no following character can join one.
std::string c_string(const std::string &bytes)
{
    std::string o = "\"";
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
                std::snprintf(b, sizeof b, "\\%03o", c);
                o += b;
            }
        }
    }
    return o + "\"";
}

bool is_identifier(const std::string &s)
{
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0])))
        return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '_')
            return false;
    return true;
}

std::string default_name(const std::string &path)
{
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (const size_t dot = base.find('.'); dot != std::string::npos && dot > 0)
        base.resize(dot);
    std::string id;
    for (unsigned char c : base)
        id += std::isalnum(c) && c < 0x80 ? char(c) : '_';
    if (id.empty() || std::isdigit(static_cast<unsigned char>(id[0])))
        id = "t_" + id;
    return id + "_dmi_table";
}

// A file name inside a comment: printable, and no "*/" to end it early.
std::string comment_text(const std::string &s)
{
    std::string o;
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7f)
            o += '?';
        else if (c == '/' && !o.empty() && o.back() == '*')
            o += " /";
        else
            o += char(c);
    }
    return o;
}

// The table as C: the entries of the array the scan checks (system_ids.h),
// each with the line of its row.
void write_table(std::ostream &o, const RowTable &t, const std::string &name, const std::string &callback)
{
    const SystemIds ids(t.rows, nullptr);
    o << "/* " << comment_text(t.name) << ": " << t.rows.size() << " row" << (t.rows.size() == 1 ? "" : "s")
      << ", written by dmiscan export-c */\n";
    o << "static const struct dmi_system_id " << name << "[] = {\n";
    for (size_t i = 0; i < ids.size(); i++) {
        const dmi_system_id &d = ids[i];
        o << "\t{\t/* line " << t.rows[i].line << " */\n";
        if (!callback.empty())
            o << "\t\t.callback = " << callback << ",\n";
        o << "\t\t.ident = " << c_string(d.ident) << ",\n";
        // A row without criteria matches every machine: its matches stay all DMI_NONE.
        if (d.matches[0].slot != DMI_NONE) {
            o << "\t\t.matches = {\n";
            for (const dmi_strmatch &m : d.matches)
                if (m.slot != DMI_NONE)
                    o << "\t\t\tDMI_MATCH(" << slot_name(dmi_field(m.slot)).enumerator << ", " << c_string(m.substr) << "),\n";
            o << "\t\t},\n";
        }
        o << "\t},\n";
    }
    o << "\t{ .ident = NULL }\t/* end of table */\n};\n";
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
    if (!callback.empty())
        o << "int " << callback << "(const struct dmi_system_id *);\n\n";
    std::set<std::string> used;
    for (size_t i = 0; i < a.match_tables.size(); i++) {
        const RowTable &t = a.match_tables[i];
        std::string n = a.export_name ? *a.export_name : default_name(t.name);
        for (int k = 2; !used.insert(n).second; k++)
            n = default_name(t.name) + "_" + std::to_string(k);
        if (i)
            o << "\n";
        write_table(o, t, n, callback);
    }
    std::cout << o.str();
    check_stdout(true);
    return 0;
}

}  // namespace dmiscan::cli
