// Names the form of a BIOS date text and warns where dmi_get_date gives zeros.
#include "diag/date_check.h"

#include <initializer_list>

namespace dmiscan::diag {

namespace {

// One run of a form: between min and max characters of a class.
struct Run {
    char cls;  // 'd' a digit, 'a' an ASCII letter, else that character
    int min, max;
};

bool in_class(char cls, char c)
{
    if (cls == 'd')
        return c >= '0' && c <= '9';
    if (cls == 'a')
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return c == cls;
}

// True when the whole text is the runs in order. Neighbouring runs of
// every form have disjoint classes, so taking each run as long as it goes
// is the only way to match: no backtracking, one pass, no recursion.
bool is_form(const std::string &t, std::initializer_list<Run> runs)
{
    size_t i = 0;
    for (const Run &r : runs) {
        int n = 0;
        while (n < r.max && i < t.size() && in_class(r.cls, t[i])) {
            i++;
            n++;
        }
        if (n < r.min)
            return false;
    }
    return i == t.size();
}

// A date's fields stand one blank apart, two where the day is padded
// ("Jan  1 2000"); a longer run of blanks is not a date's.
constexpr int kBlanks = 3;

}  // namespace

std::string date_form(const std::string &t)
{
    if (is_form(t, {{'d', 1, 2}, {'/', 1, 1}, {'d', 1, 2}, {'/', 1, 1}, {'d', 4, 4}})) return "mm/dd/yyyy";
    if (is_form(t, {{'d', 1, 2}, {'/', 1, 1}, {'d', 1, 2}, {'/', 1, 1}, {'d', 2, 2}})) return "mm/dd/yy";
    if (is_form(t, {{'d', 4, 4}, {'/', 1, 1}, {'d', 1, 2}, {'/', 1, 1}, {'d', 1, 2}})) return "yyyy/mm/dd";
    if (is_form(t, {{'d', 4, 4}, {'-', 1, 1}, {'d', 1, 2}, {'-', 1, 1}, {'d', 1, 2}})) return "yyyy-mm-dd";
    if (is_form(t, {{'d', 8, 8}})) return "yyyymmdd";
    if (is_form(t, {{'a', 3, 9}, {'.', 0, 1}, {' ', 1, kBlanks}, {'d', 1, 2}, {',', 0, 1}, {' ', 1, kBlanks}, {'d', 4, 4}}))
        return "Mmm DD YYYY";
    if (is_form(t, {{'d', 1, 2}, {'/', 1, 1}, {'d', 2, 4}})) return "mm/yyyy (month and year only)";
    if (is_form(t, {{'d', 1, 2}, {'.', 1, 1}, {'d', 1, 2}, {'.', 1, 1}, {'d', 2, 4}})) return "dd.mm.yyyy";
    return "other";
}

std::vector<std::string> date_warnings(const std::string &t, const DateReading &r)
{
    std::vector<std::string> w;
    if (!r.exists) {
        w.push_back("no BIOS date string: dmi_get_date reports none, and code that relies on the date sees 0/0/0");
        return w;
    }
    const std::string form = date_form(t);
    if (form == "yyyymmdd" || form == "yyyy-mm-dd" || form == "Mmm DD YYYY" || form == "dd.mm.yyyy")
        w.push_back("the form " + form + " has no '/' that dmi_get_date can use: it gives year, month and day 0");
    else if (form == "yyyy/mm/dd")
        w.push_back("yyyy/mm/dd is read as month/day/year: the day becomes a two-digit year and the month is refused");
    else if (form.rfind("mm/yyyy", 0) == 0)
        w.push_back("month and year only: the day is 0");
    else if (form == "mm/dd/yy") {
        const int yy = r.year % 100;
        w.push_back("two-digit year \"" + t.substr(t.rfind('/') + 1) + "\" is read as " + std::to_string(r.year) +
                    (yy >= 96 ? " (96 to 99 are 19xx, 00 to 95 are 20xx)" : " (00 to 95 are 20xx, 96 to 99 are 19xx)"));
    } else if (form == "other")
        w.push_back("the text is not in month/day/year form");
    if (w.empty() || form == "mm/dd/yy") {
        if (r.year == 0) w.push_back("dmi_get_date gives year 0");
        if (r.month == 0) w.push_back("dmi_get_date gives month 0");
        if (r.day == 0 && r.month != 0) w.push_back("dmi_get_date gives day 0");
    }
    return w;
}

}  // namespace dmiscan::diag
