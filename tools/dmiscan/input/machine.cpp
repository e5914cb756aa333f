// Loading machines from dumps, sysfs pairs, memory images, text reports,
// the running machine and the sample; walking fleets.
#include "input/machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "fleet/dir_names.h"
#include "fw/firmware.h"
#include "fw/le.h"
#include "fw/machine.h"
#include "fw/smbios.h"
#include "fw/text.h"
#include "input/files.h"
#include "input/text_report.h"
#include "fleet/wire.h"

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
uint64_t place_in_fseg(const std::string &name, size_t len, const std::vector<Range> &must_avoid,
                       const std::vector<Range> &prefer_avoid)
{
    for (int pass = 0; pass < 2; pass++) {
        for (uint64_t p = sim::kFsegBase; p + len <= sim::kFsegBase + sim::kFsegSize; p += 16) {
            const Range r{p, p + len};
            auto hit = [&](const std::vector<Range> &v) {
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

bool is_sysfs_pair(const std::string &dir)
{
    return exists(dir + "/smbios_entry_point") && exists(dir + "/DMI");
}

std::string corpus_dump(const std::string &dir) { return (dir.empty() || dir.back() == '/' ? dir : dir + "/") + "dump.bin"; }

bool is_corpus_item(const std::string &dir) { return exists(corpus_dump(dir)); }

Machine load_fseg_bytes(const std::string &name, const Bytes &bytes, const HostOptions &host)
{
    HostOptions h = host;
    h.efi_smbios.reset();
    h.efi_smbios3.reset();
    return load_memory_bytes({{{name, sim::kFsegBase}, bytes}}, h);
}

}  // namespace

uint64_t parse_number(const std::string &text, const std::string &what)
{
    const bool is_hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = is_hex ? text.substr(2) : text;
    if (digits.empty())
        throw InputError(what + ": '" + text + "' is not a number");
    uint64_t v = 0;
    const unsigned base = is_hex ? 16 : 10;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (is_hex && c >= 'a' && c <= 'f')
            d = unsigned(c - 'a' + 10);
        else if (is_hex && c >= 'A' && c <= 'F')
            d = unsigned(c - 'A' + 10);
        else
            throw InputError(what + ": '" + text + "' is not a number (0x… for hex)");
        if (v > (UINT64_MAX - d) / base)
            throw InputError(what + ": '" + text + "' does not fit in 64 bits");
        v = v * base + d;
    }
    return v;
}

MemoryImage parse_memory_arg(const std::string &arg)
{
    const size_t at = arg.rfind('@');
    if (at == std::string::npos || at == 0)
        throw InputError("--memory " + arg + ": expected FILE@ADDR");
    MemoryImage img;
    img.path = arg.substr(0, at);
    img.phys = parse_number(arg.substr(at + 1), img.path + ": address");
    return img;
}

LpcOptions parse_lpc(const std::string &arg)
{
    const size_t colon = arg.find(':');
    if (colon == std::string::npos)
        throw InputError("--lpc " + arg + ": expected VENDOR:DEVICE in hex, e.g. 8086:3a16");
    LpcOptions o;
    const uint64_t v = parse_number("0x" + arg.substr(0, colon), "--lpc vendor");
    const uint64_t d = parse_number("0x" + arg.substr(colon + 1), "--lpc device");
    if (v > 0xffff || d > 0xffff)
        throw InputError("--lpc " + arg + ": vendor and device are 16-bit values");
    o.vendor = uint16_t(v);
    o.device = uint16_t(d);
    return o;
}

std::vector<uint8_t> read_file(const std::string &path)
{
    return read_machine_file(path);
}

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
    return load_dump_bytes(path, read_file(path), host);
}

Machine load_sysfs_bytes(const std::string &name, const std::vector<uint8_t> &entry_point,
                         const std::vector<uint8_t> &table, const HostOptions &host)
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
    m.config.memory.push_back({ep.table_addr, table});
    const Range held{ep.table_addr, end_of(ep.table_addr, table.size())};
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
    const Bytes ep = read_file(dir + "/smbios_entry_point");
    const Bytes table = read_file(dir + "/DMI");
    return load_sysfs_bytes(dir, ep, table, host);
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
        loaded.emplace_back(img, read_file(img.path));
    return load_memory_bytes(loaded, host);
}

