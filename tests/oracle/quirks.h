// The built-in quirk table as the module's suites and the fuzz targets
// expect it: its rows written again from the table's description, not read
// from the module, and what they do to a machine. An independent model:
// nothing here is the module's own code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/boot.h"
#include "sim/identity.h"
#include "sim/sim.h"

namespace oracle {

enum class Action { Keyboard, Video, Ich10, AcpiOff, AcpiHt };

struct Criterion {
    dmi_field slot;
    std::string text;  // a substring of the slot's string
    bool operator==(const Criterion &) const = default;
};

struct Row {
    const char *ident;
    Action action;
    std::vector<Criterion> criteria;  // every one must hold
};

// The table's rows in its order (row n is kRows[n - 1]).
extern const std::vector<Row> kRows;

// The module function that carries out an action, by its symbol name.
const char *callback_name(Action a);

// The keyboard warning's text up to its web address, which is the module's
// own choice: only this much of the line is compared.
inline constexpr const char *kKeyboardWarning =
    "<1>Toshiba with broken keyboard detected. If your keyboard sometimes generates 3 keypresses instead of one, see ";

// What the table does to a machine whose identity is `id`: the log lines
// of its actions in order, the ACPI flags, the port I/O of the ICH10
// workaround (from cfg's configuration space and ports) and the
// trampoline's video word.
struct Effects {
    std::vector<std::string> log;
    bool acpi_disabled = false, acpi_ht = false, acpi_noirq = false;
    std::vector<sim::PortAccess> io;
    uint32_t video_flags_copy = 0, video_flags_image = 0;
};
Effects effects(const sim::Identity &id, const sim::Config &cfg);

// A trace's log lines from `from` on, its ACPI flags, port I/O and video
// words against e: an empty string when they agree, else what differs.
std::string compare(const sim::Trace &t, size_t from, const Effects &e);

}  // namespace oracle
