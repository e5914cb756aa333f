// Names the form of a BIOS date text and warns where dmi_get_date gives zeros.
#include "diag/date_check.h"

#include <cctype>
#include <regex>

namespace dmiscan::diag {

namespace {

bool all(const std::string &s, const std::regex &re) { return std::regex_match(s, re); }

}  // namespace

std::string date_form(const std::string &t)
{
    static const std::regex mdy4(R"(\d{1,2}/\d{1,2}/\d{4})"), mdy2(R"(\d{1,2}/\d{1,2}/\d{2})"),
        ymd_slash(R"(\d{4}/\d{1,2}/\d{1,2})"), ymd_dash(R"(\d{4}-\d{1,2}-\d{1,2})"), ymd8(R"(\d{8})"),
        mon_dd_yyyy(R"([A-Za-z]{3,9}\.? +\d{1,2},? +\d{4})"), my(R"(\d{1,2}/\d{2,4})"),
        dmy_dot(R"(\d{1,2}\.\d{1,2}\.\d{2,4})");
    if (all(t, mdy4)) return "mm/dd/yyyy";
    if (all(t, mdy2)) return "mm/dd/yy";
    if (all(t, ymd_slash)) return "yyyy/mm/dd";
    if (all(t, ymd_dash)) return "yyyy-mm-dd";
    if (all(t, ymd8)) return "yyyymmdd";
    if (all(t, mon_dd_yyyy)) return "Mmm DD YYYY";
    if (all(t, my)) return "mm/yyyy (month and year only)";
    if (all(t, dmy_dot)) return "dd.mm.yyyy";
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
