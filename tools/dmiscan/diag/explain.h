// Why a machine ends as it does: the entry-point candidates and the rule
// that took one, the walk and where it stopped, which structure filled
// each identity slot, and the BIOS date. The real boot runs beside it and
// check_agreement compares the two.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diag/date_check.h"
#include "diag/firmware_rules.h"
#include "run.h"

namespace dmiscan::diag {

struct Explanation {
    bool efi = false;
    EntryPointChoice ep;
    bool table_mapped = false;     // a candidate was taken and its table mapping granted
    uint64_t table_addr = 0;
    Bytes table;                   // as mapped
    std::optional<Walk> walk;
    std::string date_text;
    DateReading date;              // from the module's dmi_get_date
    std::vector<std::string> date_warnings;
    Result result;                 // the real boot
    std::vector<std::string> disagreements;  // empty when the explanation agrees with the boot
};

// Predictions from the machine's bytes only.
Explanation predict(const sim::Config &cfg);

// What of the prediction the boot's trace contradicts: the table mapping
// (address and length of the last mapping request), "DMI not present",
// each identity slot as dmi_end_boot released it, and the number of
// identity allocations. Empty when all agree.
std::vector<std::string> check_agreement(const Explanation &e, const sim::Trace &t);

// predict, the real boot, the date and the agreement.
Explanation explain(const Machine &m);

void write_explanation(std::ostream &out, const Explanation &e);
nlohmann::json explanation_json(const Explanation &e);

}  // namespace dmiscan::diag
