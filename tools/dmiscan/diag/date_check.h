// Warnings about BIOS date texts that dmi_get_date reads as zeros or with
// a century the firmware did not mean. The numbers always come from the
// module's dmi_get_date; this only names the text's form.
#pragma once

#include <string>
#include <vector>

namespace dmiscan::diag {

struct DateReading {
    bool exists = false;
    int year = 0, month = 0, day = 0;  // as dmi_get_date returned them
};

// Form of the text ("mm/dd/yyyy", "yyyymmdd", ...) and the warnings for it.
std::string date_form(const std::string &text);
std::vector<std::string> date_warnings(const std::string &text, const DateReading &r);

}  // namespace dmiscan::diag
