// A directory's names in byte order: sorted runs in memory, merged from an
// anonymous temporary file when the directory outgrows the budget.
#include "fleet/dir_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "fleet/wire.h"
#include "input/error.h"

namespace dmiscan {

namespace {

// A record, in memory and on file alike: the name, its NUL, its type byte
// and the tag the reader gave it (4 bytes, host order).
constexpr size_t kTail = 1 + sizeof(uint32_t);
constexpr size_t kMaxRecord = 255 + 1 + kTail;
constexpr size_t kWriteBuffer = size_t(64) << 10;

size_t record_size(const char *r) { return std::strlen(r) + 1 + kTail; }

struct DirCloser {
    DIR *d;
    ~DirCloser() { closedir(d); }
};

// One run being gathered: records packed in an arena, 4 bytes of index each.
struct MemRun {
    std::vector<char> arena;
    std::vector<uint32_t> at;

    size_t bytes() const { return arena.size() + at.size() * sizeof(uint32_t); }
    // False when the arena would pass 4 GiB (offsets are 32 bits).
    bool add(const char *name, size_t n, unsigned char type, uint32_t tag, size_t budget)
    {
        const size_t need = arena.size() + n + 1 + kTail;
        if (need > UINT32_MAX)
            return false;
        // Grow by doubling, but not past the budget while runs can go to file.
        if (need > arena.capacity())
            arena.reserve(std::max(need, std::min(std::max(arena.capacity() * 2, size_t(4096)), budget)));
        at.push_back(uint32_t(arena.size()));
        arena.resize(need);
        char *r = arena.data() + at.back();
        std::memcpy(r, name, n + 1);
        r[n + 1] = char(type);
        std::memcpy(r + n + 2, &tag, sizeof tag);
        return true;
    }
    void sort()
    {
        const char *names = arena.data();
        const size_t n = at.size();
        // Byte order (strcmp compares bytes as unsigned), by a key of each
        // name's first 8 bytes first, most significant first and padded with
        // zeros (below every byte a name holds): the keys are sorted a byte
        // at a time (a pass where every key holds the same byte is skipped),
        // and strcmp orders only names that share their first 8 bytes.
        struct __attribute__((packed, aligned(4))) Keyed {
            uint64_t key;
            uint32_t at;
        };
        std::vector<Keyed> keyed(n);
        for (size_t i = 0; i < n; ++i) {
            const char *r = names + at[i];
            uint64_t key = 0;
            for (size_t k = 0, ended = 0; k < 8; ++k) {
                ended = ended || r[k] == '\0';
                key = key << 8 | (ended ? 0u : uint8_t(r[k]));
            }
            keyed[i] = {key, at[i]};
        }
        const auto by_name = [names](const Keyed &a, const Keyed &b) {
            return std::strcmp(names + a.at, names + b.at) < 0;
        };
        if (n < kRadixFrom) {
            std::sort(keyed.begin(), keyed.end(), [&](const Keyed &a, const Keyed &b) {
                return a.key != b.key ? a.key < b.key : by_name(a, b);
            });
        } else {
            std::vector<Keyed> other(n);
            for (unsigned shift = 0; shift < 64; shift += 8) {
                size_t count[256] = {};
                for (const Keyed &e : keyed)
                    count[(e.key >> shift) & 0xff]++;
                if (count[(keyed[0].key >> shift) & 0xff] == n)
                    continue;
                size_t next[256];
                for (size_t b = 0, sum = 0; b < 256; sum += count[b++])
                    next[b] = sum;
                for (const Keyed &e : keyed)
                    other[next[(e.key >> shift) & 0xff]++] = e;
                keyed.swap(other);
            }
            for (size_t i = 0; i < n;) {
                size_t j = i + 1;
                while (j < n && keyed[j].key == keyed[i].key)
                    j++;
                if (j - i > 1)
                    std::sort(keyed.begin() + ptrdiff_t(i), keyed.begin() + ptrdiff_t(j), by_name);
                i = j;
            }
        }
        for (size_t i = 0; i < n; ++i)
            at[i] = keyed[i].at;
    }
    // Below this many names a comparison sort costs less than eight counting passes.
    static constexpr size_t kRadixFrom = 512;
    void clear()
    {
        arena.clear();
        at.clear();
    }
};

// The anonymous temporary file the runs go to, appended to only. Once a
// write fails nothing more is written: the caller keeps its names in memory.
class RunFile {
public:
    struct Run {
        uint64_t at = 0, len = 0;
    };

