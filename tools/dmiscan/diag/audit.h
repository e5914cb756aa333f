// The audit: quirk tables against a fleet, one machine at a time.
//
// Each machine is booted through the module; the built-in rows it matched
// are read from the boot's effects (rows.h), and every table's rows are
// matched by the module's dmi_check_system through probe tables. Near
// misses come from the same matcher on variants: the identity booted again
// with trailing and leading blanks trimmed (criteria trimmed alike), or with
// its case folded (criteria folded alike), and the criteria retargeted to
// the sibling slot on the original identity.
//
// Memory stays flat in the fleet's size: per-row counters, and a matrix of
// machines grouped by identity, up to max_groups groups; machines beyond
// that fold into one "other identities" column.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diag/rows.h"

namespace dmiscan::diag {

enum NearKind : uint8_t { NearTrim = 1, NearCase = 2, NearSibling = 4 };
std::string near_kinds(uint8_t mask);

struct AuditOptions {
    double broad_share = 0.5;   // a row matching more than this share of the fleet is broad
    size_t max_groups = 400;    // identity groups kept for the matrix
    size_t max_listed = 200;    // near misses listed one by one
};

struct Cell {
    uint32_t matched = 0;       // machines of the group the row matched
    uint8_t near = 0;           // NearKind bits seen in the group
};

struct Group {
    std::string example;        // first machine's name
    uint32_t machines = 0;
    bool present = true;        // a table was walked
    std::array<std::optional<std::string>, 10> ident;
    std::map<std::pair<uint32_t, uint32_t>, Cell> cells;  // (table, row) -> cell
};

struct RowStats {
    uint32_t matched = 0;
    std::set<std::string> vendors;   // system vendors of matched machines (first few)
    bool more_vendors = false;
    uint32_t near[3] = {0, 0, 0};    // machines by kind: trim, case, sibling
};

struct NearMiss {
    uint32_t table, row;
    std::string machine;
    uint8_t kinds;
    std::string detail;              // e.g. "product_name \"X \" vs \"X\""
};

class Audit {
public:
    Audit(std::vector<RowTable> tables, AuditOptions opt);
    ~Audit();

    // Boots one machine (and its variants) and counts it.
    void add(const std::string &name, const sim::Config &cfg);
    void add_error(const std::string &message) { keep(errors_, errors_total_, message); }

    uint64_t machines() const { return machines_; }
    const std::vector<RowTable> &tables() const { return tables_; }
    const std::vector<std::vector<RowStats>> &stats() const { return stats_; }
    const std::vector<Group> &groups() const { return groups_; }
    const std::vector<NearMiss> &near_misses() const { return listed_; }
    uint64_t near_miss_total() const { return near_total_; }
    // The first max_listed of each, and how many there were.
    const std::vector<std::string> &errors() const { return errors_; }
    uint64_t error_count() const { return errors_total_; }
    // Machines where the boot's effects and the probe of the built-in rows disagree.
    const std::vector<std::string> &disagreements() const { return disagree_; }
    uint64_t disagreement_count() const { return disagree_total_; }
    uint64_t not_present() const { return not_present_; }

    bool dead(uint32_t t, uint32_t r) const { return stats_[t][r].matched == 0; }
    // Empty when the row is not broad; otherwise why.
    std::string broad(uint32_t t, uint32_t r) const;

    nlohmann::json json() const;
    // json(), written a group at a time (one line).
    void write_json(std::ostream &out) const;
    std::string text() const;
    std::string html() const;

private:
    struct Probes;
    nlohmann::json json_head() const;  // all but the groups
    nlohmann::json group_json(uint32_t g) const;
    std::vector<RowTable> tables_;
    AuditOptions opt_;
    std::vector<std::unique_ptr<Probes>> probes_;
    std::vector<std::vector<RowStats>> stats_;
    std::vector<Group> groups_;
    std::map<std::string, uint32_t> group_of_;
    std::vector<NearMiss> listed_;
    uint64_t near_total_ = 0;
    std::vector<std::string> errors_, disagree_;
    uint64_t errors_total_ = 0, disagree_total_ = 0;
    void keep(std::vector<std::string> &list, uint64_t &total, const std::string &line)
    {
        if (total++ < opt_.max_listed)
            list.push_back(line);
    }
    uint64_t machines_ = 0, not_present_ = 0;
};

}  // namespace dmiscan::diag