std::string sysfs_root()
{
    const char *root = std::getenv(kSysfsRootVariable);
    return root && *root ? root : "/sys";
}

std::string sysfs_tables() { return sysfs_root() + "/firmware/dmi/tables"; }

bool running_is_efi() { return is_dir(sysfs_root() + "/firmware/efi"); }

Machine load_running(const HostOptions &host)
{
    HostOptions h = host;
    h.efi = host.efi || (!host.legacy && running_is_efi());
    try {
        return load_sysfs(sysfs_tables(), h);
    } catch (const InputError &e) {
        throw InputError(std::string(e.what()) + " (" + kRunningHint + ")");
    }
}

namespace {

bool starts_text(const Bytes &b) { return is_text_report(b.data(), b.size()); }

Machine load_text_report(const std::string &name, const Bytes &b, const HostOptions &host)
{
    const RebuiltMachine r = rebuild_from_text(name, b);
    Machine m = load_sysfs_bytes(name, r.entry_point, r.table, host);
    m.name = name;
    return m;
}

// Where a file that is no machine is refused, the same words everywhere.
[[noreturn]] void not_a_machine(const std::string &name)
{
    throw InputError(name + ": not a machine image: no entry-point anchor at offset 0, not dmidecode's "
                            "text output, and not a 64 KiB F-segment image");
}

}  // namespace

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
        return load_text_report(name, b, host);
    if (b.size() == sim::kFsegSize)
        return load_fseg_bytes(name, b, host);
    not_a_machine(name);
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

bool is_note(const std::string &entry)
{
    for (const char *ext : {".md", ".txt", ".json"}) {
        const size_t n = std::strlen(ext);
        if (entry.size() > n && entry.compare(entry.size() - n, n, ext) == 0)
            return true;
    }
    return false;
}

void for_each_entry(const std::string &dir, const std::function<void(const DirEntry &)> &fn)
{
    const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    // The names in bounded memory (dir_names.h): a directory that outgrows
    // a few MiB is sorted through an anonymous temporary file.
    std::string path = prefix;
    for_each_name(dir, [&](std::string_view name, unsigned char type) {
        path.resize(prefix.size());
        path.append(name);
        fn({path, type});
    });
}

namespace {

// The name load_memory gives the machine: each image as PATH@ADDR, joined by '+'.
std::string memory_name(const std::vector<MemoryImage> &images)
{
    std::string name;
    for (const MemoryImage &img : images)
        name += (name.empty() ? "" : "+") + img.path + "@" + hex(img.phys);
    return name;
}

// The walk of one source: a directory tree, a file or a stream.
struct Walk {
    Walk(const HostOptions &h, const std::function<void(Machine &)> &m, const std::function<void(const InputError &)> &e)
        : host(h), on_machine(m), on_error(e)
    {
    }
    const HostOptions &host;
    const std::function<void(Machine &)> &on_machine;
    const std::function<void(const InputError &)> &on_error;
    // Set while a fleet is cut into units: each file or machine directory the
    // walk reaches, and each error it meets, becomes a unit instead.
    const std::function<void(Unit)> *dispatch = nullptr;
    std::vector<std::string> files;  // while dispatching: the run of files not yet a unit

    // While dispatching: the files in a row so far as one unit, then u.
    void flush_files()
    {
        if (files.empty())
            return;
        std::vector<std::string> run;
        run.swap(files);
        (*dispatch)(Unit{Unit::File, source_index, {}, {}, false, {}, {}, {}, std::move(run)});
    }
    void emit(Unit u)
    {
        flush_files();
        (*dispatch)(std::move(u));
    }
    size_t source_index = 0;
    size_t machines = 0;
    size_t notes = 0;
    std::vector<std::string> first_notes;  // the first kNotesNamed, for the summary line
    std::vector<std::pair<dev_t, ino_t>> ancestors;  // directories on the current path

    // The error, with the source it belongs to when the thrower named none.
    void fail(InputError e, const std::string &source, bool counts = false)
    {
        if (e.source.empty())
            e.source = source;
        if (dispatch) {
            emit(Unit{Unit::Error, source_index, e.source, e.what(), counts, {}, {}, {}, {}});
            return;
        }
        machines += counts;
        on_error(e);
    }
    void fail(const std::string &message, const std::string &source, bool counts = false)
    {
        fail(InputError(message), source, counts);
    }