    ~RunFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool usable() const { return !failed_; }
    int fd() const { return fd_; }

    // Starts a run at the end of the file (made on first use).
    bool begin()
    {
        if (failed_)
            return false;
        if (fd_ < 0 && (fd_ = open_anonymous()) < 0) {
            failed_ = true;
            return false;
        }
        start_ = end_;
        buf_.clear();
        buf_.reserve(kWriteBuffer);
        return true;
    }
    bool put(const char *record, size_t n)
    {
        if (buf_.size() + n > kWriteBuffer && !flush())
            return false;
        buf_.insert(buf_.end(), record, record + n);
        return true;
    }
    // The run just written, or false when a write failed (its bytes are
    // then past the end this file reports and never read).
    bool finish(Run &run)
    {
        if (!flush())
            return false;
        run = {start_, end_ - start_};
        std::vector<char>().swap(buf_);
        return true;
    }

private:
    static int open_anonymous() { return open_anonymous_file("names"); }
    bool flush()
    {
        if (failed_)
            return false;
        size_t done = 0;
        while (done < buf_.size()) {
            const ssize_t w = pwrite(fd_, buf_.data() + done, buf_.size() - done, off_t(end_ + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                failed_ = true;
                return false;
            }
            done += size_t(w);
        }
        end_ += done;
        buf_.clear();
        return true;
    }

    int fd_ = -1;
    bool failed_ = false;
    uint64_t start_ = 0, end_ = 0;
    std::vector<char> buf_;
};

// The records of one sorted run, in order: from the file through a read
// buffer, or from the in-memory run.
struct Cursor {
    const char *cur = nullptr;  // the current record; null at the end
    // From the file:
    int fd = -1;
    uint64_t next = 0, end = 0;
    std::vector<char> buf;
    size_t pos = 0, lim = 0;
    // From memory:
    const MemRun *mem = nullptr;
    size_t i = 0;

