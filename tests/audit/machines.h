// Small machines for the audit, explain and degrade tests: entry points in
// the F segment or handed over by EFI, tables from the firmware builders.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fw/firmware.h"
#include "sim/sim.h"

namespace audit_test {

inline constexpr uint64_t kTable = 0x100000;  // where built tables go

// A legacy machine: `ep` at F-segment offset `at`, `table` at kTable.
inline sim::Config legacy(const fw::Bytes &ep, size_t at, const fw::Bytes &table)
{
    sim::Config c;
    c.memory.push_back({sim::kFsegBase, fw::fseg_with(ep, at)});
    c.memory.push_back({kTable, table});
    return c;
}

inline fw::Bytes dmi_ep(const fw::Table &t, int num = -1)
{
    fw::DmiEp e;
    e.size = uint16_t(t.bytes().size());
    e.address = uint32_t(kTable);
    e.num_structures = num < 0 ? t.count() : uint16_t(num);
    return e.bytes();
}

inline fw::Bytes sm3_ep(const fw::Table &t)
{
    fw::Smbios3Ep e;
    e.max_size = uint32_t(t.bytes().size());
    e.address = kTable;
    return e.bytes();
}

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