    void attempt(const std::string &source, const std::function<Machine()> &load)
    {
        std::optional<Machine> m;
        try {
            m = load();
        } catch (const InputError &e) {
            fail(e, source);
            return;
        }
        on_machine(*m);
    }

    void note(const std::string &name)
    {
        if (notes++ < kNotesNamed)
            first_notes.push_back(name);
    }


    // Every member of a file (one, or an archive's), loaded by content. In an
    // archive, smbios_entry_point and DMI in one directory are one machine,
    // a sysfs pair: the first of the two is held until the other comes.
    void file(const std::string &path, bool in_walk)
    {
        if (dispatch && in_walk) {
            files.push_back(path);
            if (files.size() == kFilesPerUnit)
                flush_files();
            return;
        }
        const std::string shown = path == kStdin ? "<stdin>" : path;
        struct Pair {
            std::optional<Bytes> ep, table;
        };
        std::map<std::string, Pair> pairs;  // by "ARCHIVE:DIR", while one half is missing
        for_each_member(
            path,
            [&](Member &mem) {
                const bool member = mem.name != shown;
                const size_t cut = mem.name.find_last_of("/:") + 1;
                const std::string base = mem.name.substr(cut);
                if (member && (base == "smbios_entry_point" || base == "DMI")) {
                    const std::string dir = mem.name.substr(0, cut - 1);
                    Pair &p = pairs[dir];
                    (base == "DMI" ? p.table : p.ep) = std::move(mem.bytes);
                    if (p.ep && p.table) {
                        if (dispatch) {
                            emit(Unit{Unit::Pair, source_index, dir, {}, false, {}, std::move(*p.ep),
                                             std::move(*p.table), {}});
                        } else {
                            machines++;
                            attempt(dir, [&] { return load_sysfs_bytes(dir, *p.ep, *p.table, host); });
                        }
                        pairs.erase(dir);
                    }
                    return;
                }
                // A note-named file is a machine only by its content.
                const bool note_named = (in_walk || member) && is_note(base);
                if (note_named && !has_anchor(mem.bytes) && !starts_text(mem.bytes)) {
                    note(mem.name);
                    return;
                }
                if (dispatch) {
                    emit(Unit{Unit::Member, source_index, mem.name, {}, false, {}, std::move(mem.bytes), {}, {}});
                    return;
                }
                machines++;
                attempt(mem.name, [&] { return load_file_bytes(mem.name, std::move(mem.bytes), host); });
            },
            [&](const InputError &e) { fail(e, shown, true); }, in_walk);
        for (const auto &[dir, p] : pairs) {
            const std::string half = dir + "/" + (p.ep ? "smbios_entry_point" : "DMI");
            fail(half + ": half of a sysfs pair; the archive holds no " + (p.ep ? "DMI" : "smbios_entry_point") +
                     " beside it",
                 dir, true);
        }
    }

    void directory(const std::string &dir, const struct stat &st)
    {
        for (const auto &[dev, ino] : ancestors)
            if (dev == st.st_dev && ino == st.st_ino) {
                fail(dir + ": a link back to a directory already being walked; not walked again", dir);
                return;
            }
        ancestors.emplace_back(st.st_dev, st.st_ino);
        for_each_entry(dir, [&](const DirEntry &e) { entry(e); });
        ancestors.pop_back();
    }