    // Refills so that a whole record lies at pos whenever one is left.
    void fill(const std::string &dir)
    {
        if (lim - pos < kMaxRecord && next < end) {
            std::memmove(buf.data(), buf.data() + pos, lim - pos);
            lim -= pos;
            pos = 0;
            while (lim < buf.size() && next < end) {
                const ssize_t r = pread(fd, buf.data() + lim, std::min<uint64_t>(buf.size() - lim, end - next), off_t(next));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    throw InputError(dir + ": cannot read back its sorted names: " +
                                     (r < 0 ? std::strerror(errno) : "the temporary file ends early"));
                lim += size_t(r);
                next += uint64_t(r);
            }
        }
        cur = pos < lim ? buf.data() + pos : nullptr;
    }
    void advance(const std::string &dir)
    {
        if (mem) {
            cur = ++i < mem->at.size() ? mem->arena.data() + mem->at[i] : nullptr;
            return;
        }
        pos += record_size(cur);
        fill(dir);
    }
};

Cursor file_cursor(const RunFile &file, RunFile::Run run, size_t read_buffer, const std::string &dir)
{
    Cursor c;
    c.fd = file.fd();
    c.next = run.at;
    c.end = run.at + run.len;
    c.buf.resize(size_t(std::min<uint64_t>(read_buffer, run.len)));
    c.fill(dir);
    return c;
}

// Merges the cursors' records in byte order into sink(record), through a
// heap holding the cursor of each run's smallest record on top; stops
// early when sink returns false.
template <class Sink>
bool merge(std::vector<Cursor> &cursors, const std::string &dir, Sink &&sink)
{
    std::vector<size_t> heap;
    for (size_t k = 0; k < cursors.size(); k++)
        if (cursors[k].cur)
            heap.push_back(k);
    const auto later = [&](size_t a, size_t b) { return std::strcmp(cursors[a].cur, cursors[b].cur) > 0; };
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Cursor &c = cursors[heap.back()];
        if (!sink(c.cur))
            return false;
        c.advance(dir);
        if (c.cur)
            std::push_heap(heap.begin(), heap.end(), later);
        else
            heap.pop_back();
    }
    return true;
}

}  // namespace

int open_anonymous_file(const char *what)
{
    const char *env = std::getenv("TMPDIR");
    const std::string dir = env && *env ? env : "/tmp";
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // File systems without O_TMPFILE: a random name, unlinked at once.
    std::string name = dir + "/dmiscan-" + what + "-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (unlink(name.c_str()) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What a listing holds between two calls of next(): the sorted run in
// memory, or the runs on file with their cursors and the heap of the last
// merge, advanced one record per call.
struct DirListing::State {
    std::unique_ptr<Apart> apart;  // the listing is made in a process of its own
    std::string dir;
    DirNameStats stats;
    MemRun mem;
    RunFile file;
    bool in_memory = true;  // the whole directory is the one run in memory
    size_t next_at = 0;     // in memory: the index of the next record
    std::vector<Cursor> cursors;
    std::vector<size_t> heap;
    bool pending = false;  // the cursor on the heap's back gave the last record: advanced at the next call

    bool later(size_t a, size_t b) const { return std::strcmp(cursors[a].cur, cursors[b].cur) > 0; }
};

// A listing made in a process of its own: its pipes and what was read of them.
struct DirListing::Apart {
    pid_t pid = -1;
    int raw = -1, sorted = -1;
    std::string dir;
    std::vector<char> rbuf, sbuf;  // bytes read from each pipe, not yet taken
    size_t spos = 0;
    bool ended = false;

    ~Apart()
    {
        if (raw >= 0)
            close(raw);
        if (sorted >= 0)
            close(sorted);
        if (pid > 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // Reads the sorted pipe until n bytes wait from spos; false at its end.
    bool want(size_t n)
    {
        while (sbuf.size() - spos < n) {
            if (spos) {
                sbuf.erase(sbuf.begin(), sbuf.begin() + ptrdiff_t(spos));
                spos = 0;
            }
            char buf[64 << 10];
            const ssize_t r = read(sorted, buf, sizeof buf);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            sbuf.insert(sbuf.end(), buf, buf + r);
        }
        return true;
    }
    void reap()
    {
        if (pid > 0)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        pid = -1;
    }
};

namespace {

// Between a listing process and its parent: a name is its place (4 bytes),
// its type byte, its length byte and its bytes; the sorted names end with
// the place kEndOfNames, or kFailed and the error (4 bytes of length, its text).
constexpr uint32_t kEndOfNames = UINT32_MAX;
constexpr uint32_t kFailed = UINT32_MAX - 1;
constexpr size_t kNameHead = sizeof(uint32_t) + 2;

void put_name(std::string &out, uint32_t place, unsigned char type, std::string_view name)
{
    out.append(reinterpret_cast<const char *>(&place), sizeof place);
    out += char(type);
    out += char(uint8_t(name.size()));
    out += name;
}

bool write_all(int fd, const char *p, size_t n)
{
    return wire::write_whole(p, n, [fd](const char *q, size_t k) { return write(fd, q, k); });
}

// The listing process: the names as read, whole batches of at most
// PIPE_BUF bytes (a batch the pipe has no room for is left out), then the
// sorted names.
[[noreturn]] void list_apart(const std::string &dir, const DirNameLimits &limits, int raw, int sorted)
{
    std::string batch, out;
    try {
        const auto send_batch = [&] {
            if (!batch.empty() && write(raw, batch.data(), batch.size()) < 0) {
            }
            batch.clear();
        };
        uint32_t place = 0;
        DirListing names(dir, limits, [&](std::string_view name, unsigned char type) {
            if (type == DT_REG && name.size() < 256) {
                if (batch.size() + kNameHead + name.size() > PIPE_BUF)
                    send_batch();
                put_name(batch, place, type, name);
            }
            return place++;
        });
        send_batch();
        close(raw);
        std::string_view name;
        unsigned char type;
        uint32_t tag;
        while (names.next(name, type, tag)) {
            put_name(out, tag, type, name);
            if (out.size() >= (64 << 10)) {
                if (!write_all(sorted, out.data(), out.size()))
                    _exit(0);
                out.clear();
            }
        }
        put_name(out, kEndOfNames, 0, {});
    } catch (const InputError &e) {
        const std::string m = e.what();
        const uint32_t n = uint32_t(m.size());
        put_name(out, kFailed, 0, {});
        out.append(reinterpret_cast<const char *>(&n), sizeof n);
        out += m;
    } catch (...) {
        _exit(1);
    }
    write_all(sorted, out.data(), out.size());
    _exit(0);
}

}  // namespace

DirListing DirListing::apart_from_here(const std::string &dir, const DirNameLimits &limits)
{
    int raw[2], sorted[2];
    if (pipe2(raw, O_CLOEXEC) != 0)
        return DirListing(dir, limits);
    if (pipe2(sorted, O_CLOEXEC) != 0) {
        close(raw[0]);
        close(raw[1]);
        return DirListing(dir, limits);
    }
    fcntl(raw[1], F_SETFL, fcntl(raw[1], F_GETFL) | O_NONBLOCK);
    fcntl(raw[0], F_SETFL, fcntl(raw[0], F_GETFL) | O_NONBLOCK);
    fcntl(raw[1], F_SETPIPE_SZ, 1 << 20);  // room for a few thousand names; less is fine
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        for (const int fd : {raw[0], raw[1], sorted[0], sorted[1]})
            close(fd);
        return DirListing(dir, limits);
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(0);
        close(raw[0]);
        close(sorted[0]);
        list_apart(dir, limits, raw[1], sorted[1]);
    }
    close(raw[1]);
    close(sorted[1]);
    DirListing l;
    l.s_ = std::make_unique<State>();
    l.s_->dir = dir;
    l.s_->apart = std::make_unique<Apart>();
    Apart &a = *l.s_->apart;
    a.pid = pid;
    a.raw = raw[0];
    a.sorted = sorted[0];
    a.dir = dir;
    return l;
}

bool DirListing::apart() const { return s_->apart != nullptr; }
int DirListing::raw_fd() const { return s_->apart ? s_->apart->raw : -1; }
int DirListing::sorted_fd() const { return s_->apart ? s_->apart->sorted : -1; }

void DirListing::read_raw(const std::function<void(uint32_t place, std::string_view name)> &fn)
{
    Apart *a = s_->apart.get();
    if (!a || a->raw < 0)
        return;
    char buf[64 << 10];
    for (;;) {
        const ssize_t r = read(a->raw, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0 || errno != EAGAIN) {
                close(a->raw);
                a->raw = -1;
            }
            break;
        }
        a->rbuf.insert(a->rbuf.end(), buf, buf + r);
        if (size_t(r) < sizeof buf)
            break;
    }
    size_t at = 0;
    while (a->rbuf.size() - at >= kNameHead) {
        const size_t len = uint8_t(a->rbuf[at + 5]);
        if (a->rbuf.size() - at < kNameHead + len)
            break;
        uint32_t place;
        std::memcpy(&place, a->rbuf.data() + at, sizeof place);
        fn(place, std::string_view(a->rbuf.data() + at + kNameHead, len));
        at += kNameHead + len;
    }
    a->rbuf.erase(a->rbuf.begin(), a->rbuf.begin() + ptrdiff_t(at));
}


DirListing::DirListing(const std::string &dir, const DirNameLimits &limits, const OnRead &on_read)
    : s_(std::make_unique<State>())
{
    State &st = *s_;
    st.dir = dir;
    const size_t read_buffer = std::max(limits.read_buffer, kMinReadBuffer);
    const size_t fan_in = std::max<size_t>(limits.fan_in, 2);
    DirNameStats &stats = st.stats;
    MemRun &mem = st.mem;
    RunFile &file = st.file;
    std::vector<RunFile::Run> runs;

    // The run in memory, sorted, onto the file; false (the names kept in
    // memory) when the file cannot be made or written.
    const auto spill = [&] {
        mem.sort();
        RunFile::Run run;
        if (!file.begin())
            return false;
        for (const uint32_t i : mem.at) {
            const char *r = mem.arena.data() + i;
            if (!file.put(r, record_size(r)))
                return false;
        }
        if (!file.finish(run))
            return false;
        runs.push_back(run);
        stats.runs_on_file++;
        mem.clear();
        return true;
    };

    {
        DIR *d = opendir(dir.c_str());
        if (!d)
            throw InputError(dir + ": cannot read: " + std::strerror(errno));
        const DirCloser closer{d};
        errno = 0;
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') {
                const size_t n = std::strlen(e->d_name);
                const uint32_t tag = on_read ? on_read(std::string_view(e->d_name, n), e->d_type) : kNoTag;
                if (file.usable() && !mem.at.empty() && mem.bytes() + n + 1 + kTail + sizeof(uint32_t) > limits.run_bytes &&
                    !spill())
                    stats.kept_in_memory = true;
                if (!mem.add(e->d_name, n, e->d_type, tag, file.usable() ? limits.run_bytes : SIZE_MAX))
                    throw InputError(dir + ": more than 4 GiB of names in one directory");
                stats.names++;
            }
            errno = 0;
        }
        if (errno != 0)
            throw InputError(dir + ": cannot read: " + std::strerror(errno));
    }

