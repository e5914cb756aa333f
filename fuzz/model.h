// Reference model of the module's observable behaviour, written from the
// rules of the table format and of the boot-time scan, date and matching,
// independently of the module's code: the fuzz targets' oracle. A target
// compares what the module did with what the model says and fails on any
// difference, so a wrong answer is found as surely as a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace fuzz::model {

// The simulated heap's fault injection, as the machine was configured.
struct Heap {
    int fail_nth = 0;                   // 1-based allocation that fails; 0: none
    std::optional<uint64_t> fail_size;  // every allocation of this size fails
    int calls = 0;
    int failed = 0;
    bool alloc(uint64_t size);
};

// Walks a structure table (num < 0: no count limit) and fills the
// identity the way the decoder does: first supplier of a slot wins, a
// failed allocation leaves the slot empty for a later structure.
void walk(const Bytes &table, int num, Ident &ident, Heap &heap);

// The entry point the legacy boot-time scan chooses in the F segment.
struct Found {
    bool v3 = false;
    uint64_t base = 0;
    uint32_t len = 0;
    int num = -1;
    uint8_t revision = 0, major = 0, minor = 0;
};
std::optional<Found> legacy_scan(const Bytes &fseg);

// The presence line the walk logs for a chosen legacy entry point (empty
// when it logs none).
std::string presence_line(const Found &f, bool around_smbios2);

// What dmi_get_table hands out on a legacy machine, call after call, as
// "table KIND BASE LEN" notes.
std::vector<std::string> legacy_tables(const Bytes &fseg);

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

// The checks both boot targets make once their model has worked out the
// boot: the module's log starts with `log`, the identity dmi_end_boot
// released is `ident`, the built-in table's effects follow from it (when a
// table was walked) and nothing else logs, and the notes are the BIOS
// date, then `tables` as legacy_tables gives them. Any difference ends the
// process through fail(), the message starting with `what`.
void check_boot(const std::string &what, const sim::Trace &t, const std::vector<std::string> &log,
                const Ident &ident, bool walked, const sim::Config &cfg, const std::vector<std::string> &tables);

// dmi_get_date for a slot.
struct Date {
    bool exists = false;
    int year = 0, month = 0, day = 0;
    bool operator==(const Date &) const = default;
};
Date date(const Ident &ident, int field);
std::string show(const Date &d);

}  // namespace fuzz::model
