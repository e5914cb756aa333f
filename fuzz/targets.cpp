// The registry of fuzz targets.
#include "targets.h"

namespace fuzz {

const std::vector<Target> &targets()
{
    static const std::vector<Target> all = {
        {"legacy_boot", legacy_boot}, {"efi_boot", efi_boot},           {"date", date},
        {"match", match},             {"dmiscan_input", dmiscan_input},
        {"c_table", c_table},
    };
    return all;
}

}  // namespace fuzz
