// Machines and helpers shared by the benchmarks and scan_once.
#include "machines.h"

#include <elf.h>
#include <link.h>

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
    for (int i = 0; bytes < 64000; i++) {
        // Memory devices and OEM string sets, as a large server lists them.
        fw::Structure s;
        s.type = i % 3 ? 17 : 11;
        s.handle = uint16_t(0x1100 + i);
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
            printk("%s", e.text.c_str());
            break;
        default:
            break;
        }
    }
}

namespace {

int first_object_bias(struct dl_phdr_info *info, size_t, void *out)
{
    *static_cast<uintptr_t *>(out) = info->dlpi_addr;
    return 1;
}

}  // namespace

void *find_symbol(const std::string &name)
{
    const fw::Bytes img = read_file("/proc/self/exe");
    if (img.size() < sizeof(Elf64_Ehdr))
        return nullptr;
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(img.data());
    if (eh->e_shoff == 0 || eh->e_shoff + size_t(eh->e_shnum) * sizeof(Elf64_Shdr) > img.size())
        return nullptr;
    const auto *sh = reinterpret_cast<const Elf64_Shdr *>(img.data() + eh->e_shoff);
    uintptr_t bias = 0;
    dl_iterate_phdr(first_object_bias, &bias);
    for (int i = 0; i < eh->e_shnum; i++) {
        if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum)
            continue;
        const Elf64_Shdr &strtab = sh[sh[i].sh_link];
        if (sh[i].sh_offset + sh[i].sh_size > img.size() || strtab.sh_offset + strtab.sh_size > img.size())
            return nullptr;
        const auto *sym = reinterpret_cast<const Elf64_Sym *>(img.data() + sh[i].sh_offset);
        const size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
        const char *names = reinterpret_cast<const char *>(img.data() + strtab.sh_offset);
        for (size_t k = 0; k < n; k++)
            if (sym[k].st_name < strtab.sh_size && name == names + sym[k].st_name && sym[k].st_value)
                return reinterpret_cast<void *>(bias + sym[k].st_value);
    }
    return nullptr;
}

fw::Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return {};
    return fw::Bytes((std::istreambuf_iterator<char>(f)), {});
}

}  // namespace bench
