// dmiscan explain: why one machine ends as it does.
#include <iostream>

#include "command.h"
#include "diag/explain.h"
#include "report.h"

namespace dmiscan::cli {

int run_explain(const Args &a)
{
    Machine m;
    try {
        m = load_one(a);
    } catch (const InputError &e) {
        std::cerr << "dmiscan explain: " << escape(e.what()) << "\n";
        return 2;
    }
    for (const std::string &w : m.warnings)
        std::cerr << "dmiscan explain: " << escape(w) << "\n";
    const diag::Explanation e = diag::explain(m);
    if (a.json)
        std::cout << record_text(diag::explanation_json(e), a.pretty);
    else
        diag::write_explanation(std::cout, e);
    if (!e.disagreements.empty())
        return 3;
    return exit_status(e.result);
}

}  // namespace dmiscan::cli
