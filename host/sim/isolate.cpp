// Boots in a forked child: the child's trace comes back through a pipe,
// serialised field by field.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

#ifdef DMI_SIM_GCOV_DUMP
// Coverage builds (make coverage): the counters of a forked boot.
extern "C" void __gcov_dump(void);
#endif

namespace sim {

namespace {

// The eight bytes go out in the host's own byte order: the reader is the process that forked the
// writer, so both sides agree on it.
void put_u64(std::string &o, uint64_t v) { o.append(reinterpret_cast<const char *>(&v), 8); }
void put_str(std::string &o, const std::string &s)
{
    put_u64(o, s.size());
    o += s;
}

// Reads back what put_u64 and put_str wrote. Once ok turns false it stays false, so a caller may
// read on through zeros and empty strings and test it once at the end. It refers to the string,
// which must outlive it.
struct Reader {
    const std::string &s;
    size_t at = 0;
    bool ok = true;
    uint64_t u64()
    {
        uint64_t v = 0;
        if (at + 8 > s.size()) {
            ok = false;
            return 0;
        }
        std::memcpy(&v, s.data() + at, 8);
        at += 8;
        return v;
    }
    int64_t i64() { return int64_t(u64()); }
    std::string str()
    {
        const uint64_t n = u64();
        // The length is held against the bytes left, not added to the position, where a huge one
        // could wrap: with 20 bytes and at = 8, a length of 2^64 - 4 would sum to 4 and pass, but
        // it exceeds 12 and is refused.
        if (!ok || n > s.size() - at) {
            ok = false;
            return {};
        }
        std::string r = s.substr(at, n);
        at += n;
        return r;
    }
};

}  // namespace

// Nothing in the output names a field, so the order here must match deserialize exactly; each
// sequence is preceded by its count. host_failure is not carried: run_isolated folds it into fault
// first.
std::string serialize(const Trace &t)
{
    std::string o;
    put_u64(o, t.log.size());
    for (auto &l : t.log)
        put_str(o, l);
    put_u64(o, t.events.size());
    for (auto &e : t.events) {
        put_u64(o, e.kind);
        put_u64(o, e.a);
        put_u64(o, e.b);
        put_u64(o, e.failed);
        put_str(o, e.text);
    }
    // One bit per flag, from bit 0 up: acpi_force and acpi_ht alone give 1 + 8 = 9.
    put_u64(o, uint64_t(t.acpi_force) | uint64_t(t.acpi_disabled) << 1 | uint64_t(t.acpi_noirq) << 2 |
                   uint64_t(t.acpi_ht) << 3);
    put_u64(o, t.video_flags_copy);
    put_u64(o, t.video_flags_image);
    put_u64(o, t.leaked.size());
    for (auto v : t.leaked)
        put_u64(o, v);
    put_str(o, t.fault);
    const Answers &a = t.answers;
    put_u64(o, a.bios_date.exists);
    // Widened with its sign, so that a negative value survives the trip through i64.
    put_u64(o, uint64_t(int64_t(a.bios_date.year)));
    put_u64(o, uint64_t(int64_t(a.bios_date.month)));
    put_u64(o, uint64_t(int64_t(a.bios_date.day)));
    put_u64(o, a.tables.size());
    for (auto &tb : a.tables) {
        put_str(o, tb.kind);
        put_u64(o, tb.base);
        put_u64(o, tb.len);
    }
    return o;
}

// Appends to the lists of t, so t must start empty; after a false return it may be partly filled.
bool deserialize(const std::string &s, Trace &t)
{
    Reader r{s};
    for (uint64_t n = r.u64(); r.ok && n--;)
        t.log.push_back(r.str());
    for (uint64_t n = r.u64(); r.ok && n--;) {
        Event e{};
        e.kind = Event::Kind(r.u64());
        e.a = r.u64();
        e.b = r.u64();
        e.failed = r.u64();
        e.text = r.str();
        t.events.push_back(std::move(e));
    }
    const uint64_t f = r.u64();
    t.acpi_force = f & 1;
    t.acpi_disabled = f & 2;
    t.acpi_noirq = f & 4;
    t.acpi_ht = f & 8;
    t.video_flags_copy = uint32_t(r.u64());
    t.video_flags_image = uint32_t(r.u64());
    for (uint64_t n = r.u64(); r.ok && n--;)
        t.leaked.push_back(r.u64());
    t.fault = r.str();
    Answers &a = t.answers;
    a.bios_date.exists = r.u64() != 0;
    a.bios_date.year = int(r.i64());
    a.bios_date.month = int(r.i64());
    a.bios_date.day = int(r.i64());
    for (uint64_t n = r.u64(); r.ok && n--;) {
        TableHandout tb;
        tb.kind = r.str();
        tb.base = r.u64();
        tb.len = uint32_t(r.u64());
        a.tables.push_back(std::move(tb));
    }
    // Bytes left over count as failure too, not just missing ones.
    return r.ok && r.at == s.size();
}

Trace run_isolated(const Config &cfg, const std::function<void()> &fn)
{
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("sim: pipe");
        std::abort();
    }
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        try {
            begin(cfg);
        } catch (const HostFailure &e) {  // nothing may unwind into the parent's code
            std::fprintf(stderr, "sim: %s\n", e.what());
            _exit(70);
        }
        const bool ok = guarded(fn);
        Trace &t = finish();
        if (!ok && !t.host_failure.empty())
            t.fault = "the host failed: " + t.host_failure;
        if (!ok && t.fault.empty())
            t.fault = "fault";
        const std::string out = serialize(t);
        size_t done = 0;
        // A write may take only part of the bytes, so the rest is offered again.
        while (done < out.size()) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                _exit(3);
            done += size_t(n);
        }
#ifdef DMI_SIM_GCOV_DUMP
        // _exit skips the write-out of the coverage counters.
        __gcov_dump();
#endif
        _exit(0);
    }
    // Without this the parent would itself hold a write end open, and the read loop would never
    // see end of file.
    close(fds[1]);
    std::string data;
    char buf[65536];
    // Drained before waitpid: a child whose trace exceeds the pipe's capacity blocks in write
    // until someone reads.
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(buf, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Trace t;
    if (WIFSIGNALED(status)) {
        t.fault = std::string("boot died with signal ") + strsignal(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !deserialize(data, t)) {
        // Drops whatever a failed deserialize had already filled in.
        t = Trace{};
        t.fault = "boot child exited abnormally";
    }
    return t;
}

}  // namespace sim
