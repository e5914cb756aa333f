// The fuzz targets' oracle. The scan, the walk, the decoder, the date and
// the location service are the one model of the firmware rules
// (tools/dmiscan/diag/firmware_rules.h, which dmiscan explain prints); the
// built-in quirk table's effects are the independent oracle the module's
// suites use too (tests/oracle/quirks.h); this file makes the comparisons. A
// target compares what the module did with what the model says and fails
// on any difference, so a wrong answer is found as surely as a crash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diag/firmware_rules.h"
#include "harness.h"

namespace fuzz::model {

namespace rules = dmiscan::diag;

// The model's identity in the harness's form (slots 0..9).
Ident ident_of(const rules::Ident &id);

// The built-in quirk table's effects on a machine of this identity (the
// oracle the module's suites share, tests/oracle/quirks.h) against the
// trace from log line `from` on: its log lines, ACPI flags, port I/O and
// video words. An empty string when they agree, else what differs.
std::string compare_quirks(const sim::Trace &t, size_t from, const Ident &ident, const sim::Config &cfg);

// The checks of a boot of table_machine (harness.h), whose scan logs one
// presence line: the identity dmi_end_boot released is want, and the
// built-in table's effects on it follow the presence line. A difference
// ends the process through fail(), the message starting with `what`.
void check_identity(const std::string &what, const sim::Trace &t, const Ident &want, const sim::Config &cfg);

// The checks both boot targets make on a whole boot of cfg: every mapping
// request and the host's answers, the scan's log lines, the identity
// dmi_end_boot released, the built-in table's effects on it (when a table
// was walked) and nothing else logged, and the answers: the BIOS date,
// then the tables dmi_get_table handed out. Any difference ends the process
// through fail(), the message starting with `what`.
void check_boot(const std::string &what, const sim::Trace &t, const sim::Config &cfg);

std::string show(const sim::DateReading &d);

}  // namespace fuzz::model
