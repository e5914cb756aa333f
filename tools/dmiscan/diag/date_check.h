// Warnings about BIOS date texts that dmi_get_date reads as zeros or with
// a century the firmware did not mean. The numbers always come from the
// module's dmi_get_date; this only names the text's form.
#pragma once

#include <string>
#include <vector>

#include "diag/firmware_rules.h"

namespace dmiscan::diag {

// Form of the text ("mm/dd/yyyy", "yyyymmdd", ...; "other" for none), in
// one pass over it whatever its length: firmware text is not trusted.
std::string date_form(const std::string &text);
std::vector<std::string> date_warnings(const std::string &text, const DateReading &r);

}  // namespace dmiscan::diag
