// The man page and the bash completion, written from the option and command
// tables, so they say what --help says.
#include <cstring>
#include <ostream>
#include <sstream>

#include "command.h"
#include "inventory/inventory.h"
#include "inventory/rows.h"
#include "slots.h"

namespace dmiscan::cli {

namespace {

// getline drops each newline, so a final newline adds no extra line and an empty text gives none.
// Blank lines inside the text stay as empty strings, which roff_text turns into paragraph breaks.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// Roff-safe text: backslashes and hyphens escaped, no control word at a line start.
std::string esc(const std::string &s)
{
    std::string r;
    for (char c : s) {
        if (c == '\\')
            r += "\\e";
        else if (c == '-')
            r += "\\-";
        else
            r += c;
    }
    // Only the first character of the whole string is guarded, so callers pass one line at a time.
    // A line ".fi" comes out as "\&.fi": the zero-width \& keeps roff from running it as a
    // request.
    if (!r.empty() && (r[0] == '.' || r[0] == '\''))
        r = "\\&" + r;
    return r;
}

// A help text as roff: "- " lines are bullets (two-blank lines continue
// them), lines indented by four blanks are kept as they are, a blank line
// starts a paragraph.
void roff_text(std::ostream &out, const std::string &text)
{
    // verbatim means an .RS/.nf block is open and still needs its .fi/.RE; bullet means the last
    // .IP item can still take continuation lines.
    bool verbatim = false, bullet = false;
    for (const std::string &l : lines_of(text)) {
        const bool indented4 = l.rfind("    ", 0) == 0;
        // The block is closed before anything else is written, or the next text would stay
        // indented and unfilled. A blank line closes it too, and a later indented line opens a new
        // one.
        if (verbatim && !indented4) {
            out << ".fi\n.RE\n";
            verbatim = false;
        }
        if (l.empty()) {
            out << ".PP\n";
            bullet = false;
        } else if (l.rfind("- ", 0) == 0) {
            out << ".IP \\(bu 2\n" << esc(l.substr(2)) << "\n";
            // The four-blank test has to come before the two-blank one below, since a line with
            // four leading blanks matches both.
            bullet = true;
        } else if (indented4) {
            if (!verbatim)
                out << ".RS 4\n.nf\n";
            verbatim = true;
            out << esc(l.substr(4)) << "\n";
        } else if (bullet && l.rfind("  ", 0) == 0) {
            out << esc(l.substr(2)) << "\n";
        } else {
            // Plain text right after a bullet needs .PP to leave the indentation that .IP set;
            // otherwise it would read as part of the item.
            if (bullet)
                out << ".PP\n";
            bullet = false;
            out << esc(l) << "\n";
        }
    }
    // A text that ends inside a block would otherwise leave no-fill mode on for whatever the page
    // writes next.
    if (verbatim)
        out << ".fi\n.RE\n";
}

// Folds a wrapped help text into one line, so that esc's guard on the first character covers all
// of it.
std::string joined(const std::string &help)
{
    std::string s;
    for (const std::string &l : lines_of(help))
        s += (s.empty() ? "" : " ") + l;
    return s;
}

std::string format_names()
{
    std::string s;
    for (const inventory::FormatName &f : inventory::kFormatNames)
        s += std::string(s.empty() ? "" : " ") + f.name;
    return s;
}

std::string keywords(bool all_spellings)
{
    if (!all_spellings)
        return keyword_list();
    std::string s;
    for (const inventory::Keyword &k : inventory::kKeywords)
        s += std::string(s.empty() ? "" : " ") + k.name;
    for (const SlotName &n : sim::kSlotNames)
        s += std::string(" ") + n.key + " " + n.enumerator;
    return s;
}

// .TP takes the next output line as its tag, so the short name, long name and value must share one
// line, and the help starts only after the newline.
void roff_option(std::ostream &out, const Option &o)
{
    out << ".TP\n";
    if (o.short_name)
        out << "\\fB\\-" << o.short_name << "\\fR, ";
    out << "\\fB" << esc(std::string("--") + o.name) << "\\fR";
    if (o.value)
        out << " \\fI" << esc(o.value) << "\\fR";
    out << "\n" << esc(joined(o.help));
    if (o.complete == Complete::Keyword)
        out << " " << esc(keywords(false));
    out << "\n";
}

// An option is listed when its command mask shares at least one bit with `bit`, in the order of
// the table.
void roff_options(std::ostream &out, Group g, unsigned bit, unsigned exclude = 0)
{
    for (const Option &o : options())
        if (o.group == g && (o.commands & bit) && !(o.commands & exclude))
            roff_option(out, o);
}

// Words for the completion: every option of the command, as "--name" (and "-x").
std::string option_words(unsigned bit)
{
    std::string s;
    for (const Option &o : options()) {
        if (!(o.commands & bit))
            continue;
        // A name that is already in the list is skipped. The trailing blank is part of the search,
        // so "--in " is not mistaken for a repeat because of "--input ".
        if (s.find(std::string("--") + o.name + " ") != std::string::npos)
            continue;
        s += std::string("--") + o.name + " ";
        if (o.short_name)
            s += std::string("-") + o.short_name + " ";
    }
    if (!s.empty())
        s.pop_back();
    return s;
}

// The options whose value is completed as `kind`, as a case pattern ("--a|--b").
std::string value_pattern(Complete kind)
{
    std::string s;
    for (const Option &o : options()) {
        if (!o.value || o.complete != kind)
            continue;
        const std::string words = (o.short_name ? std::string("-") + o.short_name + "|" : "") + "--" + o.name;
        // Bars around both sides make this a whole-word test: "|--in|" is not found in
        // "|--input|". Without it, an option listed twice would repeat in the pattern.
        if (("|" + s + "|").find("|" + words + "|") != std::string::npos)
            continue;
        s += (s.empty() ? "" : "|") + words;
    }
    return s;
}

}  // namespace

void write_man_page(std::ostream &out)
{
    const Command &scan = scan_command();
    out << ".\\\" Generated from dmiscan's option and command tables (tools/dmiscan/command.cpp).\n"
        << ".TH DMISCAN 1 \"\" \"dmiscan " << esc(version()) << "\" \"User Commands\"\n"
        << ".nh\n.ad l\n"
        << ".SH NAME\n"
        << "dmiscan \\- the firmware\\-identity module's boot sequence on simulated machines\n"
        << ".SH SYNOPSIS\n"
        << ".B dmiscan\n" << esc(scan.synopsis) << "\n.br\n";
    // The entry with an empty name has no command word to print, so it is left out here and in the
    // command sections below.
    for (const Command &c : commands())
        if (*c.name)
            out << ".B dmiscan " << c.name << "\n" << esc(joined(c.synopsis)) << "\n.br\n";
    out << ".SH DESCRIPTION\n";
    roff_text(out, scan.description);
    out << ".SH SOURCES\n";
    roff_text(out, kSourcePathHelp);
    roff_options(out, Group::Source, kAll);
    out << ".SH \"BOOT AND HOST OPTIONS\"\nThe same for every machine of a run.\n";
    roff_options(out, Group::Host, kAll);
    out << ".SH \"OUTPUT OPTIONS\"\n";
    // Output options differ between commands, so only those of kScan appear here; each command's
    // own follow in its section, picked by c.bit.
    roff_options(out, Group::Output, kScan);
    out << ".SH \"GENERAL OPTIONS\"\n";
    roff_options(out, Group::General, kAll);
    out << ".SH COMMANDS\n"
        << "Every command but export-c (which takes only --match tables) takes the\nsources and the boot and host options above, and every command takes\n"
        << ".BR \\-\\-help .\n";
    for (const Command &c : commands()) {
        if (!*c.name)
            continue;
        out << ".SS \"dmiscan " << c.name << "\"\n" << esc(c.summary) << ".\n.PP\n";
        roff_text(out, c.description);
        out << ".PP\nOptions:\n";
        roff_options(out, Group::Output, c.bit);
        roff_options(out, Group::Command, c.bit);
        out << ".PP\n";
        roff_text(out, c.exit_status);
    }
    out << ".SH \"MATCH FILE FORMAT\"\n";
    roff_text(out, kMatchFormatHelp);
    out << ".SH \"EXIT STATUS\"\n";
    roff_text(out, scan.exit_status);
    out << ".SH FILES\n.TP\n.I /sys/firmware/dmi/tables\nthe running machine's tables "
           "(smbios_entry_point and DMI)\n"
        << ".SH \"SEE ALSO\"\n.BR dmidecode (8)\n";
}

void write_bash_completion(std::ostream &out)
{
    std::string cmds;
    for (const Command &c : commands())
        if (*c.name)
            cmds += std::string(cmds.empty() ? "" : " ") + c.name;
    std::string cmd_pattern = cmds;
    for (char &ch : cmd_pattern)
        if (ch == ' ')
            ch = '|';
    out << "# bash completion for dmiscan " << version() << ", generated from its option table.\n"
        << "_dmiscan()\n{\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd=\n"
        << "    # --opt=value: bash splits at '='\n"
        << "    if [[ $cur == = ]]; then\n        cur=\n"
        << "    elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then\n        prev=${COMP_WORDS[COMP_CWORD-2]}\n    fi\n"
        << "    if [[ $COMP_CWORD -gt 1 ]]; then\n"
        << "        case ${COMP_WORDS[1]} in " << cmd_pattern << ") cmd=${COMP_WORDS[1]} ;; esac\n    fi\n"
        << "    case $prev in\n";
    const std::pair<Complete, std::string> values[] = {
        {Complete::File, "COMPREPLY=($(compgen -f -- \"$cur\"))"},
        {Complete::Dir, "COMPREPLY=($(compgen -d -- \"$cur\"))"},
        {Complete::Keyword, "COMPREPLY=($(compgen -W \"" + keywords(true) + "\" -- \"$cur\"))"},
        {Complete::Format, "COMPREPLY=($(compgen -W \"" + format_names() + "\" -- \"$cur\"))"},
        {Complete::None, "COMPREPLY=()"},
    };
    for (const auto &[kind, action] : values)
        if (const std::string p = value_pattern(kind); !p.empty())
            out << "        " << p << ")\n            " << action << "; return ;;\n";
    out << "    esac\n"
        << "    local opts\n"
        << "    case $cmd in\n";
    for (const Command &c : commands())
        out << "        " << (*c.name ? c.name : "''") << ") opts=\"" << option_words(c.bit) << "\" ;;\n";
    out << "    esac\n"
        << "    if [[ $cur == -* ]]; then\n"
        << "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
        << "        return\n"
        << "    fi\n"
        << "    COMPREPLY=()\n"
        << "    if [[ $COMP_CWORD -eq 1 ]]; then\n"
        << "        COMPREPLY=($(compgen -W \"" << cmds << "\" -- \"$cur\"))\n"
        << "    fi\n"
        << "    COMPREPLY+=($(compgen -f -- \"$cur\"))\n"
        << "}\n"
        << "complete -o filenames -F _dmiscan dmiscan\n";
}

}  // namespace dmiscan::cli
