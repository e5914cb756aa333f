#include "fleet/fleet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "fleet/pool.h"
#include "fleet/reorder.h"
#include "fleet/wire.h"

namespace dmiscan {

namespace {

// Calls fn with each record of a sink's buffer from `at` on: its kind byte,
// then a wire field.
template <typename Fn>
void for_each_record(std::string_view b, size_t at, Fn fn)
{
    size_t body, len;
    while (at < b.size() && wire::field_at(b, at + 1, body, len)) {
        fn(b[at], b.substr(body, len));
        at = body + len;
    }
}

// A result's records: their count (4 bytes), each one's kind and length (5
// bytes), then their bodies one after the other. The parent reads a unit's
// record heads from one place, not each from where the last body ends (a
// line another core wrote, 1.7 KB on for a --json record).
void put_records(std::string &out, std::string_view records)
{
    uint32_t n = 0;
    for_each_record(records, 0, [&](char, std::string_view) { n++; });
    out.append(reinterpret_cast<const char *>(&n), sizeof n);
    for_each_record(records, 0, [&](char kind, std::string_view body) {
        const uint32_t len = uint32_t(body.size());
        out.push_back(kind);
        out.append(reinterpret_cast<const char *>(&len), sizeof len);
    });
    for_each_record(records, 0, [&](char, std::string_view body) { out += body; });
}

// Calls fn with each record of a result from `at` (put_records).
template <typename Fn>
void for_each_result_record(std::string_view b, size_t at, Fn fn)
{
    uint32_t n = 0;
    if (at > b.size() || b.size() - at < sizeof n)
        return;
    std::memcpy(&n, b.data() + at, sizeof n);
    size_t head = at + sizeof n;
    size_t body = head + size_t(n) * (1 + sizeof n);
    if (body > b.size())
        return;
    for (uint32_t i = 0; i < n; i++, head += 1 + sizeof n) {
        uint32_t len;
        std::memcpy(&len, b.data() + head + 1, sizeof len);
        if (b.size() - body < len)
            return;
        fn(b[head], b.substr(body, len));
        body += len;
    }
}

// A unit's result through the pool: 'R', a fixed head (machines, notes,
// status, the count of the first notes' names), the names as wire fields,
// then the sink's records (put_records). An End unit's is 'E' and the unit.
struct ResultHead {
    uint64_t machines, notes, beside;
    int32_t status;
    uint32_t named, named_beside;
};

std::string encode_result(const UnitTally &t, const Sink &s)
{
    const ResultHead h{t.machines, t.notes, t.beside, s.status, uint32_t(t.first_notes.size()),
                       uint32_t(t.first_beside.size())};
    std::string out(1, 'R');
    out.append(reinterpret_cast<const char *>(&h), sizeof h);
    for (const std::string &n : t.first_notes)
        wire::put(out, n);
    for (const std::string &n : t.first_beside)
        wire::put(out, n);
    put_records(out, s.records);
    return out;
}

// Reads a result's head and names; `at` is left at the records.
bool decode_head(std::string_view in, UnitTally &t, int &status, size_t &at)
{
    ResultHead h;
    if (in.size() < 1 + sizeof h)
        return false;
    std::memcpy(&h, in.data() + 1, sizeof h);
    t.machines = size_t(h.machines);
    t.notes = size_t(h.notes);
    t.beside = size_t(h.beside);
    status = h.status;
    at = 1 + sizeof h;
    for (uint32_t i = 0; i < h.named; ++i)
        t.first_notes.push_back(wire::take(in, at));
    for (uint32_t i = 0; i < h.named_beside; ++i)
        t.first_beside.push_back(wire::take(in, at));
    return true;
}

// An Ahead unit's result: 'A', the tag of its first file (8 bytes), then
// each file's result as a wire field, in the unit's order: the result as a
// unit's ('R'...), or where a worker wrote it in the store's file ('F', its
// offset and its length).
std::string ahead_result(uint64_t first, const std::vector<std::string> &each, const ReorderStore *store)
{
    std::string out(1, 'A');
    out.append(reinterpret_cast<const char *>(&first), sizeof first);
    uint64_t at = 0;
    const bool spilled = store && store->spill(each, at);
    for (const std::string &r : each) {
        if (!spilled) {
            wire::put(out, r);
            continue;
        }
        const uint32_t len = uint32_t(r.size());
        char ref[1 + sizeof at + sizeof len] = {'F'};
        std::memcpy(ref + 1, &at, sizeof at);
        std::memcpy(ref + 1 + sizeof at, &len, sizeof len);
        wire::put(out, std::string_view(ref, sizeof ref));
        at += len;
    }
    return out;
}

// The End unit of a source whose files were read where its unit ran: what
// it skipped is in its result's tally, not here.
std::string end_piece(size_t source)
{
    return "E" + encode(Unit{Unit::End, source, 0, "0", "0", false, {}, {}, {}, {}});
}

// A Named unit's result: 'S' as a run with holes has it (no hole read from
// the store), each source's result followed by its End.
std::string named_result(const Unit &u, const std::function<std::string(const Unit &one)> &run_one)
{
    std::string out(1, 'S');
    const uint32_t in_file = 0;
    out.append(reinterpret_cast<const char *>(&in_file), sizeof in_file);
    for (size_t k = 0; k < u.files.size(); k++) {
        Unit one{Unit::Source, u.source + k, 0, {}, {}, false, {}, {}, {}, {}};
        wire::put(out, run_one(one));
        wire::put(out, end_piece(u.source + k));
    }
    return out;
}

// A Take or a Drop as it waits in the pool for its turn: the kind and the tag.
std::string tag_marker(char kind, uint64_t tag)
{
    std::string out(1, kind);
    out.append(reinterpret_cast<const char *>(&tag), sizeof tag);
    return out;
}
uint64_t tag_of(std::string_view marker)
{
    uint64_t tag = 0;
    if (marker.size() >= 1 + sizeof tag)
        std::memcpy(&tag, marker.data() + 1, sizeof tag);
    return tag;
}

// Unit results joined into one, in order: their tallies added, their
// records one after the other (as one unit holding all their files).
struct Joined {
    UnitTally total;
    Sink sink;
    bool any = false;
    void add(std::string_view res)
    {
        UnitTally t;
        int st = 0;
        size_t at = 0;
        if (!decode_head(res, t, st, at))
            return;
        total.machines += t.machines;
        total.notes += t.notes;
        total.beside += t.beside;
        total.first_notes.insert(total.first_notes.end(), t.first_notes.begin(), t.first_notes.end());
        total.first_beside.insert(total.first_beside.end(), t.first_beside.begin(), t.first_beside.end());
        sink.status = std::max(sink.status, st);
        for_each_result_record(res, at, [&](char kind, std::string_view body) { sink.add(kind, body); });
        any = true;
    }
    std::string result() const { return encode_result(total, sink); }
};

// A run of files with Ahead files' places among them: 'S', the count of
// its holes read from the store's file (4 bytes), then its pieces in order
// as wire fields: the stretches of files between holes (by run_files) and
// the holes' results read from the file (read_file), joined into one
// result as far as they follow each other; a hole whose result lies in the
// parent's memory as a Take ('T' and its tag) between them.
template <typename RunFiles, typename ReadFile>
std::string holes_result(const Unit &u, RunFiles run_files, ReadFile read_file)
{
    std::string out(1, 'S');
    uint32_t in_file = 0;
    for (const Unit::Hole &h : u.holes)
        in_file += h.in_file;
    out.append(reinterpret_cast<const char *>(&in_file), sizeof in_file);
    Joined j;
    const auto piece = [&] {
        if (j.any)
            wire::put(out, j.result());
        j = Joined{};
    };
    size_t from = 0;
    for (size_t k = 0;; k++) {
        const size_t to = k < u.holes.size() ? std::min<size_t>(u.holes[k].at, u.files.size()) : u.files.size();
        if (to > from) {
            Unit s;
            s.kind = Unit::File;
            s.source = u.source;
            s.files.assign(u.files.begin() + ptrdiff_t(from), u.files.begin() + ptrdiff_t(to));
            j.add(run_files(s));
            from = to;
        }
        if (k == u.holes.size())
            break;
        const Unit::Hole &h = u.holes[k];
        if (h.in_file) {
            j.add(read_file(h.off, h.len));
        } else {
            piece();
            wire::put(out, tag_marker('T', h.tag));
        }
    }
    piece();
    return out;
}

// At most this many files go ahead of the sorted walk at once (the store's
// index: 12 bytes each): 14 workers boot some 400,000 dumps while a
// directory of a million is listed (0.4 s), and fewer would leave them idle.
constexpr size_t kAheadFiles = size_t(1) << 19;

}  // namespace

namespace {
constexpr size_t kOwnBytes = 64 << 10;
constexpr size_t kMaxPieces = 512;         // below IOV_MAX, one writev each
constexpr size_t kMaxHeldBytes = 1 << 20;  // flushed at the latest then
}  // namespace

PieceBuf::PieceBuf(int fd) : fd_(fd) {}

void PieceBuf::cut()
{
    if (at_ > cut_at_)
        pieces_.push_back({cut_at_, size_t(at_ - cut_at_)});
    cut_at_ = at_;
}

void PieceBuf::put(std::string_view s)
{
    if (!own_ && !s.empty()) {  // made at the first copy: what is only held needs none
        own_.reset(new char[kOwnBytes]);
        at_ = cut_at_ = own_.get();
    }
    while (!s.empty() && !error_) {
        if (at_ == own_.get() + kOwnBytes && !flush())
            return;
        const size_t k = std::min(s.size(), size_t(own_.get() + kOwnBytes - at_));
        std::memcpy(at_, s.data(), k);
        at_ += k;
        s.remove_prefix(k);
    }
}

void PieceBuf::hold(std::string_view s)
{
    if (s.empty() || error_)
        return;
    if (pieces_.size() + 2 > kMaxPieces && !flush())
        return;  // reported at the next flush
    cut();
    pieces_.push_back({const_cast<char *>(s.data()), s.size()});
    held_bytes_ += s.size();
    if (held_bytes_ >= kMaxHeldBytes)
        flush();
}

void PieceBuf::own_all()
{
    cut();
    std::string all;
    for (const iovec &v : pieces_)
        all.append(static_cast<const char *>(v.iov_base), v.iov_len);
    owned_ = std::move(all);
    pieces_.assign(1, iovec{owned_.data(), owned_.size()});
    if (owned_.empty())
        pieces_.clear();
    held_bytes_ = owned_.size();
}

// Output into a regular file: ext4, for one, reserves each block as a page
// of it is first written, the larger part of a large output's write; blocks
// allocated ahead (fallocate, the size kept) are taken as they are. Only
// past kAheadFrom bytes, so that a small output allocates nothing more.
namespace {
constexpr uint64_t kAheadFrom = 8 << 20;
constexpr uint64_t kAheadStep = 32 << 20;
}  // namespace

void PieceBuf::allocate_ahead(uint64_t bytes)
{
    if (ahead_ == 0) {
        struct stat st;
        const int flags = fcntl(fd_, F_GETFL);
        ahead_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && !(flags & O_APPEND) ? 1 : -1;
    }
    if (ahead_ < 0)
        return;
    // Asked of the file each time: another may write through the same
    // description (stderr, 2>&1).
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    if (at < 0) {
        ahead_ = -1;
        return;
    }
    const uint64_t end = uint64_t(at) + bytes;
    if (end <= allocated_to_ || end < kAheadFrom)
        return;
    const uint64_t from = std::max(allocated_to_, uint64_t(at));
    const uint64_t len = std::max(kAheadStep, end - from);
    if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(len)) != 0) {
        ahead_ = -1;  // not this file system, or no room: written as it comes
        return;
    }
    allocated_to_ = from + len;
}

