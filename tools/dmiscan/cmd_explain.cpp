// dmiscan explain: why each machine ends as it does.
#include <ostream>

#include "command.h"
#include "diag/explain.h"
#include "report.h"

namespace dmiscan::cli {

// Explains each machine against the --match tables, as JSON or text on its output with warnings on
// err, through a callback that returns one status per machine.
int run_explain(const Args &a)
{
    return run_each(a, "dmiscan explain", [&](Machine &m, std::ostream &out, std::ostream &err) {
        for (const std::string &w : m.warnings)
            err << "dmiscan explain: " << escape(w) << "\n";
        const diag::Explanation e = diag::explain(m, a.match_tables);
        if (a.json)
            out << record_text(diag::explanation_json(e), a.pretty);
        else
            diag::write_explanation(out, e);
        // Any disagreement takes precedence over the result's own status, which is returned only
        // when the list is empty.
        if (!e.disagreements.empty())
            return 3;
        return exit_status(e.result);
    });
}

}  // namespace dmiscan::cli
