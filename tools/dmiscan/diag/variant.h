// Damaged and variant copies of a machine: the same memory with its
// structure table rewritten, so that the module can be booted on them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "diag/firmware_rules.h"

namespace dmiscan::diag {

// Where the module's chosen entry point says the table is, and its bytes as
// the host would map them. nullopt when no table would be mapped.
struct TableView {
    uint64_t addr = 0;
    Bytes bytes;
    int num = -1;
};
std::optional<TableView> chosen_table(const sim::Config &cfg);

// The machine with the strings of its decoded type 0, 1 and 2 structures
// passed through `xf`. Every structure keeps its size: a string set that
// shrinks by k bytes gives k zero bytes to its formatted area, which only
// ever holds string numbers 0 past its old end. A string that `xf` would
// empty keeps its text (an empty string would end the set). `changed` says
// whether any byte differs.
sim::Config rewrite_identity(const sim::Config &cfg, const std::function<std::string(const std::string &)> &xf,
                             bool *changed);

// The machine with one table byte replaced.
sim::Config flip_table_byte(const sim::Config &cfg, size_t offset, uint8_t value);

}  // namespace dmiscan::diag