void PieceBuf::release_ahead()
{
    if (ahead_ <= 0 || !allocated_to_)
        return;
    // The file cut at its own size: what lies past its end goes, and no
    // byte of it (the output, or what a file opened with 1<> held past it).
    struct stat st;
    if (fstat(fd_, &st) == 0 && uint64_t(st.st_size) < allocated_to_)
        (void)!ftruncate(fd_, st.st_size);
    allocated_to_ = 0;
}

bool PieceBuf::flush()
{
    cut();
    if (ahead_ >= 0 && !pieces_.empty() && !error_) {
        uint64_t bytes = 0;
        for (const iovec &v : pieces_)
            bytes += v.iov_len;
        allocate_ahead(bytes);
    }
    size_t i = 0;
    while (!error_ && i < pieces_.size()) {
        const int n = int(std::min(pieces_.size() - i, kMaxPieces));
        const ssize_t w = writev(fd_, pieces_.data() + i, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0) {
            error_ = errno;
            break;
        }
        size_t done = size_t(w);
        while (i < pieces_.size() && done >= pieces_[i].iov_len)
            done -= pieces_[i++].iov_len;
        if (done) {
            pieces_[i].iov_base = static_cast<char *>(pieces_[i].iov_base) + done;
            pieces_[i].iov_len -= done;
        }
    }
    pieces_.clear();
    owned_.clear();
    held_bytes_ = 0;
    at_ = cut_at_ = own_.get();
    if (error_)
        errno = error_;  // for the report of the failed write
    return !error_;
}

