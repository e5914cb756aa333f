// dmiscan explain: why one machine ends as it does.
#include <iostream>

#include "command.h"
#include "diag/cli.h"
#include "diag/explain.h"

namespace {

using namespace dmiscan;

const char kHelp[] = R"(usage: dmiscan explain [--json] SOURCE

Boots the machine through the module and explains the result:
- every entry-point candidate the scan could consider (each 16-byte position
  of the F segment that holds an anchor, or each EFI address), with the
  checks in the order the scan applies them, expected and found values;
  then the candidate taken and by which rule (SMBIOS 3 preferred, lowest
  address, the EFI fallback), or why none was;
- the walk: each structure visited, which were skipped, where and why it
  stopped (structure count, end-of-table, no whole header left, a string
  set not closed inside the table), and which structure filled each slot;
- the BIOS date: the text, what dmi_get_date returned, and warnings for the
  forms that give zeros or an unexpected century.
The explanation is checked against what the module did (the table it
mapped, "DMI not present", the identity it released, its allocations); a
disagreement is printed and gives exit status 3.

  --json      one JSON document instead of text
  -h, --help  this help

)";

int run(int argc, char **argv)
{
    bool json = false;
    Machine m;
    try {
        const diag::Cli cli = diag::parse_sources(argc, argv, {}, {"--json"});
        for (const std::string &a : cli.rest) {
            if (a == "-h" || a == "--help") {
                std::cout << kHelp << diag::source_help(false)
                          << "\nExit status: 0 when a table was walked, 1 when the module logged \"DMI not present\",\n"
                             "2 for a usage or input error or a fault, 3 when the explanation disagrees with the module.\n";
                return 0;
            }
            json |= a == "--json";
        }
        m = diag::load_one(cli);
    } catch (const InputError &e) {
        std::cerr << "dmiscan explain: " << e.what() << "\n";
        return 2;
    }
    for (const std::string &w : m.warnings)
        std::cerr << "dmiscan explain: " << w << "\n";
    const diag::Explanation e = diag::explain(m);
    if (json)
        std::cout << diag::explanation_json(e).dump(1) << "\n";
    else
        diag::write_explanation(std::cout, e);
    if (!e.disagreements.empty())
        return 3;
    return exit_status(e.result);
}

CommandReg reg("explain", "why a machine ends as it does: entry-point candidates, the walk, the date", run);

}  // namespace