    void entry(const DirEntry &e)
    {
        mode_t type = 0;
        struct stat st{};
        // The listing's type saves a stat per file; links and unknown types need one.
        if (e.type == DT_REG)
            type = S_IFREG;
        else {
            if (stat(e.path.c_str(), &st) != 0) {
                if (is_note(e.path))
                    return note(e.path);
                fail(e.path + ": cannot read: " + std::strerror(errno), e.path, true);
                return;
            }
            type = st.st_mode & S_IFMT;
        }
        if (type == S_IFDIR) {
            if (is_sysfs_pair(e.path) || is_corpus_item(e.path)) {
                if (dispatch) {
                    emit(Unit{Unit::MachineDir, source_index, e.path, {}, false, {}, {}, {}, {}});
                    return;
                }
                machines++;
                attempt(e.path, [&] { return load_path(e.path, host); });
                return;
            }
            try {
                directory(e.path, st);
            } catch (const InputError &err) {
                fail(err, e.path, true);
            }
            return;
        }
        if (type != S_IFREG) {
            fail(e.path + ": " +
                     (type == S_IFIFO ? "is a FIFO"
                      : type == S_IFCHR || type == S_IFBLK ? "is a device node"
                      : type == S_IFSOCK ? "is a socket"
                                          : "is not a regular file") +
                     " inside a directory; a stream is read only when named as a source",
                 e.path, true);
            return;
        }
        file(e.path, true);
    }
};


// One source that is not a directory fleet, whole.
void run_source(const SourceSpec &s, Walk &w)
{
    const HostOptions &host = w.host;
    switch (s.type) {
    case SourceSpec::Sample:
        w.attempt("sample", [&] { return load_sample(host); });
        break;
    case SourceSpec::Running:
        w.attempt(sysfs_tables(), [&] { return load_running(host); });
        break;
    case SourceSpec::Dump:
        w.attempt(s.path == kStdin ? "<stdin>" : s.path, [&] {
            const Bytes b = read_file(s.path);
            if (starts_text(b))
                throw InputError(s.path + ": dmidecode's text output, not a --dump-bin file; give it as a "
                                          "plain source to rebuild its table");
            return load_dump_bytes(s.path == kStdin ? "<stdin>" : s.path, b, host);
        });
        break;
    case SourceSpec::Sysfs:
        w.attempt(s.path, [&] { return load_sysfs(s.path, host); });
        break;
    case SourceSpec::Memory:
        w.attempt(memory_name(s.images), [&] { return load_memory(s.images, host); });
        break;
    case SourceSpec::Path: {
        struct stat st;
        if (s.path != kStdin && stat(s.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            w.attempt(s.path, [&] { return load_path(s.path, host); });
        else
            w.file(s.path, false);
        break;
    }
    }
}

bool is_fleet_dir(const SourceSpec &s, struct stat &st)
{
    return s.type == SourceSpec::Path && s.path != kStdin && stat(s.path.c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode) && !is_sysfs_pair(s.path) && !is_corpus_item(s.path);
}

const std::function<void(Machine &)> kNoMachine = [](Machine &) {};
const std::function<void(const InputError &)> kNoError = [](const InputError &) {};

}  // namespace

void for_each_unit(const std::vector<SourceSpec> &sources, const HostOptions &host,
                   const std::function<void(Unit)> &on_unit)
{
    for (size_t i = 0; i < sources.size(); i++) {
        struct stat st;
        if (is_fleet_dir(sources[i], st)) {
            Walk w(host, kNoMachine, kNoError);
            w.dispatch = &on_unit;
            w.source_index = i;
            try {
                w.directory(sources[i].path, st);
            } catch (const InputError &e) {
                w.fail(e, sources[i].path, true);  // said once: not also "holding no machine"
            }
            w.flush_files();
            // Notes are the listing's business: no unit is needed to know them.
            on_unit(Unit{Unit::End, i, std::to_string(w.notes), {}, false, w.first_notes, {}, {}, {}});
        } else if (sources[i].type == SourceSpec::Path &&
                   (sources[i].path == kStdin || stat(sources[i].path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            // A file or a stream, read here once: its members go out as units.
            Walk w(host, kNoMachine, kNoError);
            w.dispatch = &on_unit;
            w.source_index = i;
            w.file(sources[i].path, false);
            on_unit(Unit{Unit::End, i, std::to_string(w.notes), {}, false, w.first_notes, {}, {}, {}});
        } else {
            on_unit(Unit{Unit::Source, i, {}, {}, false, {}, {}, {}, {}});
            on_unit(Unit{Unit::End, i, "0", {}, false, {}, {}, {}, {}});
        }
    }
}

UnitTally run_unit(const Unit &u, const std::vector<SourceSpec> &sources, const HostOptions &host,
                   const std::function<void(Machine &)> &on_machine,
                   const std::function<void(const InputError &)> &on_error)
{
    Walk w(host, on_machine, on_error);
    w.source_index = u.source;
    switch (u.kind) {
    case Unit::Source:
        run_source(sources[u.source], w);
        break;
    case Unit::File:
        for (const std::string &f : u.files)
            w.file(f, true);
        break;
    case Unit::MachineDir:
        w.machines++;
        w.attempt(u.path, [&] { return load_path(u.path, host); });
        break;
    case Unit::Member:
        w.machines++;
        w.attempt(u.path, [&] { return load_file_bytes(u.path, u.bytes, host); });
        break;
    case Unit::Pair:
        w.machines++;
        w.attempt(u.path, [&] { return load_sysfs_bytes(u.path, u.bytes, u.table, host); });
        break;
    case Unit::Error: {
        InputError e(u.message);
        e.source = u.path;
        w.fail(e, u.path, u.counts);
        break;
    }
    case Unit::End:
        break;
    }
    return UnitTally{w.machines, w.notes, w.first_notes};
}

void SourceEnd::add(const UnitTally &t)
{
    machines += t.machines;
    notes += t.notes;
    for (const std::string &n : t.first_notes)
        if (first_notes.size() < kNotesNamed)
            first_notes.push_back(n);
}

void SourceEnd::finish(const Unit &end, const std::vector<SourceSpec> &sources,
                       const std::function<void(const InputError &)> &on_error,
                       const std::function<void(const std::string &)> &on_note)
{
    UnitTally listed;
    listed.notes = size_t(std::stoull(end.path));
    listed.first_notes = end.first_notes;
    add(listed);
    const SourceSpec &s = sources[end.source];
    struct stat st;
    if (is_fleet_dir(s, st) && machines == 0) {
        InputError e(s.path + ": a directory holding no machine");
        e.source = s.path;
        on_error(e);
    }
    if (notes && on_note) {
        std::string line = notes > kNotesNamed ? "skipped " + std::to_string(notes) + " notes (not machines): "
                                               : "skipped (notes, not machines): ";
        for (size_t i = 0; i < first_notes.size(); i++)
            line += (i ? ", " : "") + first_notes[i];
        if (notes > kNotesNamed)
            line += " and " + std::to_string(notes - kNotesNamed) + " more";
        on_note(line);
    }
    *this = SourceEnd{};
}

void for_each_machine(const std::vector<SourceSpec> &sources, const HostOptions &host,
                      const std::function<void(Machine &)> &on_machine,
                      const std::function<void(const InputError &)> &on_error,
                      const std::function<void(const std::string &)> &on_note)
{
    SourceEnd end;
    for_each_unit(sources, host, [&](Unit u) {
        if (u.kind == Unit::End)
            end.finish(u, sources, on_error, on_note);
        else
            end.add(run_unit(u, sources, host, on_machine, on_error));
    });
}

}  // namespace dmiscan

namespace dmiscan {

std::string encode(const Unit &u)
{
    // Kind, counts and the source index in a fixed head; then wire fields.
    const uint32_t source = uint32_t(u.source);
    std::string out;
    out.reserve(2 + sizeof source + 20 + u.path.size() + u.message.size() + u.bytes.size() + u.table.size() +
                u.files.size() * 64);
    out += char(u.kind);
    out += char(u.counts);
    out.append(reinterpret_cast<const char *>(&source), sizeof source);
    const auto view = [](const std::vector<uint8_t> &b) {
        return std::string_view(reinterpret_cast<const char *>(b.data()), b.size());
    };
    wire::put(out, u.path);
    wire::put(out, u.message);
    wire::put(out, view(u.bytes));
    wire::put(out, view(u.table));
    const uint32_t files = uint32_t(u.files.size());
    out.append(reinterpret_cast<const char *>(&files), sizeof files);
    for (const std::string &f : u.files)
        wire::put(out, f);
    for (const std::string &n : u.first_notes)
        wire::put(out, n);
    return out;
}

Unit decode_unit(const std::string &s)
{
    Unit u;
    uint32_t source = 0;
    if (s.size() < 2 + sizeof source)
        return u;
    u.kind = Unit::Kind(s[0]);
    u.counts = s[1] != 0;
    std::memcpy(&source, s.data() + 2, sizeof source);
    u.source = source;
    size_t at = 2 + sizeof source;
    wire::take(s, at, u.path);
    wire::take(s, at, u.message);
    std::string n;
    wire::take(s, at, n);
    u.bytes.assign(n.begin(), n.end());
    wire::take(s, at, n);
    u.table.assign(n.begin(), n.end());
    uint32_t files = 0;
    if (s.size() - at >= sizeof files) {
        std::memcpy(&files, s.data() + at, sizeof files);
        at += sizeof files;
    }
    for (; files && wire::take(s, at, n); --files)
        u.files.push_back(n);
    while (wire::take(s, at, n))
        u.first_notes.push_back(n);
    return u;
}

}  // namespace dmiscan
