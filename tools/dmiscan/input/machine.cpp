// Loading machines from dumps, sysfs pairs, memory images, text reports,
// the running machine and the sample.
#include "input/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fw/firmware.h"
#include "fw/le.h"
#include "fw/machine.h"
#include "fw/smbios.h"
#include "fw/text.h"
#include "input/files.h"
#include "input/text_report.h"

namespace dmiscan {

namespace {

using Bytes = std::vector<uint8_t>;

using fw::hex;

// An entry-point anchor at the start of b.
bool has_anchor(const Bytes &b) { return fw::kind_at(b, 0).has_value(); }

// What an entry point at the start of `b` says, read only as far as the
// format's fixed fields; its checksums are the module's business.
struct EntryPoint {
    enum Kind { Smbios3, Smbios2, Dmi, Unknown } kind = Unknown;
    size_t length = 0;        // bytes it occupies: its declared length, at least its fixed size
    uint64_t table_addr = 0;
    uint64_t table_len = 0;
};

EntryPoint parse_entry_point(const std::string &name, const Bytes &b)
{
    EntryPoint ep;
    if (b.empty())
        throw InputError(name + ": empty file");
    struct Format {
        std::string_view anchor;
        EntryPoint::Kind kind;
        size_t fixed;
        int length_at;  // -1: no length byte
        size_t addr_at;
        int addr_size;
        size_t len_at;
        int len_size;
        const char *what;
    };
    using fw::rec::DmiEps, fw::rec::SmbiosEps, fw::rec::Smbios3Eps;
    namespace dmi = fw::dmi_eps;
    namespace sm = fw::smbios_eps;
    namespace sm3 = fw::smbios3_eps;
    static const Format formats[] = {
        {sm3::anchor_text, EntryPoint::Smbios3, sm3::bytes, int(sm3::length), sm3::address,
         int(sizeof(Smbios3Eps::address)), sm3::max_size, int(sizeof(Smbios3Eps::max_size)), "SMBIOS 3"},
        {sm::anchor_text, EntryPoint::Smbios2, sm::bytes, int(sm::length), sm::dmi + dmi::address,
         int(sizeof(DmiEps::address)), sm::dmi + dmi::size, int(sizeof(DmiEps::size)), "SMBIOS 2"},
        {dmi::anchor_text, EntryPoint::Dmi, dmi::bytes, -1, dmi::address, int(sizeof(DmiEps::address)), dmi::size,
         int(sizeof(DmiEps::size)), "DMI"},
    };
    for (const Format &f : formats) {
        if (!fw::has_anchor(b, 0, f.anchor))
            continue;
        if (b.size() < f.fixed)
            throw InputError(name + ": " + std::to_string(b.size()) + " bytes, shorter than its " + f.what +
                             " entry point (" + std::to_string(f.fixed) + " bytes)");
        size_t declared = f.fixed;
        if (f.length_at >= 0) {
            declared = b[size_t(f.length_at)];
            if (declared > b.size())
                throw InputError(name + ": entry point length " + std::to_string(declared) +
                                 " runs past the end of the file (" + std::to_string(b.size()) + " bytes)");
        }
        ep.kind = f.kind;
        ep.length = std::max(declared, f.fixed);
        ep.table_addr = fw::le::get(b, f.addr_at, f.addr_size);
        ep.table_len = fw::le::get(b, f.len_at, f.len_size);
        return ep;
    }
    return ep;
}

struct Range {
    uint64_t lo, hi;  // [lo, hi); hi saturates at 2^64 - 1
};

uint64_t end_of(uint64_t lo, uint64_t len) { return len > UINT64_MAX - lo ? UINT64_MAX : lo + len; }

bool overlaps(Range a, Range b) { return a.lo < b.hi && b.lo < a.hi; }

// The lowest 16-byte position of the F segment where `len` bytes touch
// neither `must_avoid` nor, if possible, `prefer_avoid`.
uint64_t place_in_fseg(const std::string &name, size_t len, std::initializer_list<Range> must_avoid,
                       std::initializer_list<Range> prefer_avoid)
{
    for (int pass = 0; pass < 2; pass++) {
        for (uint64_t p = sim::kFsegBase; p + len <= sim::kFsegBase + sim::kFsegSize; p += 16) {
            const Range r{p, p + len};
            auto hit = [&](std::initializer_list<Range> v) {
                return std::any_of(v.begin(), v.end(), [&](Range o) { return overlaps(r, o); });
            };
            if (hit(must_avoid) || (pass == 0 && hit(prefer_avoid)))
                continue;
            return p;
        }
    }
    throw InputError(name + ": its bytes cover the whole F segment, where the entry point must go");
}

void apply_host(sim::Config &cfg, const HostOptions &host)
{
    cfg.acpi_force = host.acpi_force;
    if (host.lpc) {
        cfg.set_lpc(host.lpc->vendor, host.lpc->device, host.lpc->reg40);
        if (host.lpc->smi_ctl)
            cfg.ports[uint16_t((host.lpc->reg40 & 0xff80) + 0x30)] = *host.lpc->smi_ctl;
    }
}

// The entry point goes in the F segment; on EFI its address is handed over.
void place_entry_point(Machine &m, const EntryPoint &ep, const Bytes &ep_bytes, uint64_t at, const HostOptions &host)
{
    m.config.memory.push_back({at, Bytes(ep_bytes.begin(), ep_bytes.begin() + long(ep.length))});
    if (host.efi) {
        m.config.efi_enabled = true;
        if (ep.kind == EntryPoint::Smbios3)
            m.config.efi_smbios3 = at;
        else
            m.config.efi_smbios = at;
    }
    apply_host(m.config, host);
}

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string corpus_dump(const std::string &dir) { return (dir.empty() || dir.back() == '/' ? dir : dir + "/") + "dump.bin"; }

Machine load_fseg_bytes(const std::string &name, const Bytes &bytes, const HostOptions &host)
{
    HostOptions h = host;
    h.efi_smbios.reset();
    h.efi_smbios3.reset();
    return load_memory_bytes({{{name, sim::kFsegBase}, bytes}}, h);
}

}  // namespace

bool is_sysfs_pair(const std::string &dir)
{
    return exists(dir + "/smbios_entry_point") && exists(dir + "/DMI");
}

bool is_corpus_item(const std::string &dir) { return exists(corpus_dump(dir)); }

Machine load_sample(const HostOptions &host)
{
    const fw::Sample sample = fw::sample();
    Machine m;
    m.name = "sample";
    m.config.memory.push_back({sample.table_at, sample.table});
    EntryPoint info;
    info.kind = EntryPoint::Smbios2;
    info.length = sample.ep.size();
    place_entry_point(m, info, sample.ep, sample.ep_at, host);
    return m;
}

Machine load_dump_bytes(const std::string &name, const std::vector<uint8_t> &bytes, const HostOptions &host)
{
    return load_dump_bytes(name, Bytes(bytes), host);
}

Machine load_dump_bytes(const std::string &name, std::vector<uint8_t> &&bytes, const HostOptions &host)
{
    Machine m;
    m.name = name;
    EntryPoint ep = parse_entry_point(name, bytes);
    if (ep.kind == EntryPoint::Unknown) {
        if (bytes.size() < fw::kDumpTableAt)
            throw InputError(name + ": " + std::to_string(bytes.size()) +
                             " bytes, without an entry-point anchor (_SM3_, _SM_ or _DMI_) at offset 0");
        m.warnings.push_back(name + ": no entry-point anchor (_SM3_, _SM_ or _DMI_) at offset 0; booting its first " +
                             std::to_string(fw::kDumpTableAt) + " bytes as the entry point");
        ep.length = fw::kDumpTableAt;
    } else if (ep.table_len > 0) {
        // The entry point's own address and length: a dump need not say 0x20.
        auto table = [&] { return "the table (" + std::to_string(ep.table_len) + " bytes at " + hex(ep.table_addr) + ")"; };
        auto file = [&] { return " the file (" + std::to_string(bytes.size()) + " bytes)"; };
        if (ep.table_addr >= bytes.size())
            m.warnings.push_back(name + ": " + table() + " is not inside" + file() +
                                 (ep.table_addr > UINT64_MAX - (ep.table_len - 1)
                                      ? "; its end lies past 2^64, so the host refuses to map it"
                                      : "; the module reads unbacked memory there"));
        else if (ep.table_len > bytes.size() - ep.table_addr)
            m.warnings.push_back(name + ": " + table() + " runs past the end of" + file() +
                                 "; the missing bytes read as unbacked memory");
    }
    const Range file{0, bytes.size()};
    const Range table{fw::kDumpTableAt, end_of(fw::kDumpTableAt, ep.table_len)};
    const uint64_t at = place_in_fseg(name, ep.length, {file}, {table});
    // The whole file at physical 0 (the entry point says its table is at
    // 0x20), taken over, not copied; then the entry point's copy.
    m.config.memory.reserve(2);
    m.config.memory.push_back({0, std::move(bytes)});
    place_entry_point(m, ep, m.config.memory.front().bytes, at, host);
    return m;
}

Machine load_dump(const std::string &path, const HostOptions &host)
{
    return load_dump_bytes(path, read_machine_file(path), host);
}

Machine load_sysfs_bytes(const std::string &name, const std::vector<uint8_t> &entry_point,
                         std::vector<uint8_t> table, const HostOptions &host)
{
    const std::string ep_name = name + "/smbios_entry_point";
    const EntryPoint ep = parse_entry_point(ep_name, entry_point);
    if (ep.kind == EntryPoint::Unknown)
        throw InputError(ep_name + ": no entry-point anchor (_SM3_, _SM_ or _DMI_) at offset 0");
    if (!table.empty() && ep.table_addr > UINT64_MAX - (table.size() - 1))
        throw InputError(name + "/DMI: " + std::to_string(table.size()) + " bytes at the entry point's table address " +
                         hex(ep.table_addr) + " run past the end of the physical address space");
    Machine m;
    m.name = name;
    if (table.size() < ep.table_len)
        m.warnings.push_back(name + "/DMI: " + std::to_string(table.size()) + " bytes, shorter than the " +
                             std::to_string(ep.table_len) +
                             " its entry point declares; the missing bytes read as unbacked memory");
    const Range held{ep.table_addr, end_of(ep.table_addr, table.size())};
    m.config.memory.push_back({ep.table_addr, std::move(table)});
    const Range declared{ep.table_addr, end_of(ep.table_addr, ep.table_len)};
    const uint64_t at = place_in_fseg(name, ep.length, {held}, {declared});
    place_entry_point(m, ep, entry_point, at, host);
    return m;
}

Machine load_sysfs(const std::string &dir, const HostOptions &host)
{
    if (!is_dir(dir)) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0)
            throw InputError(dir + ": cannot read: " + std::strerror(errno));
        throw InputError(dir + ": not a directory holding smbios_entry_point and DMI");
    }
    if (!is_sysfs_pair(dir))
        throw InputError(dir + ": a directory without smbios_entry_point and DMI");
    const Bytes ep = read_image_file(dir + "/smbios_entry_point");
    Bytes table = read_image_file(dir + "/DMI");
    return load_sysfs_bytes(dir, ep, std::move(table), host);
}

