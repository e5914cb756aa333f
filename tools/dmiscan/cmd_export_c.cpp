// dmiscan export-c: a --match table as C source for the module's header.
#include <cctype>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>

#include "command.h"
#include "match_file.h"
#include "slots.h"
#include "source.h"

namespace {

using namespace dmiscan;

const char kHelp[] = R"(usage: dmiscan export-c --match FILE [--match FILE]... [--name NAME] [--callback FUNCTION]

Writes each --match table as C source: one array of struct dmi_system_id
(include/dmi.h), a row per line of the file with its criteria as
DMI_MATCH(DMI_..., "text") and a row whose ident is NULL at the end, ready
to paste into the kernel or to #include after dmi.h. Idents and texts are C
string literals with the same bytes (quotes, backslashes, '?' and every byte
that is not printable ASCII escaped), so dmi_check_system matches the array
exactly as dmiscan matches the file. Valid C11 and C++.

  --match FILE         a table in dmiscan's --match format; repeatable, one array each
  --name NAME          the array's name (one table only); default: the file's name
                       without its extension, as a C identifier, and "_dmi_table"
  --callback FUNCTION  every row's callback (declared before the array); default: none
  -h, --help           this help

Exit status: 0 when every table was written, 2 for a usage error or a table
that cannot be read (named on stderr; nothing is written).
)";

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

void write_table(std::ostream &o, const MatchTable &t, const std::string &name, const std::string &callback)
{
    o << "/* " << comment_text(t.path) << ": " << t.rows.size() << " row" << (t.rows.size() == 1 ? "" : "s")
      << ", written by dmiscan export-c */\n";
    o << "static const struct dmi_system_id " << name << "[] = {\n";
    for (const MatchRow &r : t.rows) {
        o << "\t{\t/* line " << r.line << " */\n";
        if (!callback.empty())
            o << "\t\t.callback = " << callback << ",\n";
        o << "\t\t.ident = " << c_string(r.ident) << ",\n";
        // A row without criteria matches every machine: its matches stay all DMI_NONE.
        if (!r.criteria.empty()) {
            o << "\t\t.matches = {\n";
            for (const Criterion &c : r.criteria)
                o << "\t\t\tDMI_MATCH(" << slot_name(c.slot).enumerator << ", " << c_string(c.text) << "),\n";
            o << "\t\t},\n";
        }
        o << "\t},\n";
    }
    o << "\t{ .ident = NULL }\t/* end of table */\n};\n";
}

int run(int argc, char **argv)
{
    std::vector<MatchTable> tables;
    std::string name, callback;
    try {
        for (int i = 1; i < argc; i++) {
            const std::string a = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw InputError(a + ": needs a value");
                return argv[++i];
            };
            if (a == "-h" || a == "--help") {
                std::cout << kHelp;
                return 0;
            } else if (a == "--match") {
                tables.push_back(parse_match_file(value()));
            } else if (a == "--name") {
                name = value();
                if (!is_identifier(name))
                    throw InputError("--name " + name + ": not a C identifier");
            } else if (a == "--callback") {
                callback = value();
                if (!is_identifier(callback))
                    throw InputError("--callback " + callback + ": not a C identifier");
            } else {
                throw InputError(a + ": unknown argument (the tables are given with --match)");
            }
        }
        if (tables.empty())
            throw InputError("no table given (--match FILE)");
        if (!name.empty() && tables.size() > 1)
            throw InputError("--name names one array; " + std::to_string(tables.size()) + " tables given");
    } catch (const InputError &e) {
        std::cerr << "dmiscan export-c: " << e.what() << "\n";
        return 2;
    }
    std::ostringstream o;
    if (!callback.empty())
        o << "int " << callback << "(const struct dmi_system_id *);\n\n";
    std::set<std::string> used;
    for (size_t i = 0; i < tables.size(); i++) {
        std::string n = name.empty() ? default_name(tables[i].path) : name;
        for (int k = 2; !used.insert(n).second; k++)
            n = default_name(tables[i].path) + "_" + std::to_string(k);
        if (i)
            o << "\n";
        write_table(o, tables[i], n, callback);
    }
    std::cout << o.str();
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "dmiscan export-c: cannot write to standard output\n";
        return 2;
    }
    return 0;
}

CommandReg reg("export-c", "a --match table as C source: struct dmi_system_id rows for the kernel", run);

}  // namespace
