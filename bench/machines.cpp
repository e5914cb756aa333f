// Machines and helpers shared by the benchmarks and scan_once.
#include "machines.h"


#include <cstring>
#include <fstream>
#include <iterator>

extern "C" {
#include "asm/acpi.h"
#include "lib.h"
#include "xmalloc.h"
}

namespace bench {

fw::Bytes fseg_background()
{
    fw::Bytes f(sim::kFsegSize);
    // Xorshift state: the seed is fixed, so each call yields the same bytes, and it must not be
    // zero, because shifts and XORs of zero stay zero.
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (auto &b : f) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = uint8_t(x >> 24);
    }
    return f;
}

sim::Config scan_machine(long at)
{
    fw::Bytes fseg = fseg_background();
    // The copy has no bounds check: `at` plus the record's size must fit within kFsegSize. At 0
    // the record opens the segment; a negative value leaves only background.
    if (at >= 0) {
        const fw::Bytes b = fw::dmi_for(fw::Bytes(0x200), 8).bytes();  // a table never mapped
        std::copy(b.begin(), b.end(), fseg.begin() + at);
    }
    sim::Config cfg = fw::legacy(fseg);
    cfg.refuse_map_at.insert(fw::kTableAt);
    return cfg;
}

fw::Table large_table()
{
    fw::Table t;
    t.structures.push_back(fw::bios("Northwind Firmware Inc.", "NW42.B07", "03/15/2024"));
    t.structures.push_back(fw::system("Northwind Systems", "NW-9900 Rack Server", "Rev 7"));
    t.structures.push_back(fw::board("Northwind Systems", "NW-9900 Mainboard", "3.10"));
    size_t bytes = t.bytes().size();
    // The size is tested before each addition, so the total passes 64000 by less than one
    // structure.
    for (int i = 0; bytes < 64000; i++) {
        // Memory devices and OEM string sets, as a large server lists them.
        fw::Structure s;
        // i = 0 gives type 11, i = 1 and 2 give type 17, and so on in threes.
        s.type = i % 3 ? 17 : 11;
        s.handle = uint16_t(0x1100 + i);
        // The formatted area leaves out the 4-byte header: 0x28 - 4 = 36 bytes for type 17, a
        // single count byte for type 11.
        s.formatted.assign(s.type == 17 ? 0x28 - 4 : 1, 0);
        const int nstrings = s.type == 17 ? 6 : 8;
        for (int k = 0; k < nstrings; k++)
            s.strings.push_back("Northwind DIMM " + std::to_string(i) + " string " + std::to_string(k) +
                                std::string(size_t(8 + (i * 7 + k * 5) % 23), 'x'));
        if (s.type == 17)
            for (int k = 0; k < 6; k++)
                s.formatted[size_t(0x10 - 4 + k)] = uint8_t(k + 1);
        else
            s.formatted[0] = uint8_t(nstrings);
        // Measured before the push, which moves the contents out of s.
        bytes += s.bytes().size();
        t.structures.push_back(std::move(s));
    }
    t.structures.push_back(fw::end_of_table());
    return t;
}

void replay_host(const std::vector<sim::Event> &events)
{
    for (const sim::Event &e : events) {
        switch (e.kind) {
        case sim::Event::Map:
            __acpi_map_table(e.a, e.b);
            break;
        case sim::Event::Alloc:
            _xmalloc(e.a, e.b);
            break;
        case sim::Event::Log:
            // Passed through "%s" so that a percent sign in logged text is not taken as a format.
            printk("%s", e.text.c_str());
            break;
        default:
            break;
        }
    }
}


fw::Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    // An empty file gives the same result as one that cannot be opened.
    if (!f)
        return {};
    return fw::Bytes((std::istreambuf_iterator<char>(f)), {});
}

}  // namespace bench