Machine load_memory_bytes(const std::vector<std::pair<MemoryImage, std::vector<uint8_t>>> &images,
                          const HostOptions &host)
{
    Machine m;
    for (size_t i = 0; i < images.size(); i++) {
        const auto &[img, bytes] = images[i];
        const std::string label = img.path + "@" + hex(img.phys);
        if (bytes.empty())
            throw InputError(img.path + ": empty file");
        if (img.phys > UINT64_MAX - (bytes.size() - 1))
            throw InputError(label + ": " + std::to_string(bytes.size()) +
                             " bytes run past the end of the physical address space");
        m.name += (i ? "+" : "") + label;
        for (size_t j = 0; j < i; j++) {
            const auto &[other, obytes] = images[j];
            const uint64_t lo = std::max(img.phys, other.phys);
            const uint64_t hi = std::min(img.phys + (bytes.size() - 1), other.phys + (obytes.size() - 1));
            if (lo > hi)
                continue;
            // The same bytes twice (a table inside an F-segment image) are no conflict.
            if (std::memcmp(bytes.data() + (lo - img.phys), obytes.data() + (lo - other.phys), hi - lo + 1) != 0)
                throw InputError(label + ": overlaps " + other.path + "@" + hex(other.phys) + " at " + hex(lo) + ".." +
                                 hex(hi) + " with different bytes");
        }
        m.config.memory.push_back({img.phys, bytes});
    }
    if (host.efi || host.efi_smbios || host.efi_smbios3) {
        m.config.efi_enabled = true;
        m.config.efi_smbios = host.efi_smbios.value_or(sim::kAbsent);
        m.config.efi_smbios3 = host.efi_smbios3.value_or(sim::kAbsent);
    }
    apply_host(m.config, host);
    return m;
}

