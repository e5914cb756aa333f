// The module's boot-time data (.init.data), found from the executable's
// section headers, saved at the first boot and restored before each later
// one; and the executable's symbol table, through the same reader.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace sim {

namespace {

// Byte copy that address-sanitized builds do not check: under clang's
// ASan the module's globals in .init.data carry poisoned redzones between
// them, and saving or restoring the whole section must cross those.
// Two 16-byte words at a time where both ends are aligned alike (every boot
// pays for this copy), then 8-byte words, then bytes; volatile keeps the
// compiler from turning it into a memcpy call that AddressSanitizer would
// check against the module's globals.
__attribute__((no_sanitize("address"))) void copy_unchecked(uint8_t *dst, const uint8_t *src, size_t n)
{
    typedef uint64_t Pair __attribute__((vector_size(16), aligned(8)));
    size_t i = 0;
    if ((reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) % 8 == 0) {
        for (; i < n && reinterpret_cast<uintptr_t>(dst + i) % 8; i++)
            static_cast<volatile uint8_t *>(dst)[i] = static_cast<const volatile uint8_t *>(src)[i];
        for (; i + 32 <= n; i += 32) {
            const Pair a = *reinterpret_cast<const volatile Pair *>(src + i);
            const Pair b = *reinterpret_cast<const volatile Pair *>(src + i + 16);
            *reinterpret_cast<volatile Pair *>(dst + i) = a;
            *reinterpret_cast<volatile Pair *>(dst + i + 16) = b;
        }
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

// Our own executable's section headers and section-name table, read from
// its file (self_exe_fd). Only the headers and the tables asked for are read: with
// debug information the executable is tens of MiB, and a fleet driver must
// stay small.
struct Exe {
    int fd = -1;
    Elf64_Ehdr ehdr{};
    std::vector<Elf64_Shdr> shdrs;
    std::vector<char> names;  // section names, NUL-terminated even if the table is not
    uintptr_t bias = 0;       // load address of the executable

    Exe()
    {
        fd = self_exe_fd();
        bool ok = fd >= 0 && read_at(&ehdr, sizeof ehdr, 0) && ehdr.e_shoff != 0 && ehdr.e_shstrndx < ehdr.e_shnum;
        if (ok) {
            shdrs.resize(ehdr.e_shnum);
            ok = read_at(shdrs.data(), shdrs.size() * sizeof(Elf64_Shdr), ehdr.e_shoff);
        }
        if (ok)
            ok = read_table(shdrs[ehdr.e_shstrndx], names);
        if (!ok)
            shdrs.clear();
        dl_iterate_phdr(find_bias, &bias);
    }
    Exe(const Exe &) = delete;

    bool read_at(void *out, size_t len, uint64_t off) const { return pread(fd, out, len, off_t(off)) == ssize_t(len); }
    bool read_table(const Elf64_Shdr &sh, std::vector<char> &out) const
    {
        out.assign(sh.sh_size + 1, '\0');
        return read_at(out.data(), sh.sh_size, sh.sh_offset);
    }
    const char *section_name(const Elf64_Shdr &sh) const
    {
        return sh.sh_name < names.size() ? names.data() + sh.sh_name : "";
    }
};

}  // namespace

namespace {

// The note segment that holds this link's build ID, as loaded here, is byte
// for byte the one in the file at fd: the file is the output of the link
// this process runs (the ID is a hash of all of it), so its section headers
// and its pages describe this process.
struct NoteCheck {
    int fd;
    bool same = false;
};

bool has_build_id(const uint8_t *notes, size_t len)
{
    for (size_t at = 0; at + sizeof(ElfW(Nhdr)) <= len;) {
        ElfW(Nhdr) n;
        std::memcpy(&n, notes + at, sizeof n);
        const size_t name = (n.n_namesz + 3) & ~size_t(3), desc = (n.n_descsz + 3) & ~size_t(3);
        if (n.n_type == NT_GNU_BUILD_ID && n.n_namesz == 4 && n.n_descsz && at + sizeof n + name + desc <= len &&
            std::memcmp(notes + at + sizeof n, "GNU", 4) == 0)
            return true;
        at += sizeof n + name + desc;
    }
    return false;
}

int compare_build_id(struct dl_phdr_info *info, size_t, void *out)
{
    // The first object is the executable itself.
    NoteCheck &c = *static_cast<NoteCheck *>(out);
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        const auto *loaded = reinterpret_cast<const uint8_t *>(info->dlpi_addr + ph.p_vaddr);
        if (ph.p_type != PT_NOTE || ph.p_filesz != ph.p_memsz || !has_build_id(loaded, ph.p_filesz))
            continue;
        std::vector<uint8_t> file(ph.p_filesz);
        c.same = pread(c.fd, file.data(), file.size(), off_t(ph.p_offset)) == ssize_t(file.size()) &&
                 std::memcmp(file.data(), loaded, file.size()) == 0;
        break;
    }
    return 1;
}

// Opened by the name it was started with (AT_EXECFN) when that file is this
// link's output; otherwise through /proc/self/exe, whose lookup of a new
// process costs ~10 us more a process.
int open_self_exe()
{
    if (const auto *name = reinterpret_cast<const char *>(getauxval(AT_EXECFN))) {
        // Not blocking on a FIFO or taking a terminal put in its place: the check below refuses them.
        const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) {
            NoteCheck c{fd};
            dl_iterate_phdr(compare_build_id, &c);
            if (c.same)
                return fd;
            close(fd);
        }
    }
    return open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
}

}  // namespace

