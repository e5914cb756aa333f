// Fuzz target: dmiscan's input loaders (dump files, sysfs pairs, memory
// images) and its --match parser, each followed by the boot dmiscan runs
// on what was loaded.
//
// Input layout:
//
//   0      kind & 7: 0 a dmidecode --dump-bin file, 1 a sysfs pair, 2 memory images,
//          3 a --match file (booted against the sample machine), 4 a file read by
//          content as a plain source is (compressed files, tar archives and their
//          sysfs pairs, dmidecode's text reports, several to a file), 5 a
//          directory tree walked as a fleet (links back up, two links to one
//          directory, files of any content); 6 and 7 as 4
//   1      host: 0x01 EFI boot, 0x02 acpi_force, 0x04 an ICH10 at 0:31.0
//   then, by kind:
//     0    the file's bytes
//     1    u16 length n of smbios_entry_point, its n bytes, then DMI's bytes
//     2    u64 efi.smbios, u64 efi.smbios3 (used on an EFI boot), u8 count (& 3, + 1),
//          then per image: u64 address, u16 length, that many bytes
//     3    the file's text
//     4    the file's bytes
//     5    up to 16 entries, each: u8 what (& 3: 0 a directory, 1 a file, 2 a
//          link to an earlier directory, 3 a link to ".." below the root), u8 the index of its
//          directory among the earlier directories (0: the root), u8 its name
//          (one letter, 'a' + & 15), and for a file u16 length and its bytes
//
// A loader or the parser may refuse the input with its one-line error
// (dmiscan::InputError): that is an answer, not a fault. Anything else
// thrown, a fault of the simulated machine during the boot, or a block
// left after dmi_end_boot aborts; a parsed --match table must hold only
// rows of at most four criteria on slots 1..9. Each machine booted is also
// written as the scan's --json writes it: its inventory decoded fresh and
// into one inventory kept for the whole run must agree, and the record must
// be one JSON document.
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fleet/walk.h"
#include "input/error.h"
#include "input/machine.h"
#include "inventory/inventory.h"
#include "quirks/match_file.h"
#include "report.h"
#include "run.h"
#include "targets.h"

