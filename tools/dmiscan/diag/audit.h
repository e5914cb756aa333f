// The audit: quirk tables against a fleet, one machine at a time.
//
// Each machine is booted through the module; the built-in rows it matched
// are read from the boot's effects (quirks/builtin.h), and every table's rows are
// matched by the module's dmi_check_system through probe tables. Near
// misses come from the same matcher on variants: the identity booted again
// with trailing and leading blanks trimmed (criteria trimmed alike), or with
// its case folded (criteria folded alike), and the criteria retargeted to
// the sibling slot on the original identity.
//
// Machines with the same nine strings (and the same presence of a table)
// form one identity. The matcher reads nothing but those strings, so a row
// matches, or nearly matches, every machine of an identity alike: the
// variants are booted for an identity's first machine only, and every later
// machine of it is booted once, for its own effects and its check against
// the built-in probe. Memory is flat in the fleet's size and linear in the
// number of distinct identities: per identity its strings, its machine
// count, a few example sources and the rows it hit.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "diag/probes.h"
#include "json_writer.h"
#include "quirks/builtin.h"

namespace dmiscan::diag {

enum NearKind : uint8_t { NearTrim = 1, NearCase = 2, NearSibling = 4, NearMisspelling = 8 };
inline constexpr int kNearKinds = 4;
std::string near_kinds(uint8_t mask);
const char *near_kind_name(int bit);  // 0: "blanks", 1: "case", 2: "sibling-slot", 3: "misspelling"

struct AuditOptions {
    double broad_share = 0.5;   // a row matching more than this share of the fleet is broad
    size_t max_columns = 60;    // identity columns of the text matrix; columns per page of the HTML matrix
    size_t max_listed = 200;    // near-miss groups, errors, disagreements listed one by one in the text
    size_t examples = 3;        // example sources kept per identity
};

// One row's result on one identity.
struct Hit {
    uint32_t table = 0, row = 0;
    bool matched = false;
    uint8_t near = 0;           // NearKind bits, when not matched
};

// Machines with the same nine strings.
struct Identity {
    sim::Slots ident;           // by dmi_field
    bool present = true;        // a table was walked
    uint64_t machines = 0;
    std::vector<std::string> examples;  // the first few sources
    std::vector<Hit> hits;      // by (table, row); rows that neither match nor nearly match are left out
};

struct RowStats {
    uint64_t matched = 0;            // machines
    uint32_t matched_identities = 0;
    std::set<std::string> vendors;   // every system vendor of the matched machines (trimmed, folded)
    uint64_t near[kNearKinds] = {0, 0, 0, 0};  // machines by kind: blanks, case, sibling-slot, misspelling
    uint32_t near_identities = 0;
};

// A near miss: one row, one identity, one fault.
struct NearGroup {
    uint32_t table, row, identity;
    int kind;                        // bit number of NearKind
};

// What booting one machine says, before it is counted: judged by a worker
// process on a fleet, merged in the order of the machines by the parent.
struct Verdict {
    std::string name;
    bool faulted = false;
    std::vector<std::string> errors, disagreements;  // in the order they arose
    std::string key;            // the identity's nine strings (and presence), as one key
    bool judged = false;        // identity carries the rows' results: the first machine of it this judge saw
    Identity identity;          // ident and present always; hits when judged
};
std::string encode(const Verdict &v);
Verdict decode_verdict(const std::string &s);

class Audit {
public:
    Audit(std::vector<RowTable> tables, AuditOptions opt);
    ~Audit();

    // Called for each machine and each watched row it matched or nearly
    // matched, as the machine is added (--list-machines).
    using Listener = std::function<void(const std::string &source, uint32_t table, uint32_t row, const Hit &hit)>;
    void watch(uint32_t table, uint32_t row) { watched_.insert({table, row}); }
    void on_watched(Listener fn) { listener_ = std::move(fn); }

