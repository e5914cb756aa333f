// The fuzz targets' oracle. The scan, the walk, the decoder, the date and
// the location service are the one model of the firmware rules
// (tools/dmiscan/diag/firmware_rules.h, which dmiscan explain prints);
// this file adds the built-in quirk table's effects, written again here
// from the table's rows as an independent oracle, and the comparisons. A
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

// What the built-in quirk table does to a machine with this identity:
// the log lines of its actions in order, the ACPI flags, the port I/O of
// the ICH10 workaround (from the machine's configuration space and ports)
// and whether the trampoline's video flag was set. The keyboard warning's
// web address is the module's own choice: only the text before it is
// compared (kKeyboardWarning).
struct Effects {
    std::vector<std::string> log;
    bool acpi_disabled = false, acpi_ht = false, acpi_noirq = false;
    bool video_reset = false;
    std::vector<std::string> io;  // "in PORT VALUE" / "out PORT VALUE"
};
inline constexpr const char *kKeyboardWarning =
    "<1>Toshiba with broken keyboard detected. If your keyboard sometimes generates 3 keypresses instead of one, see ";
Effects quirks(const Ident &ident, const sim::Config &cfg);
// Compares a trace's log lines from `from` on, its flags, port I/O and video
// flag with e; an empty string when they agree, else what differs.
std::string compare_effects(const sim::Trace &t, size_t from, const Effects &e);

// The checks both boot targets make on a whole boot of cfg: every mapping
// request and the host's answers, the scan's log lines, the identity
// dmi_end_boot released, the built-in table's effects on it (when a table
// was walked) and nothing else logged, and the notes: the BIOS date, then
// the tables dmi_get_table handed out. Any difference ends the process
// through fail(), the message starting with `what`.
void check_boot(const std::string &what, const sim::Trace &t, const sim::Config &cfg);

std::string show(const sim::DateReading &d);

}  // namespace fuzz::model