Machine load_memory(const std::vector<MemoryImage> &images, const HostOptions &host)
{
    std::vector<std::pair<MemoryImage, Bytes>> loaded;
    for (const MemoryImage &img : images)
        loaded.emplace_back(img, read_image_file(img.path));
    return load_memory_bytes(loaded, host);
}

std::string sysfs_root()
{
    const char *root = std::getenv(kSysfsRootVariable);
    return root && *root ? root : "/sys";
}

std::string sysfs_tables() { return sysfs_root() + "/firmware/dmi/tables"; }

bool running_is_efi() { return is_dir(sysfs_root() + "/firmware/efi"); }

std::string running_hint(bool root, bool container)
{
    if (!root)
        return "run as root: the tables are readable by root only; or name a source, or --sample";
    if (container)
        return "a container does not see the host's firmware tables: run on the host, or name a source "
               "(a dump, dmidecode's text output), or --sample";
    return "this kernel exports no firmware tables here: name a source, or --sample";
}

bool in_container()
{
    const char *env = std::getenv("container");
    return (env && *env) || access("/.dockerenv", F_OK) == 0 || access("/run/.containerenv", F_OK) == 0;
}

Machine load_running(const HostOptions &host)
{
    HostOptions h = host;
    h.efi = host.efi || (!host.legacy && running_is_efi());
    try {
        return load_sysfs(sysfs_tables(), h);
    } catch (const InputError &e) {
        throw InputError(std::string(e.what()) + " (" + running_hint(geteuid() == 0, in_container()) + ")");
    }
}