namespace fuzz {

namespace dmiscan_in {

Bytes encode(const Recipe &s)
{
    Bytes b = {uint8_t(s.kind), s.host};
    switch (s.kind) {
    case Dump:
    case MatchText:
    case File:
    case Tree:
        b.insert(b.end(), s.file.begin(), s.file.end());
        break;
    case Sysfs: {
        Bytes n(2);
        put(n, 0, s.entry_point.size(), 2);
        b.insert(b.end(), n.begin(), n.end());
        b.insert(b.end(), s.entry_point.begin(), s.entry_point.end());
        b.insert(b.end(), s.file.begin(), s.file.end());
        break;
    }
    case Memory: {
        Bytes h(17);
        put(h, 0, s.efi_smbios, 8);
        put(h, 8, s.efi_smbios3, 8);
        h[16] = uint8_t(s.images.empty() ? 0 : s.images.size() - 1);
        b.insert(b.end(), h.begin(), h.end());
        for (const Image &img : s.images) {
            Bytes ih(10);
            put(ih, 0, img.phys, 8);
            put(ih, 8, img.bytes.size(), 2);
            b.insert(b.end(), ih.begin(), ih.end());
            b.insert(b.end(), img.bytes.begin(), img.bytes.end());
        }
        break;
    }
    }
    return b;
}

namespace {

// The name an error belongs to (e.source: a path, an archive member's name)
// and the other names it quotes (e.quoted) are the input's own bytes and may
// hold a newline, which every output escapes; the words around them are the
// tool's and must be one line.
void check_one_line(const dmiscan::InputError &e)
{
    std::string words = e.what();
    // The longest first: one name may hold another (a member named after the source).
    std::vector<std::string> names = e.quoted;
    names.push_back(e.source);
    std::sort(names.begin(), names.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
    for (const std::string &name : names)
        if (!name.empty())
            for (size_t at; (at = words.find(name)) != std::string::npos;)
                words.erase(at, name.size());
    if (!*e.what() || words.find('\n') != std::string::npos)
        fail(std::string("dmiscan: an input error that is not one line: ") + e.what());
}

// The machine's record as the scan writes it (its inventory decoded into
// the one inventory the scan keeps, as into a fresh one).
void record_and_check(const dmiscan::Machine &machine, const dmiscan::Result &r)
{
    namespace inv = dmiscan::inventory;
    static inv::Inventory kept;
    inv::read_inventory(machine.config, kept);
    const inv::Inventory fresh = inv::read_inventory(machine.config);
    if (kept.present != fresh.present || kept.truncated != fresh.truncated)
        fail("dmiscan: an inventory decoded into a kept one differs from a fresh one");
    for (size_t k = 0; k < inv::kKeywordCount; k++) {
        const auto a = kept.values(k), b = fresh.values(k);
        if (a.size() != b.size())
            fail(std::string("dmiscan: a kept inventory's ") + inv::kKeywords[k].name + " differs from a fresh one's");
        for (size_t i = 0; i < a.size(); i++)
            if (a[i].text != b[i].text || a[i].firmware != b[i].firmware)
                fail(std::string("dmiscan: a kept inventory's ") + inv::kKeywords[k].name + " differs from a fresh one's");
    }
    std::string line;
    dmiscan::append_json_line(line, r, &kept);
    if (!nlohmann::json::accept(line))
        fail("dmiscan: a machine record that is not one JSON document: " + line.substr(0, 300));
}

void boot_and_check(dmiscan::Machine &machine, const std::vector<dmiscan::RowTable> &tables)
{
    machine.config.max_map_size = kMaxMap;
    dmiscan::Result r = dmiscan::run_machine(machine, tables);
    sim::release();
    if (!r.fault.empty())
        fail("dmiscan: fault of the simulated machine: " + r.fault);
    if (!r.trace.leaked.empty())
        fail("dmiscan: " + std::to_string(r.trace.leaked.size()) + " block(s) not freed after dmi_end_boot");
    record_and_check(machine, r);
}

// Every machine of the sources booted, every error one line: what the scan does.
void walk_and_check(const std::string &path, const dmiscan::HostOptions &host)
{
    dmiscan::SourceSpec src;
    src.type = dmiscan::SourceSpec::Path;
    src.path = path;
    dmiscan::for_each_machine({src}, host, [](dmiscan::Machine &m) { boot_and_check(m, {}); }, check_one_line,
                              [&](const std::string &line) {
                                  // The words, then the entries they name, all under
                                  // the path: an archive member's name is its own bytes.
                                  const std::string words = line.substr(0, line.find(path));
                                  if (words.find('\n') != std::string::npos)
                                      fail("dmiscan: a notes line that is not one line: " + line);
                              });
}

// A file of the input's bytes, named by a path the loaders open like any other.
void file_source(const Bytes &bytes, const dmiscan::HostOptions &host)
{
    const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0)
            break;
        done += size_t(w);
    }
    walk_and_check("/proc/self/fd/" + std::to_string(fd), host);
    close(fd);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// The tree of the input's entries under a directory of this process's own, made afresh.
void tree_source(Input &in, const dmiscan::HostOptions &host)
{
    static const std::string root = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-tree-XXXXXX";
        return mkdtemp(t.data()) ? t : std::string();
    }();
    if (root.empty())
        return;
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (mkdir(root.c_str(), 0700) != 0)
        return;
    std::vector<std::string> dirs = {root};
    std::vector<bool> made = {false};  // a directory made below the root, not the root or a link
    const int n = in.u8() & 15;
    for (int i = 0; i < n && in.left(); i++) {
        const int what = in.u8() & 3;
        const size_t at = in.u8() % dirs.size();
        const std::string parent = dirs[at];
        const std::string path = parent + "/" + char('a' + (in.u8() & 15));
        switch (what) {
        case 0:
            if (mkdir(path.c_str(), 0700) == 0) {
                dirs.push_back(path);
                made.push_back(true);
            }
            break;
        case 1: {
            const Bytes b = in.take(in.u16());
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                if (write(fd, b.data(), b.size()) < 0) {
                }
                close(fd);
            }
            break;
        }
        case 2:
            if (symlink(dirs[in.u8() % dirs.size()].c_str(), path.c_str()) == 0) {
                dirs.push_back(path);
                made.push_back(false);
            }
            break;
        case 3:
            // Back up the tree, never out of it (the root's parent is not the
            // fuzzer's to walk): only in a directory made below the root, as
            // a link's ".." is its target's parent.
            if (made[at])
                symlink("..", path.c_str());
            break;
        }
    }
    walk_and_check(root, host);
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

}  // namespace dmiscan_in

int dmiscan_input(const uint8_t *data, size_t size)
{
    using namespace dmiscan_in;
    Input in(data, size);
    const uint8_t kind_byte = in.u8() & 7;
    const Kind kind = kind_byte >= File ? (kind_byte == Tree ? Tree : File) : Kind(kind_byte);
    const uint8_t hostbits = in.u8();
    dmiscan::HostOptions host;
    host.efi = hostbits & kEfi;
    host.acpi_force = hostbits & kAcpiForce;
    if (hostbits & kIch10) {
        dmiscan::LpcOptions lpc;
        lpc.vendor = 0x8086;
        lpc.device = 0x3a16;
        lpc.smi_ctl = 0x20008;
        host.lpc = lpc;
    }

    if (kind == File) {
        file_source(in.rest(), host);
        return 0;
    }
    if (kind == Tree) {
        tree_source(in, host);
        return 0;
    }

    std::optional<dmiscan::Machine> machine;
    std::optional<dmiscan::RowTable> table;
    try {
        switch (kind) {
        case Dump:
            machine = dmiscan::load_dump_bytes("fuzz.dump", in.rest(), host);
            break;
        case Sysfs: {
            const Bytes ep = in.take(in.u16());
            machine = dmiscan::load_sysfs_bytes("fuzz.sysfs", ep, in.rest(), host);
            break;
        }
        case Memory: {
            if (host.efi) {
                host.efi_smbios = in.u64();
                host.efi_smbios3 = in.u64();
            } else {
                in.u64();
                in.u64();
            }
            const int n = (in.u8() & 3) + 1;
            std::vector<std::pair<dmiscan::MemoryImage, std::vector<uint8_t>>> images;
            for (int i = 0; i < n; i++) {
                dmiscan::MemoryImage img;
                img.phys = in.u64();
                img.path = "image" + std::to_string(i) + ".bin";
                images.emplace_back(img, in.take(in.u16()));
            }
            machine = dmiscan::load_memory_bytes(images, host);
            break;
        }
        case File:
        case Tree:
            break;
        case MatchText: {
            const Bytes text = in.rest();
            table = dmiscan::parse_match_text("fuzz.match", std::string(text.begin(), text.end()));
            for (const dmiscan::Row &r : table->rows) {
                if (r.criteria.size() > 4)
                    fail("dmiscan: a --match row with " + std::to_string(r.criteria.size()) + " criteria");
                for (const dmiscan::Criterion &c : r.criteria)
                    if (c.slot < 1 || c.slot > 9)
                        fail("dmiscan: a --match criterion on slot " + std::to_string(int(c.slot)));
            }
            machine = dmiscan::load_sample(host);
            break;
        }
        }
    } catch (const dmiscan::InputError &e) {
        check_one_line(e);
        return 0;
    }
    boot_and_check(*machine, table ? std::vector<dmiscan::RowTable>{*table} : std::vector<dmiscan::RowTable>{});
    return 0;
}

}  // namespace fuzz
