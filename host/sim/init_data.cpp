// The module's boot-time data (.init.data), found from the executable's
// section headers, saved at the first boot and restored before each later one.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

#include "internal.h"

namespace sim {

namespace {

// Byte copy that address-sanitized builds do not check: under clang's
// ASan the module's globals in .init.data carry poisoned redzones between
// them, and saving or restoring the whole section must cross those.
// Word by word where both ends are aligned alike (every boot pays for this
// copy), then bytes; volatile keeps the compiler from turning it into a
// memcpy call that AddressSanitizer would check against the module's globals.
__attribute__((no_sanitize("address"))) void copy_unchecked(uint8_t *dst, const uint8_t *src, size_t n)
{
    size_t i = 0;
    if ((reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) % 8 == 0) {
        for (; i < n && reinterpret_cast<uintptr_t>(dst + i) % 8; i++)
            static_cast<volatile uint8_t *>(dst)[i] = static_cast<const volatile uint8_t *>(src)[i];
        for (; i + 8 <= n; i += 8)
            *reinterpret_cast<volatile uint64_t *>(dst + i) = *reinterpret_cast<const volatile uint64_t *>(src + i);
    }
    for (; i < n; i++)
        static_cast<volatile uint8_t *>(dst)[i] = static_cast<const volatile uint8_t *>(src)[i];
}

int find_bias(struct dl_phdr_info *info, size_t, void *out)
{
    // The first object is the executable itself.
    *static_cast<uintptr_t *>(out) = info->dlpi_addr;
    return 1;
}

// Finds .init.data in our own executable from its section headers. Only
// the headers and the section-name table are read: with debug information
// the executable is tens of MiB, and a fleet driver must stay small.
Section find_init_data()
{
    Section s;
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    auto read_at = [fd](void *out, size_t len, uint64_t off) {
        return pread(fd, out, len, off_t(off)) == ssize_t(len);
    };
    Elf64_Ehdr ehdr;
    std::vector<Elf64_Shdr> shdrs;
    std::vector<char> names;
    bool ok = read_at(&ehdr, sizeof ehdr, 0) && ehdr.e_shoff != 0 && ehdr.e_shstrndx < ehdr.e_shnum;
    if (ok) {
        shdrs.resize(ehdr.e_shnum);
        ok = read_at(shdrs.data(), shdrs.size() * sizeof(Elf64_Shdr), ehdr.e_shoff);
    }
    if (ok) {
        const Elf64_Shdr &strtab = shdrs[ehdr.e_shstrndx];
        names.assign(strtab.sh_size + 1, '\0');  // NUL-terminated even if the table is not
        ok = read_at(names.data(), strtab.sh_size, strtab.sh_offset);
    }
    close(fd);
    if (!ok)
        return s;
    uintptr_t bias = 0;
    dl_iterate_phdr(find_bias, &bias);
    for (const Elf64_Shdr &sh : shdrs) {
        if (sh.sh_name >= names.size())
            continue;
        if (std::strcmp(names.data() + sh.sh_name, ".init.data") == 0) {
            s.addr = reinterpret_cast<uint8_t *>(bias + sh.sh_addr);
            s.size = sh.sh_size;
            s.pristine.resize(s.size);
            copy_unchecked(s.pristine.data(), s.addr, s.size);
        }
    }
    return s;
}

}  // namespace

void restore_init_data()
{
    Machine &mc = m();
    if (!mc.init_data_found) {
        mc.init_data = find_init_data();
        mc.init_data_found = true;
    } else if (mc.init_data.addr) {
        copy_unchecked(mc.init_data.addr, mc.init_data.pristine.data(), mc.init_data.size);
    }
}

}  // namespace sim