PieceBuf *stdout_pieces()
{
    // Never destroyed; what it holds at exit is written then (after the
    // destructors of statics made later, which may still print).
    static PieceBuf *buf = new PieceBuf(STDOUT_FILENO);
    static const struct AtExit {
        ~AtExit() { buf->flush(); }
    } at_exit;
    return buf;
}

namespace {
// Set while the records printed are a result the pool keeps until its next
// flush; a sink made here (a source's end) is gone before that.
bool records_kept = false;
}  // namespace

void write_out(std::string_view s)
{
    if (records_kept)
        stdout_pieces()->hold(s);
    else
        stdout_pieces()->put(s);
}

void Sink::add(char kind, std::string_view body)
{
    records.push_back(kind);
    wire::put(records, body);
}

size_t Sink::begin(char kind)
{
    records.push_back(kind);
    const size_t at = records.size();
    records.append(sizeof(uint32_t), '\0');
    return at;
}

void Sink::end(size_t at)
{
    const uint32_t n = uint32_t(records.size() - at - sizeof n);
    std::memcpy(&records[at], &n, sizeof n);
}

int run_fleet(const std::vector<SourceSpec> &sources, const HostOptions &host, unsigned jobs,
              const FleetHooks &hooks, const WalkOptions &walk)
{
    int status = 0;
    SourceEnd end;
    end.verbose = walk.verbose;
    // A unit's result from `at`, or (a source's end) a sink's records.
    auto print = [&](int st, std::string_view records, size_t at, bool result) {
        status = std::max(status, st);
        if (result)
            for_each_result_record(records, at, hooks.record);
        else
            for_each_record(records, at, hooks.record);
        if (hooks.after_unit)
            hooks.after_unit();
    };
    // Results of files that went ahead, until their turn (with workers only).
    std::optional<ReorderStore> store;
    AheadWindow ahead;
    auto work = [&](const std::string &job) {
        Unit u = decode_unit(job);
        Sink sink;
        // A boot the host cannot carry out (memory, a file-size limit) is
        // an error of that machine; the fleet goes on.
        const auto boot = [&](Machine &m) {
            const size_t mark = sink.records.size();
            const int status = sink.status;
            std::string why;
            try {
                hooks.machine(m, sink);
                return;
            } catch (const std::bad_alloc &) {
                why = "out of memory";
            } catch (const sim::HostFailure &e) {
                why = e.what();
            }
            sink.records.resize(mark);  // what the failed boot had begun to say
            sink.status = status;
            InputError e(m.name + ": cannot be booted here: " + why);
            e.source = m.name;
            hooks.error(e, sink);
        };
        // A part of the unit run on its own, into a sink of its own.
        const auto result_of = [&](Unit part) {
            sink = Sink{};
            const UnitTally t =
                run_unit(part, sources, host, boot, [&](const InputError &e) { hooks.error(e, sink); }, walk);
            return encode_result(t, sink);
        };
        if (u.kind == Unit::Ahead) {
            // Each file's result on its own: they are printed apart, in byte order.
            std::vector<std::string> each;
            Unit one = u;
            one.kind = Unit::File;
            for (std::string &f : u.files) {
                one.files.assign(1, std::move(f));
                each.push_back(result_of(one));
            }
            return ahead_result(u.first, each, store ? &*store : nullptr);
        }
        if (u.kind == Unit::Named)
            return named_result(u, result_of);
        if (!u.holes.empty())
            return holes_result(u, result_of, [&](uint64_t off, uint32_t len) { return store->read_at(off, len); });
        const UnitTally t =
            run_unit(u, sources, host, boot, [&](const InputError &e) { hooks.error(e, sink); }, walk);
        return encode_result(t, sink);
    };
    std::string taken;  // a Take's result, copied out of the store
    // A unit's result ('R'...): its tallies and its records printed; `kept`:
    // its bytes stay where they are until the pool's next flush.
    auto deliver_unit = [&](std::string_view result, bool kept_here) {
        UnitTally t;
        int st = 0;
        size_t at = 0;
        if (!decode_head(result, t, st, at))
            return;
        end.add(t);
        struct Kept {
            explicit Kept(bool on) { records_kept = on; }
            ~Kept() { records_kept = false; }
        } kept(kept_here);
        print(st, result, at, true);
    };
    // Runs with holes whose results workers read from the store's file, not yet answered.
    size_t reading = 0;
    // Nothing outstanding: no result waits, none is being read.
    auto restart_when_idle = [&] {
        if (store->oldest() == ahead.next && !reading)
            store->restart();
    };
    // An Ahead file's result at its turn, out of the store (printed as a copy:
    // the next take reuses the bytes); or dropped.
    auto take = [&](uint64_t tag, bool drop) {
        const std::string_view r = store->take(tag);
        if (!drop) {
            taken.assign(r);
            deliver_unit(taken, false);
        }
        restart_when_idle();
    };
    // A source's End ('E' and the unit): its errors and summary lines.
    auto finish_source = [&](std::string_view end_unit) {
        Sink s;
        end.finish(
            decode_unit(std::string(end_unit.substr(1))), sources, [&](const InputError &e) { hooks.error(e, s); },
            hooks.note);
        print(s.status, s.records, 0, false);  // copied as written: records_kept is false
    };
    auto deliver = [&](std::string_view result) {
        const char kind = result.empty() ? '\0' : result[0];
        if (kind == 'A') {
            uint64_t first = 0;
            if (result.size() < 1 + sizeof first)
                return;
            std::memcpy(&first, result.data() + 1, sizeof first);
            size_t at = 1 + sizeof first, body, len;
            for (uint64_t tag = first; wire::field_at(result, at, body, len); tag++, at = body + len) {
                const std::string_view r = result.substr(body, len);
                uint64_t off;
                uint32_t n;
                if (r.size() == 1 + sizeof off + sizeof n && r[0] == 'F') {
                    std::memcpy(&off, r.data() + 1, sizeof off);
                    std::memcpy(&n, r.data() + 1 + sizeof off, sizeof n);
                    store->put_at(tag, off, n);
                } else {
                    store->put(tag, r);
                }
            }
            return;
        }
        if (kind == 'T' || kind == 'Z') {
            take(tag_of(result), kind == 'Z');
            return;
        }
        if (kind == 'S') {
            uint32_t in_file = 0;
            if (result.size() < 1 + sizeof in_file)
                return;
            std::memcpy(&in_file, result.data() + 1, sizeof in_file);
            size_t at = 1 + sizeof in_file, body, len;
            for (; wire::field_at(result, at, body, len); at = body + len) {
                const std::string_view piece = result.substr(body, len);
                if (!piece.empty() && piece[0] == 'T')
                    take(tag_of(piece), false);
                else if (!piece.empty() && piece[0] == 'E')
                    finish_source(piece);
                else
                    deliver_unit(piece, true);
            }
            if (in_file) {
                reading--;
                restart_when_idle();
            }
            return;
        }
        if (kind == 'E') {
            finish_source(result);
            return;
        }
        deliver_unit(result, true);
    };
    // A machine that killed its worker twice: its error, standing for the machine.
    auto lost_one = [&](const std::string &source, const std::string &why) {
        InputError e(source + ": " + why + " while loading or booting it");
        e.source = source;
        Sink sink;
        hooks.error(e, sink);
        return encode_result(UnitTally{1, 0, {}, 0, {}}, sink);
    };
    OrderedPool *pool_of_lost = nullptr;
    // A file of a run alone, in a process of its own: its result, or its error when it kills that too.
    auto alone = [&](const Unit &u, const std::string &f) {
        Unit one = u;
        one.kind = Unit::File;
        one.files = {f};
        one.holes.clear();
        std::string died;
        const std::optional<std::string> r = pool_of_lost->run_alone(encode(one), died);
        return r ? *r : lost_one(f, died);
    };
    // A run of files that killed its worker: each runs alone, in a process
    // of its own, so only the one that kills it is lost (`only`: the run is
    // that one file).
    auto run_lost = [&](const Unit &u, const std::string &why, bool only) {
        if (only && u.files.size() == 1)
            return lost_one(u.files[0], why);
        Joined j;
        for (const std::string &f : u.files)
            j.add(alone(u, f));
        return j.result();
    };
    auto lost = [&](const std::string &job, const std::string &why) {
        const Unit u = decode_unit(job);
        if (u.kind == Unit::Named) {
            // Each file alone, in a process of its own: only the one that kills it is lost.
            return named_result(u, [&](const Unit &one) {
                const std::string &path = sources[one.source].path;
                if (u.files.size() == 1)
                    return lost_one(path, why);
                std::string died;
                const std::optional<std::string> r = pool_of_lost->run_alone(encode(one), died);
                return r ? *r : lost_one(path, died);
            });
        }
        if (u.kind == Unit::Ahead) {
            std::vector<std::string> each;
            for (const std::string &f : u.files)
                each.push_back(u.files.size() == 1 ? lost_one(f, why) : alone(u, f));
            return ahead_result(u.first, each, nullptr);
        }
        if (u.kind != Unit::File)
            return lost_one(u.path.empty() ? sources[u.source].path : u.path, why);
        if (!u.holes.empty())
            return holes_result(
                u, [&](const Unit &s) { return run_lost(s, why, u.files.size() == 1); },
                [&](uint64_t off, uint32_t len) { return store->read_at(off, len); });
        return run_lost(u, why, u.files.size() == 1);
    };
    // Results are written out from where the pool keeps them; it reuses
    // their bytes only after this flush. Should the run stop early (an
    // exception), what stdout still holds of them is copied first.
    auto flush = [] { stdout_pieces()->flush(); };
    OrderedPool pool(jobs ? jobs : default_workers(), work, deliver, lost, flush);
    if (hooks.note)
        pool.on_warning(hooks.note);
    pool_of_lost = &pool;
    struct OwnHeld {  // destroyed before the pool
        ~OwnHeld()
        {
            if (PieceBuf *b = stdout_pieces())
                b->own_all();
        }
    } own_held;
    // With workers, a flat directory's files go out while it is still being listed.
    if (pool.workers() > 1 && !hooks.worker_state) {
        // Made before any worker is forked: they share its file, and write
        // every result there, so what goes ahead costs this process and the
        // pool's window no more than a note each (without the file, nothing
        // goes ahead).
        store.emplace(ReorderLimits{0});
        ahead.files = kAheadFiles;
        ahead.oldest = [&] { return store->oldest(); };
        ahead.room = [&] { return store->spilling() && pool.has_room(); };
        ahead.wait = [&](const int *fds, bool *ready, size_t n) { pool.wait(fds, ready, n); };
        pool.on_worker_end([&] { store->release_shard(); });
        ahead.named_files = true;
    }
    // A source's end is this process's to finish, once all before it are printed.
    for_each_unit(sources, host, [&](Unit u) {
        if (u.kind == Unit::End) {
            pool.submit_done("E" + encode(u));
            return;
        }
        if (u.kind == Unit::Take || u.kind == Unit::Drop) {
            pool.submit_done(tag_marker(char(u.kind), u.first));
            return;
        }
        // Holes whose results lie in the store's file are read there by the worker.
        bool reads = false;
        for (Unit::Hole &h : u.holes)
            reads = (h.in_file = store->take_at(h.tag, h.off, h.len)) || reads;
        reading += reads;
        std::string job;
        try {
            job = encode(u);
            // The job holds the unit's bytes now: one copy of a large member, not two, while it waits.
            std::vector<uint8_t>().swap(u.bytes);
            std::vector<uint8_t>().swap(u.table);
        } catch (const std::bad_alloc &) {  // a large member, with the memory of the run nearly spent
            const std::string name = u.path.empty() ? sources[u.source].path : u.path;
            pool.submit_done(lost_one(name, "out of memory"));
            return;
        }
        pool.submit(std::move(job));
    }, walk, &ahead);
    pool.finish();
    return status;
}

}  // namespace dmiscan