    // The common case: the directory fit in one run, no file. A walk keeps
    // one listing per directory on its path: each holds its names only.
    if (runs.empty()) {
        mem.sort();
        mem.arena.shrink_to_fit();
        mem.at.shrink_to_fit();
        return;
    }
    st.in_memory = false;

    // The last run goes to file too, so the memory while the names are
    // handed out (a walk lists other directories meanwhile) is the read
    // buffers alone.
    if (file.usable() && !spill())
        stats.kept_in_memory = true;
    if (mem.at.empty())
        std::vector<char>().swap(mem.arena), std::vector<uint32_t>().swap(mem.at);
    else
        mem.sort();

    // Passes of fan_in runs into longer ones until one merge takes them all.
    // A write that fails here ends the passes: the last merge then takes
    // more runs at once (more read buffers), nothing is lost.
    while (runs.size() > fan_in && file.usable()) {
        std::vector<Cursor> cursors;
        for (size_t k = 0; k < fan_in; k++)
            cursors.push_back(file_cursor(file, runs[k], read_buffer, dir));
        RunFile::Run merged;
        if (!file.begin() || !merge(cursors, dir, [&](const char *r) { return file.put(r, record_size(r)); }) ||
            !file.finish(merged))
            break;
        runs.erase(runs.begin(), runs.begin() + ptrdiff_t(fan_in));
        runs.push_back(merged);
        stats.runs_on_file++;
        stats.intermediate_merges++;
    }

