// Why a machine ends as it does: the entry-point candidates and the rule
// that took one, the walk and where it stopped, which structure filled
// each identity slot, and the BIOS date. The real boot runs beside it and
// check_agreement compares the two.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "diag/date_check.h"
#include "diag/explain_rows.h"
#include "diag/firmware_rules.h"
#include "run.h"

namespace dmiscan::diag {

// The model's account of the scan (firmware_rules.h), then the real boot.
struct Explanation : Scan {
    bool efi = false;
    std::string date_text;
    DateReading date;              // from the module's dmi_get_date
    std::vector<std::string> date_warnings;
    Result result;                 // the real boot
    std::vector<std::string> disagreements;  // empty when the explanation agrees with the boot
    RowsExplained rows;            // the built-in rows and the --match tables' against this machine
};

// Predictions from the machine's bytes only.
Explanation predict(const sim::Config &cfg);

// What of the prediction the boot's trace contradicts: every mapping
// request and the host's answer, the scan's log lines (which the built-in
// table's lines follow), "DMI not present", each identity slot as
// dmi_end_boot released it, the number of identity allocations and, when
// given, what dmi_get_date returned for the BIOS date. Empty when all agree.
std::vector<std::string> check_agreement(const Explanation &e, const sim::Trace &t,
                                         const std::optional<DateReading> &module_date = std::nullopt);

// predict, the real boot, the date, the quirk rows (the built-in table and
// `user`) and the agreement.
Explanation explain(const Machine &m, const std::vector<RowTable> &user = {});

void write_explanation(std::ostream &out, const Explanation &e);
// The explain record (tools/dmiscan/dmiscan.schema.json) on one line, without the newline.
std::string explanation_json(const Explanation &e);

}  // namespace dmiscan::diag
