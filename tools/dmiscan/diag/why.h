// Why a quirk row misses a machine: each criterion against the firmware's
// value, the fault that separates them, and the smallest change to the row
// that would make it match.
//
// Verdicts, in the order they are tried: matched; blanks (matches once the
// blanks at either end of both are trimmed); case (matches with the ASCII
// case of both folded); partial (an exact criterion that is only a part of
// the value); misspelling (a part of the firmware's value within
// misspelling_bound edits of the criterion, a swap of two neighbours one
// edit, and holding the same digits: a model number that differs is another
// model); sibling-slot (the sibling slot holds it: board name and product
// name, board vendor and system vendor); absent (nothing close).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "sim/identity.h"

namespace dmiscan::diag {

enum class Why { Matched, Blanks, Case, Partial, Misspelling, SiblingSlot, Absent };
const char *why_name(Why w);  // "matched", "blanks", "case", "partial", "misspelling", "sibling-slot", "absent"

// The most edits a criterion of `length` bytes may be from the firmware's
// value to be called misspelt: none below 5 bytes, where every short text
// is a few edits from some part of any value; 1 up to 11; then 2.
int misspelling_bound(size_t length);

// Edits (insert, delete, replace, swap of neighbours) from `text` to the
// closest part of `value` (the whole value when exact), and that part.
struct Closest {
    int edits = 0;
    size_t at = 0, length = 0;
};
Closest closest_part(const std::string &text, const std::string &value, bool exact);

// A cheap test that lets through every text within misspelling_bound edits
// of a part of the value (both already trimmed and folded as
// judge_criterion folds them): cut into 2 * bound + 1 pieces, one of them
// occurs unchanged. A fleet's audit asks it of every row and identity;
// only what passes is measured.
bool may_be_misspelt(const std::string &text, const std::string &value);

using Ident = sim::Slots;  // [dmi_field], [DMI_NONE] unused

struct CriterionWhy {
    int slot = 0;
    std::string text;
    bool exact = false;
    std::optional<std::string> firmware;  // the slot's value; nullopt: empty
    Why verdict = Why::Absent;
    int edits = 0;                        // misspelling
    // The change: the criterion with fix_slot and fix_text matches; no
    // fix_text means no text can (the slot is empty): drop the criterion.
    int fix_slot = 0;
    std::optional<std::string> fix_text;
};

// One criterion against the identity, by the module's rule: a substring
// (or, exact, the whole value) of a slot that holds a string.
CriterionWhy judge_criterion(int slot, const std::string &text, bool exact, const Ident &ident);

struct RowWhy {
    std::vector<CriterionWhy> criteria;
    bool matched = false;  // every criterion matched
};
RowWhy judge_row(const std::vector<CriterionWhy> &criteria);

}  // namespace dmiscan::diag