    for (const RunFile::Run &run : runs)
        st.cursors.push_back(file_cursor(file, run, read_buffer, dir));
    if (!mem.at.empty()) {
        Cursor c;
        c.mem = &mem;
        c.cur = mem.arena.data() + mem.at[0];
        st.cursors.push_back(std::move(c));
    }
    for (size_t k = 0; k < st.cursors.size(); k++)
        if (st.cursors[k].cur)
            st.heap.push_back(k);
    std::make_heap(st.heap.begin(), st.heap.end(), [&st](size_t a, size_t b) { return st.later(a, b); });
}

DirListing::~DirListing() = default;
DirListing::DirListing(DirListing &&) noexcept = default;
DirListing &DirListing::operator=(DirListing &&) noexcept = default;

bool DirListing::next(std::string_view &name, unsigned char &type)
{
    uint32_t tag;
    return next(name, type, tag);
}

bool DirListing::next(std::string_view &name, unsigned char &type, uint32_t &tag)
{
    State &st = *s_;
    if (Apart *a = st.apart.get()) {
        if (a->ended)
            return false;
        if (!a->want(kNameHead)) {
            a->ended = true;
            a->reap();
            throw InputError(st.dir + ": cannot read: the process listing it ended before its names came");
        }
        uint32_t place;
        std::memcpy(&place, a->sbuf.data() + a->spos, sizeof place);
        const unsigned char t = static_cast<unsigned char>(a->sbuf[a->spos + 4]);
        const size_t len = uint8_t(a->sbuf[a->spos + 5]);
        if (place == kEndOfNames || place == kFailed) {
            a->ended = true;
            uint32_t n = 0;
            std::string message = st.dir + ": cannot read: the process listing it ended before its names came";
            if (place == kFailed && a->want(kNameHead + sizeof n)) {
                std::memcpy(&n, a->sbuf.data() + a->spos + kNameHead, sizeof n);
                if (a->want(kNameHead + sizeof n + n))
                    message.assign(a->sbuf.data() + a->spos + kNameHead + sizeof n, n);
            }
            a->reap();
            if (place == kFailed)
                throw InputError(message);
            return false;
        }
        if (!a->want(kNameHead + len)) {
            a->ended = true;
            a->reap();
            throw InputError(st.dir + ": cannot read: the process listing it ended before its names came");
        }
        name = std::string_view(a->sbuf.data() + a->spos + kNameHead, len);
        type = t;
        tag = place;
        a->spos += kNameHead + len;  // the bytes stay until the next call reads more
        return true;
    }
    const char *r = nullptr;
    if (st.in_memory) {
        if (st.next_at == st.mem.at.size())
            return false;
        r = st.mem.arena.data() + st.mem.at[st.next_at++];
    } else {
        const auto later = [&st](size_t a, size_t b) { return st.later(a, b); };
        // The record handed out last stayed where its cursor's buffer holds
        // it until now: its cursor moves on only here.
        if (st.pending) {
            st.pending = false;
            Cursor &c = st.cursors[st.heap.back()];
            c.advance(st.dir);
            if (c.cur)
                std::push_heap(st.heap.begin(), st.heap.end(), later);
            else
                st.heap.pop_back();
        }
        if (st.heap.empty())
            return false;
        std::pop_heap(st.heap.begin(), st.heap.end(), later);
        r = st.cursors[st.heap.back()].cur;
        st.pending = true;
    }
    const size_t n = std::strlen(r);
    name = std::string_view(r, n);
    type = static_cast<unsigned char>(r[n + 1]);
    std::memcpy(&tag, r + n + 2, sizeof tag);
    return true;
}

const DirNameStats &DirListing::stats() const { return s_->stats; }

DirNameStats for_each_name(const std::string &dir,
                           const std::function<void(std::string_view name, unsigned char type)> &fn,
                           const DirNameLimits &limits)
{
    DirListing listing(dir, limits);
    std::string_view name;
    unsigned char type;
    while (listing.next(name, type))
        fn(name, type);
    return listing.stats();
}

}  // namespace dmiscan