int self_exe_fd()
{
    static const int fd = open_self_exe();
    return fd;
}

namespace {

// Finds .init.data in our own executable from its section headers.
Section find_init_data()
{
    Section s;
    const Exe exe;
    for (const Elf64_Shdr &sh : exe.shdrs) {
        if (std::strcmp(exe.section_name(sh), ".init.data") == 0) {
            s.addr = reinterpret_cast<uint8_t *>(exe.bias + sh.sh_addr);
            s.size = sh.sh_size;
            s.pristine.resize(s.size);
            copy_unchecked(s.pristine.data(), s.addr, s.size);
        }
    }
    return s;
}

// The executable's symbol table (local symbols included), read once.
struct Symbols {
    std::vector<Elf64_Sym> syms;
    std::vector<char> names;
    uintptr_t bias = 0;
};

const Symbols &symbols()
{
    static const Symbols *all = [] {
        auto *r = new Symbols;  // outlives static destructors
        const Exe exe;
        r->bias = exe.bias;
        for (const Elf64_Shdr &sh : exe.shdrs) {
            if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= exe.shdrs.size())
                continue;
            r->syms.resize(sh.sh_size / sizeof(Elf64_Sym));
            if (!exe.read_at(r->syms.data(), r->syms.size() * sizeof(Elf64_Sym), sh.sh_offset) ||
                !exe.read_table(exe.shdrs[sh.sh_link], r->names))
                r->syms.clear();
            break;
        }
        return r;
    }();
    return *all;
}

}  // namespace

const void *find_symbol(const std::string &name)
{
    const Symbols &s = symbols();
    for (const Elf64_Sym &y : s.syms)
        if (y.st_value && y.st_name < s.names.size() && name == s.names.data() + y.st_name)
            return reinterpret_cast<const void *>(s.bias + y.st_value);
    return nullptr;
}

std::string symbol_at(const void *addr)
{
    const Symbols &s = symbols();
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr) - s.bias;
    for (const Elf64_Sym &y : s.syms)
        if (y.st_value == a && y.st_name < s.names.size() && s.names[y.st_name])
            return s.names.data() + y.st_name;
    return {};
}

std::string function_at(const void *addr)
{
    std::string name = symbol_at(addr);
    if (name.rfind("_Z", 0) == 0) {
        int status = 0;
        char *plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
        if (status == 0 && plain)
            name = plain;
        std::free(plain);
    }
    return name.substr(0, name.find('('));
}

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
