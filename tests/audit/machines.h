// The firmware corpus for the audit, explain and degrade tests; their small
// machines come from fw/machine.h.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fw/firmware.h"
#include "fw/machine.h"
#include "sim/sim.h"

namespace audit_test {

// The corpus beside the checkout, or empty when absent.
inline std::string corpus()
{
    const char *d = std::getenv("DMI_FIRMWARE_DIR");
    std::string dir = d ? d : DMI_FIRMWARE_DIR;
    return std::filesystem::is_directory(dir) ? dir : std::string();
}

inline std::vector<std::string> corpus_items()
{
    std::vector<std::string> r;
    const std::string dir = corpus();
    if (dir.empty())
        return r;
    for (auto &e : std::filesystem::directory_iterator(dir))
        if (e.is_directory())
            r.push_back(e.path().string());
    std::sort(r.begin(), r.end());
    return r;
}

}  // namespace audit_test
