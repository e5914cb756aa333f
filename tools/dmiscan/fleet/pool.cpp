#include "fleet/pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fleet/wire.h"

namespace dmiscan {

namespace {

// On the socket: a result is a wire field; a job is its flags byte, then
// a wire field.
constexpr uint8_t kAnswerNow = 1;     // send what is held before the job, its answer after it
constexpr size_t kFlushBytes = 64 << 10;  // a worker sends at least this often

// The job at `at` in buf, if whole: its bytes' offset and length (its flags at `at`).
bool job_at(std::string_view buf, size_t at, size_t &body, size_t &len)
{
    return at < buf.size() && wire::field_at(buf, at + 1, body, len);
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

// Answers the jobs the socket brings, holding answers to send several in
// one write: before blocking for more jobs, after kChunk answers or
// kFlushBytes, and around a job flagged kAnswerNow (so that when such a job
// kills the worker, every answer before it has reached the socket and it is
// the first job without one).
[[noreturn]] void worker_loop(int fd, const OrderedPool::Work &work)
{
    std::string in, out, job;
    size_t at = 0, held = 0;
    auto flush = [&] {
        if (!out.empty() && !write_full(fd, out.data(), out.size()))
            _exit(0);
        out.clear();
        held = 0;
    };
    char buf[65536];
    for (;;) {
        size_t body, len;
        while (job_at(in, at, body, len)) {
            const bool now = uint8_t(in[at]) & kAnswerNow;
            job.assign(in, body, len);
            at = body + len;
            if (now)
                flush();
            wire::put(out, work(job));
            size_t b2, l2;
            if (now || ++held >= OrderedPool::kChunk || out.size() >= kFlushBytes || !job_at(in, at, b2, l2))
                flush();
        }
        in.erase(0, at);
        at = 0;
        ssize_t r;
        do
            r = read(fd, buf, sizeof buf);
        while (r < 0 && errno == EINTR);
        if (r <= 0)
            _exit(0);  // the parent closed the socket: no more work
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
    // Workers are forked when first given a job.
    if (workers > 1)
        procs_.resize(workers);
}

// Without finish() (an exception, say a failed write to stdout, is on its
// way): the work left is abandoned and the workers are stopped.
OrderedPool::~OrderedPool()
{
    if (finished_)
        return;
    for (Proc &p : procs_) {
        if (p.fd >= 0)
            close(p.fd);
        if (p.pid > 0) {
            kill(p.pid, SIGKILL);
            waitpid(p.pid, nullptr, 0);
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
            if (o.fd >= 0)
                close(o.fd);
        worker_loop(sv[1], work_);
    }
    close(sv[1]);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    p.pid = pid;
    p.fd = sv[0];
    p.outbuf.clear();
    p.out_at = 0;
    p.inbuf.clear();
    p.seqs.clear();
}

// The worker is gone, and with it the answers it held. Its first unanswered
// job, when that job was run answered at once, is the one that killed it
// and is answered as lost; the others run again, each answered at once.
void OrderedPool::reap(Proc &p, const std::string &why_default)
{
    close(p.fd);
    p.fd = -1;
    int status = 0;
    std::string why = why_default;
    if (p.pid > 0 && waitpid(p.pid, &status, 0) == p.pid)
        why = describe_status(status);
    p.pid = -1;
    std::deque<uint64_t> seqs;
    seqs.swap(p.seqs);
    if (!seqs.empty() && slot(seqs.front()).suspect) {
        Slot &s = slot(seqs.front());
        s.result = lost_(s.job, why);
        s.done = true;
        s.job.clear();
        seqs.pop_front();
    }
    for (auto it = seqs.rbegin(); it != seqs.rend(); ++it) {
        slot(*it).suspect = true;
        queue_.push_front(*it);
    }
    p.outbuf.clear();
    p.out_at = 0;
    p.inbuf.clear();
}

OrderedPool::Proc &OrderedPool::least_loaded()
{
    Proc *best = &procs_[0];
    for (Proc &p : procs_)
        if (p.seqs.size() < best->seqs.size())
            best = &p;
    return *best;
}

void OrderedPool::send_to(Proc &p, uint64_t seq)
{
    if (p.pid < 0)
        spawn(p);
    const Slot &s = slot(seq);
    p.outbuf.push_back(char(s.suspect ? kAnswerNow : 0));
    wire::put(p.outbuf, s.job);
    p.seqs.push_back(seq);
}

// Queued jobs go out kChunk at a time to the least loaded worker (the first
// job of each worker alone, so that none waits for a chunk to start); `all`
// sends every queued job (the fleet's end).
void OrderedPool::dispatch(bool all)
{
    // The first job waits for a second: a run of one job forks nothing.
    if (!all && queue_.size() < kChunk && (work_jobs_ < 2 || work_jobs_ > procs_.size()))
        return;
    bool sent = false;
    while (!queue_.empty()) {
        Proc &p = least_loaded();
        const bool starting = work_jobs_ <= procs_.size();
        if (!all && !starting && queue_.size() < kChunk)
            break;
        size_t n = starting ? 1 : std::min(queue_.size(), kChunk);
        if (p.seqs.size() + n > kInFlightPerWorker) {
            pump(true);
            deliver_ready();
            continue;
        }
        // At the end, share what is left among the workers.
        if (all)
            n = std::min(n, std::max<size_t>(1, (queue_.size() + procs_.size() - 1) / procs_.size()));
        for (; n; --n) {
            send_to(p, queue_.front());
            queue_.pop_front();
        }
        sent = true;
    }
    if (sent) {
        pump(false);
        deliver_ready();
    }
}

void OrderedPool::pump(bool block)
{
    std::vector<pollfd> fds(procs_.size());
    for (size_t i = 0; i < procs_.size(); ++i) {
        Proc &p = procs_[i];
        short ev = 0;
        if (!p.seqs.empty())
            ev |= POLLIN;
        if (p.out_at < p.outbuf.size())
            ev |= POLLOUT;
        fds[i] = {p.fd, ev, 0};
    }
    int n;
    do
        n = poll(fds.data(), nfds_t(fds.size()), block ? -1 : 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        throw std::runtime_error(std::string("poll: ") + strerror(errno));
    static char buf[256 << 10];
    for (size_t i = 0; i < procs_.size(); ++i) {
        Proc &p = procs_[i];
        const short re = fds[i].revents;
        if (!re)
            continue;
        bool dead = false;
        if ((re & POLLOUT) && p.out_at < p.outbuf.size()) {
            const ssize_t w =
                send(p.fd, p.outbuf.data() + p.out_at, p.outbuf.size() - p.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                p.out_at += size_t(w);
                if (p.out_at == p.outbuf.size()) {
                    p.outbuf.clear();
                    p.out_at = 0;
                }
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                dead = true;
            }
        }
        if (re & (POLLIN | POLLHUP | POLLERR)) {
            for (;;) {
                const ssize_t r = read(p.fd, buf, sizeof buf);
                if (r > 0) {
                    // Whole results are taken from the read buffer itself;
                    // only a result cut by the read's end is kept.
                    std::string_view in(buf, size_t(r));
                    if (!p.inbuf.empty()) {
                        p.inbuf.append(in);
                        in = p.inbuf;
                    }
                    size_t at = 0, body, len;
                    while (!p.seqs.empty() && wire::field_at(in, at, body, len)) {
                        answer(p, in.substr(body, len));
                        at = body + len;
                    }
                    if (in.data() == p.inbuf.data())
                        p.inbuf.erase(0, at);
                    else
                        p.inbuf.assign(in.substr(at));
                    if (size_t(r) == sizeof buf)
                        continue;  // more may wait
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    dead = true;
                }
                break;
            }
        }
        if (dead)
            reap(p, "the worker process ended");
    }
}

// Results are delivered after pump, never while it reads: a delivery that
// throws leaves no answer read and not kept.
void OrderedPool::answer(Proc &p, std::string_view result)
{
    const uint64_t seq = p.seqs.front();
    p.seqs.pop_front();
    Slot &s = slot(seq);
    s.result.assign(result);
    s.done = true;
    s.job.clear();
}

void OrderedPool::deliver_ready()
{
    while (!slots_.empty() && slots_.front().done) {
        const std::string r = std::move(slots_.front().result);
        slots_.pop_front();
        ++next_out_;
        deliver_(r);
    }
}

// A slow job holds back the delivery of every later one: wait rather than
// hold without bound the results done behind it.
void OrderedPool::wait_for_room()
{
    while (slots_.size() >= kWindowPerWorker * procs_.size()) {
        if (!queue_.empty())
            dispatch(true);
        else
            pump(true);
        deliver_ready();
    }
}

void OrderedPool::submit(std::string job)
{
    if (procs_.empty()) {
        deliver_(work_(job));
        return;
    }
    wait_for_room();
    slots_.push_back(Slot{std::move(job), {}, false, false});
    queue_.push_back(next_seq_++);
    ++work_jobs_;
    dispatch(false);
}

void OrderedPool::submit_done(std::string result)
{
    if (procs_.empty()) {
        deliver_(result);
        return;
    }
    wait_for_room();
    slots_.push_back(Slot{{}, std::move(result), true, false});
    ++next_seq_;
    deliver_ready();
}

void OrderedPool::finish()
{
    if (finished_)
        return;
    if (work_jobs_ == 1 && queue_.size() == 1) {
        Slot &s = slot(queue_.front());
        queue_.clear();
        s.result = work_(s.job);
        s.done = true;
        deliver_ready();
    }
    for (;;) {
        dispatch(true);
        bool busy = false;
        for (Proc &p : procs_)
            busy = busy || !p.seqs.empty();
        if (!busy && queue_.empty())
            break;
        if (busy)
            pump(true);
        deliver_ready();
    }
    deliver_ready();
    for (Proc &p : procs_) {
        if (p.fd >= 0)
            close(p.fd);
        p.fd = -1;
        if (p.pid > 0)
            waitpid(p.pid, nullptr, 0);
        p.pid = -1;
    }
    finished_ = true;
}

std::optional<std::string> OrderedPool::run_alone(const std::string &job, std::string &why)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        why = std::string("socketpair: ") + strerror(errno);
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        why = std::string("fork: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        for (Proc &o : procs_)
            if (o.fd >= 0)
                close(o.fd);
        std::string out;
        wire::put(out, work_(job));
        _exit(write_full(fds[1], out.data(), out.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string in;
    char buf[65536];
    for (;;) {
        const ssize_t r = read(fds[0], buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        in.append(buf, size_t(r));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    size_t body, len;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && wire::field_at(in, 0, body, len) && body + len == in.size())
        return in.substr(body, len);
    why = describe_status(status);
    return std::nullopt;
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

unsigned default_workers()
{
    const unsigned n = available_cores();
    return n > 2 ? n - 1 : n;
}

}  // namespace dmiscan
