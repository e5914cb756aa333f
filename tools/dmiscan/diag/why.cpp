// The verdicts of why.h: plain comparisons of the criterion and the value.
#include "diag/why.h"

#include <algorithm>

#include "diag/probes.h"

namespace dmiscan::diag {

const char *why_name(Why w)
{
    switch (w) {
    case Why::Matched: return "matched";
    case Why::Partial: return "partial";
    case Why::Blanks: return "blanks";
    case Why::Case: return "case";
    case Why::Misspelling: return "misspelling";
    case Why::SiblingSlot: return "sibling-slot";
    case Why::Absent: return "absent";
    }
    return "?";
}

int misspelling_bound(size_t length) { return length < 5 ? 0 : length < 12 ? 1 : 2; }

bool may_be_misspelt(const std::string &t, const std::string &v)
{
    const int bound = misspelling_bound(t.size());
    if (!bound)
        return false;
    // A swap of neighbours is one edit but may spoil the two pieces it
    // straddles: 2 * bound + 1 pieces leave one untouched.
    const size_t pieces = 2 * size_t(bound) + 1, len = t.size() / pieces;
    for (size_t p = 0; p < pieces; p++) {
        const size_t at = p * len, n = p + 1 == pieces ? t.size() - at : len;
        if (v.find(std::string_view(t).substr(at, n)) != std::string::npos)
            return true;
    }
    return false;
}

Closest closest_part(const std::string &t, const std::string &v, bool exact)
{
    // Optimal string alignment distance; a substring search lets the match
    // start anywhere in the value (row 0 costs nothing) and end anywhere.
    const size_t m = t.size(), n = v.size();
    std::vector<std::vector<int>> d(m + 1, std::vector<int>(n + 1));
    std::vector<std::vector<size_t>> from(m + 1, std::vector<size_t>(n + 1));
    for (size_t j = 0; j <= n; j++) {
        d[0][j] = exact ? int(j) : 0;
        from[0][j] = exact ? 0 : j;
    }
    for (size_t i = 1; i <= m; i++) {
        d[i][0] = int(i);
        from[i][0] = 0;
        for (size_t j = 1; j <= n; j++) {
            int best = d[i - 1][j - 1] + (t[i - 1] == v[j - 1] ? 0 : 1);
            size_t start = from[i - 1][j - 1];
            if (d[i - 1][j] + 1 < best)
                best = d[i - 1][j] + 1, start = from[i - 1][j];
            if (d[i][j - 1] + 1 < best)
                best = d[i][j - 1] + 1, start = from[i][j - 1];
            if (i > 1 && j > 1 && t[i - 1] == v[j - 2] && t[i - 2] == v[j - 1] && d[i - 2][j - 2] + 1 < best)
                best = d[i - 2][j - 2] + 1, start = from[i - 2][j - 2];
            d[i][j] = best;
            from[i][j] = start;
        }
    }
    Closest c;
    if (exact) {
        c.edits = d[m][n];
        c.length = n;
        return c;
    }
    // Fewest edits; among equals a part that ends where a word does (a
    // whole "LENOVO" rather than "LENOV"), then the one closest in length.
    const auto gap = [&](size_t l) { return l > m ? l - m : m - l; };
    const auto word_end = [&](size_t j) { return j == n || v[j] == ' ' || v[j] == '\t'; };
    c.edits = int(m) + 1;
    bool best_end = false;
    for (size_t j = 0; j <= n; j++) {
        const size_t len = j - from[m][j];
        const bool end = word_end(j);
        if (d[m][j] < c.edits ||
            (d[m][j] == c.edits && (end > best_end || (end == best_end && gap(len) < gap(c.length))))) {
            c.edits = d[m][j];
            c.at = from[m][j];
            c.length = len;
            best_end = end;
        }
    }
    return c;
}

namespace {

bool holds(const std::string &value, const std::string &text, bool exact)
{
    return exact ? value == text : value.find(text) != std::string::npos;
}

// Blanks, then case, on one value: the text that would match, or nullopt.
std::optional<std::string> fix_by(Why w, const std::string &value, const std::string &text, bool exact)
{
    const std::string tt = trim_blanks(text);
    if (w == Why::Blanks) {
        if (exact)
            return trim_blanks(value) == tt && !tt.empty() ? std::optional<std::string>(value) : std::nullopt;
        return !tt.empty() && value.find(tt) != std::string::npos ? std::optional<std::string>(tt) : std::nullopt;
    }
    const std::string fv = fold_case(value), ft = fold_case(tt);
    if (ft.empty())
        return std::nullopt;
    if (exact)
        return trim_blanks(fv) == ft ? std::optional<std::string>(value) : std::nullopt;
    const size_t at = fv.find(ft);
    return at == std::string::npos ? std::nullopt : std::optional<std::string>(value.substr(at, ft.size()));
}

}  // namespace

CriterionWhy judge_criterion(int slot, const std::string &text, bool exact, const Ident &ident)
{
    CriterionWhy c;
    c.slot = slot;
    c.text = text;
    c.exact = exact;
    c.fix_slot = slot;
    if (slot > 0 && slot < int(ident.size()))
        c.firmware = ident[size_t(slot)];
    if (c.firmware && holds(*c.firmware, text, exact)) {
        c.verdict = Why::Matched;
        c.fix_text = text;
        return c;
    }
    if (c.firmware) {
        for (Why w : {Why::Blanks, Why::Case})
            if (std::optional<std::string> f = fix_by(w, *c.firmware, text, exact)) {
                c.verdict = w;
                c.fix_text = f;
                return c;
            }
        if (exact && !text.empty() && holds(*c.firmware, text, false)) {
            c.verdict = Why::Partial;
            c.fix_text = *c.firmware;
            return c;
        }
        const std::string ft = fold_case(trim_blanks(text));
        const int bound = misspelling_bound(ft.size());
        const std::string fv = fold_case(*c.firmware);
        const Closest k = closest_part(ft, fv, exact);
        // Model numbers differ in their digits ("DL580 G5" and "DL585 G2"):
        // a part whose digits are not the criterion's is another model. A
        // letter o, i or l next to a digit ("R63O") counts as 0 or 1 (both
        // sides folded already).
        const auto digits = [](std::string_view x) {
            const auto digit = [&](size_t k) { return k < x.size() && x[k] >= '0' && x[k] <= '9'; };
            std::string d;
            for (size_t k = 0; k < x.size(); k++) {
                const char ch = x[k];
                const bool near_digit = (k && digit(k - 1)) || digit(k + 1);
                const char f = near_digit && ch == 'o' ? '0' : near_digit && (ch == 'i' || ch == 'l') ? '1' : ch;
                if (f >= '0' && f <= '9')
                    d += f;
            }
            return d;
        };
        if (bound && k.edits <= bound && digits(ft) == digits(std::string_view(fv).substr(k.at, k.length))) {
            c.verdict = Why::Misspelling;
            c.edits = k.edits;
            c.fix_text = c.firmware->substr(k.at, k.length);
            return c;
        }
    }
    const int sib = slot > 0 && slot < int(ident.size()) ? int(sibling_slot(dmi_field(slot))) : 0;
    if (sib && ident[size_t(sib)]) {
        const std::string &sv = *ident[size_t(sib)];
        std::optional<std::string> f;
        if (holds(sv, text, exact))
            f = text;
        else if (!(f = fix_by(Why::Blanks, sv, text, exact)))
            f = fix_by(Why::Case, sv, text, exact);
        if (f) {
            c.verdict = Why::SiblingSlot;
            c.fix_slot = sib;
            c.fix_text = f;
            return c;
        }
    }
    c.verdict = Why::Absent;
    if (c.firmware)
        c.fix_text = *c.firmware;  // the value itself: the narrowest text that holds
    return c;
}

RowWhy judge_row(const std::vector<CriterionWhy> &criteria)
{
    RowWhy r;
    r.criteria = criteria;
    r.matched = std::all_of(criteria.begin(), criteria.end(), [](const CriterionWhy &c) { return c.verdict == Why::Matched; });
    return r;
}

}  // namespace dmiscan::diag