namespace {

bool starts_text(const Bytes &b) { return is_text_report(b.data(), b.size()); }

// A rebuilt report as a machine: its table where its entry point says, the
// entry point as for a sysfs pair; a report without one, a machine without tables.
Machine text_machine(RebuiltMachine &&r, const HostOptions &host)
{
    Machine m = r.entry_point.empty() ? load_memory_bytes({}, host)
                                      : load_sysfs_bytes(r.name, r.entry_point, std::move(r.table), host);
    m.name = std::move(r.name);
    m.warnings.insert(m.warnings.begin(), std::make_move_iterator(r.warnings.begin()),
                      std::make_move_iterator(r.warnings.end()));
    return m;
}

// Where a file that is no machine is refused, the same words everywhere.
[[noreturn]] void not_a_machine(const std::string &name)
{
    throw InputError(name + ": not a machine image: no entry-point anchor at offset 0, not dmidecode's "
                            "text output, and not a 64 KiB F-segment image");
}

}  // namespace

bool holds_machine(const std::vector<uint8_t> &b)
{
    if (has_anchor(b) || starts_text(b))
        return true;
    // An F-segment image holds an entry point where the scan looks: on a 16-byte boundary.
    if (b.size() != sim::kFsegSize)
        return false;
    for (size_t at = 0; at + 16 <= b.size(); at += 16)
        if (fw::kind_at(b, at))
            return true;
    return false;
}

Machine load_file_bytes(const std::string &name, const std::vector<uint8_t> &b, const HostOptions &host)
{
    return load_file_bytes(name, Bytes(b), host);
}

Machine load_file_bytes(const std::string &name, std::vector<uint8_t> &&b, const HostOptions &host)
{
    if (b.empty())
        throw InputError(name + ": empty file");
    if (has_anchor(b))
        return load_dump_bytes(name, std::move(b), host);
    if (starts_text(b))
        return text_machine(rebuild_from_text(name, b), host);
    if (b.size() == sim::kFsegSize)
        return load_fseg_bytes(name, b, host);
    not_a_machine(name);
}

void for_each_file_machine(const std::string &name, const std::vector<uint8_t> &b, const HostOptions &host,
                           const std::function<void(const std::string &, const std::function<Machine()> &)> &each)
{
    if (b.empty() || has_anchor(b) || !starts_text(b))
        return each(name, [&] { return load_file_bytes(name, b, host); });
    // The reports are read where the bytes lie.
    for_each_report(
        name, std::string_view(reinterpret_cast<const char *>(b.data()), b.size()),
        [&](RebuiltMachine &r) {
            const std::string n = r.name;
            each(n, [&] { return text_machine(std::move(r), host); });
        },
        [&](const InputError &e) { each(e.source, [&]() -> Machine { throw e; }); });
}

void for_each_file_machine(const std::string &name, std::vector<uint8_t> &&b, const HostOptions &host,
                           const std::function<void(const std::string &, const std::function<Machine()> &)> &each)
{
    if (b.empty() || has_anchor(b) || !starts_text(b))
        return each(name, [&] { return load_file_bytes(name, std::move(b), host); });
    for_each_file_machine(name, static_cast<const std::vector<uint8_t> &>(b), host, each);
}

Kind recognise(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw InputError(path + ": cannot read: " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        return is_sysfs_pair(path) ? Kind::SysfsPair : is_corpus_item(path) ? Kind::CorpusItem : Kind::MachineDir;
    Bytes b;
    try {
        b = read_machine_file(path);
    } catch (const InputError &) {
        // A tar archive is refused by read_machine_file as a fleet.
        Bytes head = read_input(path);
        if (container_of(head.data(), head.size()) != Container::Plain)
            return Kind::Archive;
        throw;
    }
    if (b.empty())
        throw InputError(path + ": empty file");
    if (has_anchor(b))
        return Kind::Dump;
    if (starts_text(b))
        return Kind::TextReport;
    if (b.size() == sim::kFsegSize)
        return Kind::FsegImage;
    not_a_machine(path);
}

Machine load_path(const std::string &path, const HostOptions &host)
{
    if (path != kStdin && is_dir(path)) {
        if (is_sysfs_pair(path))
            return load_sysfs(path, host);
        if (is_corpus_item(path))
            return load_dump(corpus_dump(path), host);
        throw InputError(path + ": a directory without smbios_entry_point and DMI, or dump.bin");
    }
    return load_file_bytes(path == kStdin ? "<stdin>" : path, read_machine_file(path), host);
}

}  // namespace dmiscan