    // Boots one machine (and, for a new identity, its variants) and counts it.
    void add(const std::string &name, const sim::Config &cfg);
    // add() in two halves: judge() boots (in any process holding a copy of
    // this audit), merge() counts, in the order of the machines.
    Verdict judge(const std::string &name, const sim::Config &cfg);
    void merge(Verdict &&v);
    void add_error(const std::string &message) { keep(errors_, errors_total_, message); }
    void add_warning(const std::string &message) { keep(warnings_, warnings_total_, message); }

    uint64_t machines() const { return machines_; }
    const std::vector<RowTable> &tables() const { return tables_; }
    const std::vector<std::vector<RowStats>> &stats() const { return stats_; }
    const std::vector<Identity> &identities() const { return ids_; }
    // Identities by machines, most first (ties: first seen first).
    std::vector<uint32_t> by_machines() const;
    // Every near miss, by table, row, then machines (most first).
    std::vector<NearGroup> near_groups() const;
    uint64_t near_group_count() const { return near_groups_; }
    uint64_t near_machine_count() const { return near_machines_; }
    // "product_name "X " vs "X"; ..." for one near miss.
    std::string near_detail(const NearGroup &n) const;
    // The first max_listed of each, and how many there were.
    const std::vector<std::string> &errors() const { return errors_; }
    uint64_t error_count() const { return errors_total_; }
    const std::vector<std::string> &warnings() const { return warnings_; }
    uint64_t warning_count() const { return warnings_total_; }
    // Machines where the boot's effects and the probe of the built-in rows disagree.
    const std::vector<std::string> &disagreements() const { return disagree_; }
    uint64_t disagreement_count() const { return disagree_total_; }
    uint64_t not_present() const { return not_present_; }

    bool dead(uint32_t t, uint32_t r) const { return stats_[t][r].matched == 0; }
    // Empty when the row is not broad; otherwise why.
    std::string broad(uint32_t t, uint32_t r) const;

    // The audit record (tools/dmiscan/dmiscan.schema.json) with its
    // newline, on one line or, pretty, indented (json_writer.h).
    void write_json(std::ostream &out, bool pretty = false) const;
    std::string text() const;
    // The self-contained page (html.cpp), its title and header naming the run.
    struct PageHeader {
        std::string command_line;  // as a shell would read it back
        std::string version;
        std::string time;          // when the page was written, UTC
    };
    void set_page_header(PageHeader h) { header_ = std::move(h); }
    void write_html(std::ostream &out) const;

private:
    struct Probes;
    // Every row as a row reference object (report.h write_match), by table.
    std::vector<std::vector<std::string>> row_refs() const;
    // The record up to its near misses and identities.
    void write_head(JsonWriter &w) const;
    void write_identity(JsonWriter &w, uint32_t i, const std::vector<std::vector<std::string>> &refs) const;
    std::vector<RowTable> tables_;
    AuditOptions opt_;
    PageHeader header_;
    std::vector<std::unique_ptr<Probes>> probes_;
    // Each criterion's text trimmed and folded, [table][row][criterion]: what the misspelling filter reads.
    std::vector<std::vector<std::vector<std::string>>> spelling_;
    std::vector<std::vector<RowStats>> stats_;
    std::vector<Identity> ids_;
    std::unordered_map<std::string, uint32_t> id_of_;
    std::unordered_set<std::string> judged_;  // identities this copy has judged the rows of
    uint64_t near_groups_ = 0, near_machines_ = 0;
    std::vector<std::string> errors_, disagree_, warnings_;
    uint64_t errors_total_ = 0, disagree_total_ = 0, warnings_total_ = 0;
    std::set<std::pair<uint32_t, uint32_t>> watched_;
    Listener listener_;
    void keep(std::vector<std::string> &list, uint64_t &total, const std::string &line)
    {
        if (total++ < opt_.max_listed)
            list.push_back(line);
    }
    void count(uint32_t id, const std::string &name);
    uint64_t machines_ = 0, not_present_ = 0;
};

// "system vendor / product / board" of an identity, each quoted or (empty).
std::string identity_label(const Identity &id);


}  // namespace dmiscan::diag
