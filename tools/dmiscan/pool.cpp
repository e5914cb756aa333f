#include "pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace dmiscan {

namespace {

// Frames on the sockets: a 32-bit length (host order: both ends are this
// program on this machine), then the bytes.
void put_frame(std::string &buf, const std::string &s)
{
    const uint32_t n = uint32_t(s.size());
    buf.append(reinterpret_cast<const char *>(&n), sizeof n);
    buf.append(s);
}

// Takes one whole frame off the front of buf.
bool take_frame(std::string &buf, std::string &out)
{
    uint32_t n;
    if (buf.size() < sizeof n)
        return false;
    std::memcpy(&n, buf.data(), sizeof n);
    if (buf.size() < sizeof n + n)
        return false;
    out.assign(buf, sizeof n, n);
    buf.erase(0, sizeof n + n);
    return true;
}

bool write_full(int fd, const char *p, size_t n)
{
    while (n) {
        const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Reads what the socket holds (one read for a batch of jobs) and answers
// each whole job in it. Each answer is sent before the next job starts, so
// when a job kills the worker, the answers before it have reached the
// socket and the first job without one is the job that killed it.
[[noreturn]] void worker_loop(int fd, const OrderedPool::Work &work)
{
    std::string in, out, job;
    char buf[65536];
    for (;;) {
        while (take_frame(in, job)) {
            out.clear();
            put_frame(out, work(job));
            if (!write_full(fd, out.data(), out.size()))
                _exit(0);
        }
        ssize_t r;
        do
            r = read(fd, buf, sizeof buf);
        while (r < 0 && errno == EINTR);
        if (r <= 0)
            _exit(0);  // the parent closed the jobs socket: no more work
        in.append(buf, size_t(r));
    }
}

std::string describe_status(int status)
{
    if (WIFSIGNALED(status))
        return std::string("the worker process was killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    if (WIFEXITED(status))
        return "the worker process exited with status " + std::to_string(WEXITSTATUS(status));
    return "the worker process ended";
}

}  // namespace

OrderedPool::OrderedPool(unsigned workers, Work work, Deliver deliver, Lost on_lost)
    : work_(std::move(work)), deliver_(std::move(deliver)), lost_(std::move(on_lost))
{
    if (workers > 1) {
        procs_.resize(workers);
        for (Proc &p : procs_)
            spawn(p);
    }
}

OrderedPool::~OrderedPool()
{
    if (!finished_) {
        try {
            finish();
        } catch (...) {
        }
    }
}

void OrderedPool::spawn(Proc &p)
{
    int sv[2];
    // One stream socket per worker carries jobs one way and results the
    // other; MSG_NOSIGNAL on send means a dead peer is an error, not SIGPIPE.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        throw std::runtime_error(std::string("socketpair: ") + strerror(errno));
    const pid_t pid = fork();
    if (pid < 0) {
        close(sv[0]);
        close(sv[1]);
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    }
    if (pid == 0) {
        // A worker does not outlive its parent (say it was killed while the
        // worker waits on a stream).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1)
            _exit(0);
        close(sv[0]);
        // The other workers' sockets stay with the parent, so each worker
        // sees its parent's close as the end of its jobs.
        for (Proc &o : procs_)
            if (o.to >= 0)
                close(o.to);
        worker_loop(sv[1], work_);
    }
    close(sv[1]);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    p.pid = pid;
    p.to = p.from = sv[0];
    p.outbuf.clear();
    p.inbuf.clear();
    p.seqs.clear();
}

void OrderedPool::store(uint64_t seq, std::string &&result)
{
    jobs_.erase(seq);
    results_.emplace(seq, std::move(result));
}

// The worker is gone: its first job in flight is the one it was working on
// and is answered as lost; the jobs queued behind it go to the others.
void OrderedPool::reap(Proc &p, const std::string &why_default)
{
    close(p.to);
    p.to = p.from = -1;
    int status = 0;
    std::string why = why_default;
    if (p.pid > 0 && waitpid(p.pid, &status, 0) == p.pid)
        why = describe_status(status);
    p.pid = -1;
    std::deque<uint64_t> seqs;
    seqs.swap(p.seqs);
    if (!seqs.empty()) {
        const uint64_t culprit = seqs.front();
        seqs.pop_front();
        store(culprit, lost_(jobs_[culprit], why));
    }
    spawn(p);
    for (uint64_t s : seqs) {
        Proc *best = &procs_[0];
        for (Proc &o : procs_)
            if (o.seqs.size() < best->seqs.size())
                best = &o;
        put_frame(best->outbuf, jobs_[s]);
        best->seqs.push_back(s);
    }
}

void OrderedPool::pump(bool block)
{
    std::vector<pollfd> fds;
    fds.reserve(procs_.size());
    for (Proc &p : procs_) {
        short ev = 0;
        if (!p.seqs.empty())
            ev |= POLLIN;
        if (!p.outbuf.empty())
            ev |= POLLOUT;
        fds.push_back({p.to, ev, 0});
    }
    int n;
    do
        n = poll(fds.data(), nfds_t(fds.size()), block ? -1 : 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        throw std::runtime_error(std::string("poll: ") + strerror(errno));
    for (size_t i = 0; i < procs_.size(); ++i) {
        Proc &p = procs_[i];
        const short re = fds[i].revents;
        if (!re)
            continue;
        bool dead = false;
        if ((re & POLLOUT) && !p.outbuf.empty()) {
            const ssize_t w = send(p.to, p.outbuf.data(), p.outbuf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0)
                p.outbuf.erase(0, size_t(w));
            else if (w < 0 && errno != EAGAIN && errno != EINTR)
                dead = true;
        }
        if (re & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            for (;;) {
                const ssize_t r = read(p.from, buf, sizeof buf);
                if (r > 0) {
                    p.inbuf.append(buf, size_t(r));
                    continue;
                }
                if (r == 0 || (errno != EAGAIN && errno != EINTR))
                    dead = true;
                break;
            }
            std::string result;
            while (!p.seqs.empty() && take_frame(p.inbuf, result)) {
                store(p.seqs.front(), std::move(result));
                p.seqs.pop_front();
            }
        }
        if (dead)
            reap(p, "the worker process ended");
    }
}

void OrderedPool::deliver_ready()
{
    for (auto it = results_.begin(); it != results_.end() && it->first == next_out_; it = results_.begin()) {
        std::string r = std::move(it->second);
        results_.erase(it);
        ++next_out_;
        deliver_(std::move(r));
    }
}

void OrderedPool::submit(std::string job)
{
    if (procs_.empty()) {
        deliver_(work_(job));
        return;
    }
    const uint64_t seq = next_seq_++;
    for (;;) {
        Proc *best = &procs_[0];
        for (Proc &p : procs_)
            if (p.seqs.size() < best->seqs.size())
                best = &p;
        if (best->seqs.size() < kInFlightPerWorker) {
            put_frame(best->outbuf, job);
            best->seqs.push_back(seq);
            jobs_.emplace(seq, std::move(job));
            break;
        }
        pump(true);
        deliver_ready();
    }
    // Jobs go out in batches (one send for several), but at once to a worker
    // that is running short, so none waits idle.
    if (++since_pump_ >= kBatch || best_in_flight_low()) {
        since_pump_ = 0;
        pump(false);
        deliver_ready();
    }
}

bool OrderedPool::best_in_flight_low() const
{
    for (const Proc &p : procs_)
        if (p.seqs.size() < kBatch / 2)
            return true;
    return false;
}

void OrderedPool::finish()
{
    if (finished_)
        return;
    finished_ = true;
    for (;;) {
        bool busy = false;
        for (Proc &p : procs_)
            busy = busy || !p.seqs.empty();
        if (!busy)
            break;
        pump(true);
        deliver_ready();
    }
    deliver_ready();
    for (Proc &p : procs_) {
        if (p.to >= 0)
            close(p.to);
        p.to = p.from = -1;
        if (p.pid > 0)
            waitpid(p.pid, nullptr, 0);
        p.pid = -1;
    }
}

std::string encode(const Output &o)
{
    std::string s;
    const uint32_t n = uint32_t(o.out.size());
    const int32_t st = o.status;
    s.append(reinterpret_cast<const char *>(&st), sizeof st);
    s.append(reinterpret_cast<const char *>(&n), sizeof n);
    s.append(o.out);
    s.append(o.err);
    return s;
}

Output decode_output(const std::string &s)
{
    Output o;
    int32_t st = 0;
    uint32_t n = 0;
    if (s.size() < sizeof st + sizeof n)
        return o;
    std::memcpy(&st, s.data(), sizeof st);
    std::memcpy(&n, s.data() + sizeof st, sizeof n);
    const size_t at = sizeof st + sizeof n;
    o.status = st;
    o.out.assign(s, at, std::min<size_t>(n, s.size() - at));
    if (s.size() > at + n)
        o.err.assign(s, at + n, std::string::npos);
    return o;
}

unsigned available_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return unsigned(n);
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1;
}

}  // namespace dmiscan
