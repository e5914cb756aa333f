// The fleet walk and its units of work.
#include "fleet/walk.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <set>

#include "fleet/dir_names.h"
#include "fleet/wire.h"
#include "fw/text.h"
#include "input/files.h"
#include "input/text_report.h"

namespace dmiscan {

namespace {

using Bytes = std::vector<uint8_t>;

}  // namespace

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
    // The names in bounded memory (fleet/dir_names.h): a directory that outgrows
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
        name += (name.empty() ? "" : "+") + img.path + "@" + fw::hex(img.phys);
    return name;
}

// Whether one of the globs matches the path below the root or the file name.
bool any_match(const std::vector<std::string> &globs, const std::string &rel, const std::string &base)
{
    for (const std::string &g : globs)
        if (fnmatch(g.c_str(), rel.c_str(), 0) == 0 || fnmatch(g.c_str(), base.c_str(), 0) == 0)
            return true;
    return false;
}

std::string base_name(const std::string &path)
{
    const size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The walk of one source: a directory tree, a file or a stream.
struct Walk {
    Walk(const HostOptions &h, const std::function<void(Machine &)> &m, const std::function<void(const InputError &)> &e,
         const WalkOptions &o)
        : host(h), on_machine(m), on_error(e), opts(o)
    {
    }
    const HostOptions &host;
    const std::function<void(Machine &)> &on_machine;
    const std::function<void(const InputError &)> &on_error;
    const WalkOptions &opts;
    size_t root_length = 0;  // a directory walk: the length of its root's path with its '/'
    size_t excluded = 0;     // entries --include/--exclude left out
    // Set while a fleet is cut into units: each file or machine directory the
    // walk reaches, and each error it meets, becomes a unit instead.
    const std::function<void(Unit)> *dispatch = nullptr;
    std::vector<std::string> files;  // while dispatching: the run of files not yet a unit

    // While dispatching: the files in a row so far as one unit, then u.
    std::vector<Unit::Hole> holes;   // while dispatching: the Takes among those files
    void flush_files()
    {
        if (files.empty()) {
            for (const Unit::Hole &h : holes)
                (*dispatch)(Unit{Unit::Take, source_index, h.tag, {}, {}, false, {}, {}, {}, {}});
            holes.clear();
            return;
        }
        std::vector<std::string> run;
        run.swap(files);
        Unit u{Unit::File, source_index, 0, {}, {}, false, {}, {}, {}, std::move(run)};
        u.holes.swap(holes);
        (*dispatch)(std::move(u));
    }
    void emit(Unit u)
    {
        flush_files();
        (*dispatch)(std::move(u));
    }
    size_t source_index = 0;
    size_t machines = 0;
    size_t notes = 0;
    std::vector<std::string> first_notes;  // the first kNotesNamed (all with --verbose), for the summary line
    size_t beside = 0;
    std::vector<std::string> first_beside;

    // The error, with the source it belongs to when the thrower named none.
    void fail(InputError e, const std::string &source, bool counts = false)
    {
        if (e.source.empty())
            e.source = source;
        if (dispatch) {
            emit(Unit{Unit::Error, source_index, 0, e.source, e.what(), counts, {}, {}, {}, e.quoted});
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
        } catch (const std::bad_alloc &) {
            fail(source + ": out of memory while loading it", source);
            return;
        }
        on_machine(*m);
    }

    // A file skipped: not a machine by its content.
    void note(const std::string &name)
    {
        if (notes++ < kNotesNamed || opts.verbose)
            first_notes.push_back(name);
    }

    // Whether --include/--exclude let a file in (rel: its path below the root).
    bool wanted(const std::string &rel, const std::string &base)
    {
        if ((!opts.include.empty() && !any_match(opts.include, rel, base)) || any_match(opts.exclude, rel, base)) {
            excluded++;
            return false;
        }
        return true;
    }

    // Whether a file met in a walk is this run's own output.
    bool is_output(const std::string &path)
    {
        if (opts.outputs.empty())
            return false;
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return false;
        for (const auto &[dev, ino] : opts.outputs)
            if (st.st_dev == dev && st.st_ino == ino)
                return true;
        return false;
    }

    // The files beside a dump.bin whose directory was read as that dump, and
    // that are machines by content: named, so none is silently left unread.
    void machines_beside(const std::string &dir)
    {
        try {
            for_each_entry(dir, [&](const DirEntry &e) {
                const std::string base = base_name(e.path);
                if (base == "dump.bin" || (base == "smbios_entry_point" || base == "DMI"))
                    return;
                struct stat st;
                if (e.type != DT_REG && (stat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
                    return;
                Bytes b;
                try {
                    b = read_machine_file(e.path);
                } catch (const InputError &) {
                    return;  // not read either way; an archive beside it is named too
                }
                if (!holds_machine(b))
                    return;
                if (beside++ < kNotesNamed || opts.verbose)
                    first_beside.push_back(e.path);
            });
        } catch (const InputError &) {
        }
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
        if (in_walk && is_output(path)) {
            note(path + " (this run's output)");
            return;
        }
        struct Pair {
            std::optional<Bytes> ep, table;
        };
        std::map<std::string, Pair> pairs;  // by "ARCHIVE:DIR", while one half is missing
        uint64_t held = 0;                  // the bytes of the halves in pairs
        for_each_member(
            path,
            [&](Member &mem) {
                const bool member = mem.name != shown;
                const size_t cut = mem.name.find_last_of("/:") + 1;
                const std::string base = mem.name.substr(cut);
                if (member && (base == "smbios_entry_point" || base == "DMI")) {
                    const std::string dir = mem.name.substr(0, cut - 1);
                    const bool table = base == "DMI";
                    auto it = pairs.find(dir);
                    const bool completes = it != pairs.end() && (table ? !it->second.table : !it->second.ep);
                    // Halves waiting for their other half are held within one
                    // input's cap, however many an archive leaves open.
                    if (!completes && held + mem.bytes.size() > kMaxHeldHalves) {
                        fail(mem.name + ": " + std::to_string(mem.bytes.size()) +
                                 " bytes, and the halves of sysfs pairs already waiting for their other half hold " +
                                 std::to_string(held) + "; not read past " + std::to_string(kMaxHeldHalves >> 20) +
                                 " MiB (keep each pair's two files together in the archive)",
                             dir, true);
                        return;
                    }
                    if (it == pairs.end())
                        it = pairs.emplace(dir, Pair{}).first;
                    Pair &p = it->second;
                    std::optional<Bytes> &slot = table ? p.table : p.ep;
                    if (slot)  // the same half twice: the later one counts
                        held -= slot->size();
                    held += mem.bytes.size();
                    slot = std::move(mem.bytes);
                    if (p.ep && p.table) {
                        held -= p.ep->size() + p.table->size();
                        if (dispatch) {
                            emit(Unit{Unit::Pair, source_index, 0, dir, {}, false, {}, std::move(*p.ep),
                                             std::move(*p.table), {}});
                        } else {
                            machines++;
                            attempt(dir, [&] { return load_sysfs_bytes(dir, *p.ep, *p.table, host); });
                        }
                        pairs.erase(dir);
                    }
                    return;
                }
                // In a walk or an archive, a file is read when it is a machine by
                // its content; anything else kept beside the machines is skipped.
                if (member && dispatch) {
                    const std::string rel = mem.name.substr(shown.size() + 1);
                    if (!wanted(rel, base))
                        return;
                }
                if ((in_walk || member) && !holds_machine(mem.bytes)) {
                    note(mem.name);
                    return;
                }
                if (dispatch) {
                    emit(Unit{Unit::Member, source_index, 0, mem.name, {}, false, {}, std::move(mem.bytes), {}, {}});
                    return;
                }
                for_each_file_machine(mem.name, std::move(mem.bytes), host, [&](const std::string &n, const auto &load) {
                    machines++;
                    attempt(n, load);
                });
            },
            [&](const InputError &e) { fail(e, shown, true); }, in_walk);
        for (const auto &[dir, p] : pairs) {
            const std::string half = dir + "/" + (p.ep ? "smbios_entry_point" : "DMI");
            fail(half + ": half of a sysfs pair; the archive holds no " + (p.ep ? "DMI" : "smbios_entry_point") +
                     " beside it",
                 dir, true);
        }
    }

    // A directory on the walk's current path: its names, handed out one at
    // a time, so the walk needs no recursion (a tree thousands of levels
    // deep costs a listing per level, not a stack frame).
    struct Frame {
        std::string dir;
        std::string prefix;  // dir and its '/'
        dev_t dev;
        ino_t ino;
        DirListing names;
        bool dirs_only;  // a machine directory: only its sub-directories are walked, no part of it
        uint64_t tags;   // the tag its first Ahead file has (each file's is this plus its record's)
        // Listed in a process of its own: a bit per place (in the order
        // read) set for its Ahead files, and per 64 places how many came
        // before; the k-th has the tag tags + k.
        std::vector<uint64_t> ahead_bits = {};
        std::vector<uint32_t> ahead_before = {};
        bool by_place = false;
        uint32_t went = 0;  // its Ahead files
    };
    AheadWindow *ahead = nullptr;  // while dispatching, when files may go ahead of the sorted walk
    std::vector<Frame> path_;  // innermost last
    // Every directory walked so far: one reached again through a link (a
    // loop, or two links to one directory) is reported, not walked again.
    std::set<std::pair<dev_t, ino_t>> walked;

    bool reached_again(const std::string &dir, const struct stat &st)
    {
        if (walked.insert({st.st_dev, st.st_ino}).second)
            return false;
        const bool on_path = std::any_of(path_.begin(), path_.end(), [&](const Frame &f) {
            return f.dev == st.st_dev && f.ino == st.st_ino;
        });
        fail(dir + (on_path ? ": a link back to a directory already being walked; not walked again"
                            : ": a directory already walked, reached again through a link; not walked again"),
             dir);
        return true;
    }

    // The workers are short of work and the store has room for one more Ahead unit.
    bool ahead_room()
    {
        return ahead->next - ahead->oldest() + kFilesPerAheadUnit <= ahead->files && ahead->room();
    }
    // Hands out the Ahead unit's files, if any, and starts the next at the next tag.
    void send_ahead(Unit &run)
    {
        if (run.files.empty())
            return;
        Unit u = run;
        run.files.clear();
        run.first = ahead->next;
        (*dispatch)(std::move(u));
    }

    // Lists dir (InputError when it cannot be read) and makes it the innermost.
    void enter(const std::string &dir, const struct stat &st, bool dirs_only = false)
    {
        if (reached_again(dir, st))
            return;
        std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
        if (!dispatch || !ahead || !ahead->files || dirs_only) {
            DirListing names(dir);
            path_.push_back({dir, std::move(prefix), st.st_dev, st.st_ino, std::move(names), dirs_only, 0});
            return;
        }
        // Regular files go out as the directory gives them, in Ahead units.
        const uint64_t tags = ahead->next;
        // A large directory is listed in a process of its own (a small one
        // costs less to list than to fork for: a tree of many is listed here).
        if (opts.include.empty() && opts.exclude.empty() && ahead->wait && st.st_size >= kListApartBytes) {
            DirListing names = DirListing::apart_from_here(dir);
            if (names.apart()) {
                enter_apart(dir, st, std::move(prefix), std::move(names));
                return;
            }
        }
        Unit run{Unit::Ahead, source_index, tags, {}, {}, false, {}, {}, {}, {}};
        const auto send = [&] { send_ahead(run); };
        std::string path;
        size_t skip = 0;  // files to list before asking for room again
        const auto on_read = [&](std::string_view name, unsigned char type) -> uint32_t {
            if (type != DT_REG)
                return kNoTag;
            if (run.files.empty()) {
                if (skip) {
                    skip--;
                    return kNoTag;
                }
                if (!ahead_room()) {
                    skip = kAheadRecheck;
                    return kNoTag;
                }
            }
            path.assign(prefix).append(name);
            if (!wanted_file(path))
                return kWantedNot;
            const uint32_t tag = uint32_t(ahead->next++ - tags);
            run.files.push_back(path);
            if (run.files.size() == kFilesPerAheadUnit)
                send();
            return tag;
        };
        try {
            DirListing names(dir, {}, on_read);
            send();
            path_.push_back({dir, std::move(prefix), st.st_dev, st.st_ino, std::move(names), dirs_only, tags});
        } catch (const InputError &) {
            // Its listing failed: what went ahead is not printed.
            send();
            for (uint64_t t = tags; t < ahead->next; t++)
                (*dispatch)(Unit{Unit::Drop, source_index, t, {}, {}, false, {}, {}, {}, {}});
            throw;
        }
    }
    // A directory listed in a process of its own: its regular files as it
    // reads them go out in Ahead units while the workers are short of work
    // (this process waits on both), until its sorted names come.
    void enter_apart(const std::string &dir, const struct stat &st, std::string prefix, DirListing names)
    {
        const uint64_t tags = ahead->next;
        std::vector<uint64_t> bits;  // the places that went ahead
        Unit run{Unit::Ahead, source_index, tags, {}, {}, false, {}, {}, {}, {}};
        const auto send = [&] { send_ahead(run); };
        // Workers short of work: names are taken. Asked again once a unit
        // is full and before each wait, not for every name.
        bool open = true;
        const auto on_name = [&](uint32_t place, std::string_view name) {
            if (!open || place >= kMaxAheadPlace)
                return;
            ahead->next++;
            if (bits.size() <= place / 64)
                bits.resize(place / 64 + 1);
            bits[place / 64] |= uint64_t(1) << (place % 64);
            run.files.push_back(prefix + std::string(name));
            if (run.files.size() == kFilesPerAheadUnit) {
                send();
                open = ahead_room();
            }
        };
        for (;;) {
            if (run.files.empty())
                open = ahead_room();
            const int fds[2] = {open ? names.raw_fd() : -1, names.sorted_fd()};
            bool ready[2] = {false, false};
            ahead->wait(fds, ready, 2);
            if (ready[0])
                names.read_raw(on_name);
            if (ready[1])
                break;
        }
        names.read_raw(on_name);  // what came before the end
        send();
        path_.push_back({dir, std::move(prefix), st.st_dev, st.st_ino, std::move(names), false, tags});
        Frame &f = path_.back();
        f.by_place = true;
        f.went = uint32_t(ahead->next - tags);
        f.ahead_bits = std::move(bits);
        f.ahead_before.resize(f.ahead_bits.size());
        uint32_t n = 0;
        for (size_t w = 0; w < f.ahead_bits.size(); w++) {
            f.ahead_before[w] = n;
            n += uint32_t(__builtin_popcountll(f.ahead_bits[w]));
        }
    }
    // A directory this large by its own size (some thousand names or more on
    // ext4 and tmpfs alike) is listed apart.
    static constexpr off_t kListApartBytes = 32 << 10;
    // Places past this go no more ahead: the bits stay at most 2 MiB.
    static constexpr uint32_t kMaxAheadPlace = uint32_t(1) << 24;

    // A record's tag for a file --include/--exclude left out as it was listed.
    static constexpr uint32_t kWantedNot = kNoTag - 1;

    // Whether --include/--exclude let a file in, by its path.
    bool wanted_file(const std::string &path)
    {
        if (opts.include.empty() && opts.exclude.empty())
            return true;
        return wanted(path.substr(std::min(root_length, path.size())), base_name(path));
    }

    // The tree below dir, depth first, each directory's names in byte order.
    void directory(const std::string &dir, const struct stat &st)
    {
        enter(dir, st);
        std::string path;
        while (!path_.empty()) {
            std::string_view name;
            unsigned char type;
            uint32_t tag;
            try {
                if (!path_.back().names.next(name, type, tag)) {
                    path_.pop_back();
                    continue;
                }
            } catch (const InputError &err) {  // its sorted names could not be read back
                const std::string d = path_.back().dir;
                const uint64_t from = path_.back().tags;
                const size_t went = path_.back().went;
                path_.pop_back();
                for (uint64_t t = from; t < from + went; t++)  // what went ahead is not printed
                    (*dispatch)(Unit{Unit::Drop, source_index, t, {}, {}, false, {}, {}, {}, {}});
                fail(err, d, true);
                continue;
            }
            if (path_.back().by_place) {
                // The tag is its place in the order read: gone ahead when its bit is set.
                const Frame &f = path_.back();
                const size_t w = tag / 64;
                const uint64_t below = (uint64_t(1) << (tag % 64)) - 1;
                tag = w < f.ahead_bits.size() && (f.ahead_bits[w] >> (tag % 64) & 1)
                          ? f.ahead_before[w] + uint32_t(__builtin_popcountll(f.ahead_bits[w] & below))
                          : kNoTag;
            }
            path.assign(path_.back().prefix).append(name);
            if (tag == kWantedNot)
                continue;  // counted as left out when listed
            if (tag != kNoTag) {
                // Gone ahead: its result, in its place among the run of files.
                holes.push_back({uint32_t(files.size()), path_.back().tags + tag});
                if (holes.size() == kHolesPerUnit)
                    flush_files();
                continue;
            }
            entry({path, type}, path_.back().dirs_only);  // may enter a directory: path_.back() changes
        }
    }

    void entry(const DirEntry &e, bool dirs_only)
    {
        if (dirs_only && e.type != DT_DIR && e.type != DT_UNKNOWN && e.type != DT_LNK)
            return;
        mode_t type = 0;
        struct stat st{};
        // The listing's type saves a stat per file; links and unknown types need one.
        if (e.type == DT_REG)
            type = S_IFREG;
        else {
            if (stat(e.path.c_str(), &st) != 0) {
                if (dirs_only)
                    return;
                if (is_note(e.path))
                    return note(e.path);
                fail(e.path + ": cannot read: " + std::strerror(errno), e.path, true);
                return;
            }
            type = st.st_mode & S_IFMT;
        }
        // Only --include and --exclude read them: a walk without patterns
        // makes no two strings per file.
        const bool patterns = !opts.include.empty() || !opts.exclude.empty();
        const std::string rel = patterns ? e.path.substr(std::min(root_length, e.path.size())) : std::string();
        const std::string base = patterns ? base_name(e.path) : std::string();
        if (type == S_IFDIR) {
            if (any_match(opts.exclude, rel, base)) {
                excluded++;
                return;
            }
            const bool machine_dir = is_sysfs_pair(e.path) || is_corpus_item(e.path);
            if (machine_dir && dispatch) {
                emit(Unit{Unit::MachineDir, source_index, 0, e.path, {}, false, {}, {}, {}, {}});
            } else if (machine_dir) {
                machines++;
                attempt(e.path, [&] { return load_path(e.path, host); });
            }
            // What lies below a machine directory is walked as well.
            try {
                enter(e.path, st, machine_dir);
            } catch (const InputError &err) {
                fail(err, e.path, true);
            }
            return;
        }
        if (dirs_only)
            return;
        if (type != S_IFREG) {
            if (!wanted(rel, base))
                return;
            fail(e.path + ": " +
                     (type == S_IFIFO ? "is a FIFO"
                      : type == S_IFCHR || type == S_IFBLK ? "is a device node"
                      : type == S_IFSOCK ? "is a socket"
                                          : "is not a regular file") +
                     " inside a directory; a stream is read only when named as a source",
                 e.path, true);
            return;
        }
        if (!wanted(rel, base))
            return;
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
            const Bytes b = read_machine_file(s.path);
            if (is_text_report(b.data(), b.size()))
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
                   const std::function<void(Unit)> &on_unit, const WalkOptions &walk, AheadWindow *ahead)
{
    // What the listing itself skipped or left out travels in the End unit.
    auto end_of = [](size_t i, const Walk &w) {
        return Unit{Unit::End, i, 0, std::to_string(w.notes), std::to_string(w.excluded), false, w.first_notes, {}, {}, {}};
    };
    const bool by_name = ahead && ahead->named_files && walk.include.empty() && walk.exclude.empty();
    Unit named{Unit::Named, 0, 0, {}, {}, false, {}, {}, {}, {}};
    const auto send_named = [&] {
        if (named.files.empty())
            return;
        on_unit(std::move(named));
        named = Unit{Unit::Named, 0, 0, {}, {}, false, {}, {}, {}, {}};
    };
    for (size_t i = 0; i < sources.size(); i++) {
        struct stat st;
        const SourceSpec &s = sources[i];
        if (by_name && s.type == SourceSpec::Path && s.path != kStdin && stat(s.path.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode) && st.st_size <= kNamedFileBytes) {
            if (named.files.empty())
                named.source = i;
            named.files.push_back(s.path);
            if (named.files.size() == kFilesPerUnit)
                send_named();
            continue;
        }
        send_named();
        if (is_fleet_dir(sources[i], st)) {
            Walk w(host, kNoMachine, kNoError, walk);
            w.dispatch = &on_unit;
            w.ahead = ahead;
            w.source_index = i;
            const std::string &root = sources[i].path;
            w.root_length = root.size() + (root.empty() || root.back() != '/');
            try {
                w.directory(root, st);
            } catch (const InputError &e) {
                w.fail(e, root, true);  // said once: not also "holding no machine"
            }
            w.flush_files();
            on_unit(end_of(i, w));
        } else if (sources[i].type == SourceSpec::Path &&
                   (sources[i].path == kStdin || stat(sources[i].path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            // A file or a stream, read here once: its members go out as units.
            Walk w(host, kNoMachine, kNoError, walk);
            w.dispatch = &on_unit;
            w.source_index = i;
            w.file(sources[i].path, false);
            on_unit(end_of(i, w));
        } else {
            on_unit(Unit{Unit::Source, i, 0, {}, {}, false, {}, {}, {}, {}});
            on_unit(Unit{Unit::End, i, 0, "0", "0", false, {}, {}, {}, {}});
        }
    }
    send_named();
}

UnitTally run_unit(Unit &u, const std::vector<SourceSpec> &sources, const HostOptions &host,
                   const std::function<void(Machine &)> &on_machine,
                   const std::function<void(const InputError &)> &on_error, const WalkOptions &walk)
{
    Walk w(host, on_machine, on_error, walk);
    w.source_index = u.source;
    switch (u.kind) {
    case Unit::Source:
        run_source(sources[u.source], w);
        break;
    case Unit::Named:
        for (size_t k = 0; k < u.files.size() && u.source + k < sources.size(); k++) {
            w.source_index = u.source + k;
            run_source(sources[u.source + k], w);
        }
        break;
    case Unit::File:
    case Unit::Ahead:
        for (const std::string &f : u.files)
            w.file(f, true);
        break;
    case Unit::MachineDir:
        w.machines++;
        w.attempt(u.path, [&] { return load_path(u.path, host); });
        if (!is_sysfs_pair(u.path))
            w.machines_beside(u.path);
        break;
    case Unit::Member:
        for_each_file_machine(u.path, std::move(u.bytes), host, [&](const std::string &n, const auto &load) {
            w.machines++;
            w.attempt(n, load);
        });
        break;
    case Unit::Pair:
        w.machines++;
        w.attempt(u.path, [&] { return load_sysfs_bytes(u.path, u.bytes, u.table, host); });
        break;
    case Unit::Error: {
        InputError e(u.message);
        e.source = u.path;
        e.quoted = std::move(u.files);
        w.fail(e, u.path, u.counts);
        break;
    }
    case Unit::End:
    case Unit::Take:
    case Unit::Drop:
        break;
    }
    return UnitTally{w.machines, w.notes, w.first_notes, w.beside, w.first_beside};
}

void SourceEnd::add(const UnitTally &t)
{
    machines += t.machines;
    notes += t.notes;
    beside += t.beside;
    for (const std::string &n : t.first_notes)
        if (first_notes.size() < kNotesNamed || verbose)
            first_notes.push_back(n);
    for (const std::string &n : t.first_beside)
        if (first_beside.size() < kNotesNamed || verbose)
            first_beside.push_back(n);
}

namespace {

// The names a summary line carries: the first few, and how many more.
std::string named(size_t count, const std::vector<std::string> &names)
{
    std::string line;
    for (size_t i = 0; i < names.size() && i < kNotesNamed; i++)
        line += (i ? ", " : "") + names[i];
    if (count > kNotesNamed)
        line += " and " + std::to_string(count - kNotesNamed) + " more (--verbose names them all)";
    return line;
}

// The summary line, or with --verbose the count and then one line per name.
void summary(const std::string &what, size_t count, const std::vector<std::string> &names, bool verbose,
             const std::function<void(const std::string &)> &on_note)
{
    if (!verbose) {
        on_note(what + ": " + named(count, names));
        return;
    }
    on_note(what + ":");
    for (const std::string &n : names)
        on_note("  " + n);
}

}  // namespace

void SourceEnd::finish(const Unit &end, const std::vector<SourceSpec> &sources,
                       const std::function<void(const InputError &)> &on_error,
                       const std::function<void(const std::string &)> &on_note)
{
    UnitTally listed;
    listed.notes = size_t(std::stoull(end.path));
    listed.first_notes = end.first_notes;
    add(listed);
    const size_t excluded = end.message.empty() ? 0 : size_t(std::stoull(end.message));
    const SourceSpec &s = sources[end.source];
    struct stat st;
    if (machines == 0 && is_fleet_dir(s, st)) {
        InputError e(s.path + ": a directory holding no machine" +
                     (notes ? " (" + std::to_string(notes) +
                                    (notes == 1 ? " file that is not a machine)" : " files that are not machines)")
                            : std::string()) +
                     (excluded ? ", " + std::to_string(excluded) + " left out by --include/--exclude" : std::string()));
        e.source = s.path;
        on_error(e);
    }
    if (on_note) {
        if (notes)
            summary("skipped " + std::to_string(notes) +
                        (notes == 1 ? " file that is not a machine" : " files that are not machines"),
                    notes, first_notes, verbose, on_note);
        if (beside)
            summary(std::to_string(beside) + (beside == 1 ? " machine" : " machines") +
                        " beside a dump.bin not read (its directory is read as that dump; name a file to read it)",
                    beside, first_beside, verbose, on_note);
        if (excluded && verbose)
            on_note(std::to_string(excluded) + (excluded == 1 ? " entry" : " entries") + " left out by --include/--exclude");
    }
    const bool v = verbose;
    *this = SourceEnd{};
    verbose = v;
}

void for_each_machine(const std::vector<SourceSpec> &sources, const HostOptions &host,
                      const std::function<void(Machine &)> &on_machine,
                      const std::function<void(const InputError &)> &on_error,
                      const std::function<void(const std::string &)> &on_note, const WalkOptions &walk)
{
    SourceEnd end;
    end.verbose = walk.verbose;
    for_each_unit(
        sources, host,
        [&](Unit u) {
            if (u.kind == Unit::End)
                end.finish(u, sources, on_error, on_note);
            else
                end.add(run_unit(u, sources, host, on_machine, on_error, walk));
        },
        walk);
}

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
    out.append(reinterpret_cast<const char *>(&u.first), sizeof u.first);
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
    const uint32_t holes = uint32_t(u.holes.size());
    out.append(reinterpret_cast<const char *>(&holes), sizeof holes);
    for (const Unit::Hole &h : u.holes) {
        out.append(reinterpret_cast<const char *>(&h.at), sizeof h.at);
        out.append(reinterpret_cast<const char *>(&h.tag), sizeof h.tag);
        out.append(reinterpret_cast<const char *>(&h.off), sizeof h.off);
        out.append(reinterpret_cast<const char *>(&h.len), sizeof h.len);
        out += char(h.in_file);
    }
    for (const std::string &n : u.first_notes)
        wire::put(out, n);
    return out;
}

Unit decode_unit(const std::string &s)
{
    Unit u;
    uint32_t source = 0;
    if (s.size() < 2 + sizeof source + sizeof u.first)
        return u;
    u.kind = Unit::Kind(s[0]);
    u.counts = s[1] != 0;
    std::memcpy(&source, s.data() + 2, sizeof source);
    u.source = source;
    std::memcpy(&u.first, s.data() + 2 + sizeof source, sizeof u.first);
    size_t at = 2 + sizeof source + sizeof u.first;
    wire::take(s, at, u.path);
    wire::take(s, at, u.message);
    wire::take(s, at, u.bytes);
    wire::take(s, at, u.table);
    std::string n;
    uint32_t files = 0;
    if (s.size() - at >= sizeof files) {
        std::memcpy(&files, s.data() + at, sizeof files);
        at += sizeof files;
    }
    for (; files && wire::take(s, at, n); --files)
        u.files.push_back(n);
    uint32_t holes = 0;
    if (s.size() - at >= sizeof holes) {
        std::memcpy(&holes, s.data() + at, sizeof holes);
        at += sizeof holes;
    }
    constexpr size_t kHole = sizeof(uint32_t) * 2 + sizeof(uint64_t) * 2 + 1;
    for (; holes && s.size() - at >= kHole; --holes) {
        Unit::Hole h;
        const char *p = s.data() + at;
        std::memcpy(&h.at, p, sizeof h.at);
        std::memcpy(&h.tag, p + 4, sizeof h.tag);
        std::memcpy(&h.off, p + 12, sizeof h.off);
        std::memcpy(&h.len, p + 20, sizeof h.len);
        h.in_file = p[24] != 0;
        at += kHole;
        u.holes.push_back(h);
    }
    while (wire::take(s, at, n))
        u.first_notes.push_back(n);
    return u;
}

}  // namespace dmiscan
