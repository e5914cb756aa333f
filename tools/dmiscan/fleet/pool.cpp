#include "fleet/pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <new>
#include <stdexcept>

#include "fleet/wire.h"
#include "streams.h"

namespace dmiscan {

// The parent moves given_back on once it has written out the results below
// it; the worker writes a result only into space below given_back plus the
// ring's size. A result never wraps: what is left at the end is skipped.
struct OrderedPool::Ring {
    std::atomic<uint64_t> given_back{0};
    char pad[64 - sizeof(std::atomic<uint64_t>)];
    char bytes[kRingBytes];
};

namespace {

// On the socket: a result is a wire field, or a ring frame (below); a job
// is its flags byte, then a wire field.
constexpr uint8_t kAnswerNow = 1;     // send what is held before the job, its answer after it
constexpr size_t kFlushBytes = 64 << 10;  // a worker sends at least this often
constexpr size_t kKeepBuffer = 1 << 20;  // a buffer larger than this is freed once drained
// An answer in the ring: this length word, then the answer's length (32
// bits) and the ring position just past it (64 bits).
constexpr uint32_t kInRing = 0xFFFFFFFF;
constexpr size_t kRingFrame = sizeof(uint32_t) * 2 + sizeof(uint64_t);
// A worker's exit statuses when its job threw, read back by describe_status.
constexpr int kExitOutOfMemory = 120;
constexpr int kExitFailed = 121;
// Descriptors the run keeps for itself beside one per worker: the walk's
// open directories and files, a listing's temporary file, libarchive's.
constexpr rlim_t kOwnDescriptors = 32;

// The job at `at` in buf, if whole: its bytes' offset and length (its flags at `at`).
bool job_at(std::string_view buf, size_t at, size_t &body, size_t &len)
{
    return at < buf.size() && wire::field_at(buf, at + 1, body, len);
}

bool write_full(int fd, const char *p, size_t n)
{
    return wire::write_whole(p, n, [fd](const char *q, size_t k) { return send(fd, q, k, MSG_NOSIGNAL); });
}

// Answers the jobs the socket brings, holding answers to send several in
// one write: before blocking for more jobs, after kChunk answers or
// kFlushBytes, and around a job flagged kAnswerNow (so that when such a job
// kills the worker, every answer before it has reached the socket and it is
// the first job without one).
// A worker's side of its ring.
struct RingWriter {
    OrderedPool::Ring *ring;
    uint64_t head = 0;  // where the next result starts

    // The result into the ring and its frame into out; false when it has no room.
    bool put(std::string &out, std::string_view r)
    {
        constexpr size_t size = OrderedPool::kRingBytes;
        if (!ring || r.empty() || r.size() > size)
            return false;
        uint64_t at = head;
        if (at % size + r.size() > size)
            at += size - at % size;
        if (at + r.size() - ring->given_back.load(std::memory_order_acquire) > size)
            return false;
        std::memcpy(ring->bytes + at % size, r.data(), r.size());
        head = at + r.size();
        const uint32_t n = uint32_t(r.size());
        out.append(reinterpret_cast<const char *>(&kInRing), sizeof kInRing);
        out.append(reinterpret_cast<const char *>(&n), sizeof n);
        out.append(reinterpret_cast<const char *>(&head), sizeof head);
        return true;
    }
};

[[noreturn]] void worker_loop(int fd, const OrderedPool::Work &work, OrderedPool::Ring *ring,
                               const std::function<void()> &at_end)
{
    std::string in, out, job;
    RingWriter rw{ring};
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
            if (at == 0 && body + len == in.size() && len > kKeepBuffer) {
                // A large job alone in the buffer: taken over, not copied.
                job.swap(in);
                job.erase(0, body);
                in.clear();
                at = 0;
            } else {
                job.assign(in, body, len);
                at = body + len;
            }
            if (now)
                flush();
            // Nothing may unwind out of a worker into the parent's code it
            // was forked from: a job that throws ends the worker, and the
            // parent answers for the job (on_lost) with the reason.
            try {
                const std::string r = work(job);
                if (!rw.put(out, r))
                    wire::put(out, r);
            } catch (const std::bad_alloc &) {
                flush();
                _exit(kExitOutOfMemory);
            } catch (...) {
                flush();
                _exit(kExitFailed);
            }
            size_t b2, l2;
            if (now || ++held >= OrderedPool::kChunk || out.size() >= kFlushBytes || !job_at(in, at, b2, l2))
                flush();
        }
        in.erase(0, at);
        at = 0;
        // A large job's bytes are not kept once it is answered (a fleet's
        // 200 MiB member would otherwise stay resident in every worker).
        if (in.capacity() > kKeepBuffer && in.size() < kKeepBuffer)
            in.shrink_to_fit();
        if (job.capacity() > kKeepBuffer)
            std::string().swap(job);
        ssize_t r;
        do
            r = read(fd, buf, sizeof buf);
        while (r < 0 && errno == EINTR);
        if (r <= 0) {  // the parent closed the socket: no more work
            if (r == 0 && at_end)
                at_end();
            _exit(0);
        }
        in.append(buf, size_t(r));
        // A job longer than the buffer: room for all of it at once, not a
        // doubling string holding up to twice its bytes.
        uint32_t n;
        if (in.size() >= 1 + sizeof n) {
            std::memcpy(&n, in.data() + 1, sizeof n);
            if (1 + sizeof n + n > in.capacity())
                in.reserve(1 + sizeof n + n);
        }
    }
}

std::string describe_status(int status)
{
    if (WIFSIGNALED(status))
        return std::string("the worker process was killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitOutOfMemory)
        return "the worker process ran out of memory";
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitFailed)
        return "the worker process failed";
    if (WIFEXITED(status))
        return "the worker process exited with status " + std::to_string(WEXITSTATUS(status));
    return "the worker process ended";
}

}  // namespace

OrderedPool::OrderedPool(unsigned workers, Work work, Deliver deliver, Lost on_lost, Flush flush)
    : work_(std::move(work)), deliver_(std::move(deliver)), lost_(std::move(on_lost)), flush_(std::move(flush))
{
    workers = std::min(workers, workers_the_descriptors_allow(workers));
    // Workers are forked when first given a job.
    if (workers > 1)
        procs_.resize(workers);
    usable_ = procs_.size();
}

// Each worker holds a descriptor of the parent's, and poll() refuses more
// descriptors than the limit: the soft limit is raised to the hard one, and
// past that the workers are fewer, said once.
unsigned OrderedPool::workers_the_descriptors_allow(unsigned wanted)
{
    struct rlimit lim;
    if (wanted <= 1 || getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return wanted;
    const rlim_t need = rlim_t(wanted) + kOwnDescriptors;
    if (lim.rlim_cur < need && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = std::min(need, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur >= need)
        return wanted;
    const unsigned allowed = lim.rlim_cur > kOwnDescriptors + 1 ? unsigned(lim.rlim_cur - kOwnDescriptors) : 1;
    warn(std::to_string(wanted) + " worker processes need " + std::to_string(need) + " descriptors and the limit is " +
         std::to_string(lim.rlim_cur) + " (ulimit -n): " +
         (allowed > 1 ? "going on with " + std::to_string(allowed) : std::string("going on in this process alone")));
    return allowed;
}

void OrderedPool::warn(const std::string &message) const
{
    if (warn_)
        warn_(message);
    else
        err() << "dmiscan: " << message << "\n";
}

// Without finish() (an exception, say a failed write to stdout, is on its
// way): the work left is abandoned and the workers are stopped.
OrderedPool::~OrderedPool()
{
    for (Proc &p : procs_) {
        if (p.fd >= 0)
            close(p.fd);
        if (p.pid > 0) {
            kill(p.pid, SIGKILL);
            waitpid(p.pid, nullptr, 0);
        }
        if (p.ring)
            munmap(p.ring, sizeof(Ring));
    }
}

// False, with why set, when the socket or the process cannot be had (the
// descriptor or the process limit, memory).
bool OrderedPool::spawn(Proc &p, std::string &why)
{
    if (!p.ring) {
        // Without it (no memory), results cross the socket.
        void *r = mmap(nullptr, sizeof(Ring), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (r != MAP_FAILED)
            p.ring = new (r) Ring;
    }
    if (p.ring)
        p.ring->given_back.store(0, std::memory_order_relaxed);
    p.regions.clear();
    int sv[2];
    // One stream socket per worker carries jobs one way and results the
    // other; MSG_NOSIGNAL on send means a dead peer is an error, not SIGPIPE.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        why = std::string("socketpair: ") + strerror(errno);
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        why = std::string("fork: ") + strerror(errno);
        close(sv[0]);
        close(sv[1]);
        return false;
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
        worker_loop(sv[1], work_, p.ring, worker_end_);
    }
    close(sv[1]);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    p.pid = pid;
    p.fd = sv[0];
    p.outbuf.clear();
    p.out_at = 0;
    p.inbuf.clear();
    p.seqs.clear();
    return true;
}

// The worker is gone, and with it the answers it held. Its first unanswered
// job, when that job was run answered at once, is the one that killed it
// and is answered as lost; the others run again, each answered at once.
void OrderedPool::reap(Proc &p, const std::string &why_default)
{
    // Delivered bytes in its ring are written before the ring is anyone's again.
    if (!delivered_.empty())
        flush_delivered();
    close(p.fd);
    p.fd = -1;
    int status = 0;
    std::string why = why_default;
    if (p.pid > 0 && waitpid(p.pid, &status, 0) == p.pid)
        why = describe_status(status);
    p.pid = -1;
    // Its answers not yet delivered leave the ring, which the next worker starts over.
    const int me = int(&p - procs_.data());
    for (Slot &s : slots_)
        if (s.ring_of == me) {
            s.result.assign(s.in_ring);
            s.in_ring = {};
            s.ring_of = -1;
        }
    p.regions.clear();
    std::deque<uint64_t> seqs;
    seqs.swap(p.seqs);
    if (!seqs.empty() && slot(seqs.front()).suspect) {
        Slot &s = slot(seqs.front());
        s.result = lost_(s.job, why);
        s.done = true;
        drop_job(s);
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
    Proc *best = nullptr;
    for (Proc &p : procs_)
        if (!p.refused && (!best || p.seqs.size() < best->seqs.size()))
            best = &p;
    return *best;
}

// A worker that cannot be forked is not waited for: the pool goes on with
// the workers it has (said once), and with none left the jobs run here.
bool OrderedPool::ensure_running(Proc &p)
{
    if (p.pid >= 0)
        return true;
    std::string why;
    if (spawn(p, why))
        return true;
    size_t running = 0;
    for (const Proc &o : procs_)
        running += o.pid >= 0;
    if (!fewer_said_) {
        warn("cannot start a worker process (" + why + "): going on with " +
             (running ? std::to_string(running) + " worker process" + (running > 1 ? "es" : "")
                      : std::string("none, in this process alone")));
        fewer_said_ = true;
    }
    // It and the workers not yet started are refused: the limit that
    // refused this one would refuse them too. They keep their places in
    // procs_, which results in the rings are known by.
    for (Proc &o : procs_)
        o.refused = o.refused || o.pid < 0;
    usable_ = running;
    if (!usable_)
        run_queue_here();
    return false;
}

// With no worker left: the queued jobs in this process, in order.
void OrderedPool::run_queue_here()
{
    while (!queue_.empty()) {
        Slot &s = slot(queue_.front());
        queue_.pop_front();
        s.result = work_(s.job);
        s.done = true;
        drop_job(s);
    }
    deliver_ready();
}

void OrderedPool::send_to(Proc &p, uint64_t seq)
{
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
    if (!usable_) {
        run_queue_here();
        return;
    }
    // The first job waits for a second: a run of one job forks nothing.
    if (!all && queue_.size() < kChunk && (work_jobs_ < 2 || work_jobs_ > usable_))
        return;
    bool sent = false;
    while (!queue_.empty() && usable_) {
        Proc &p = least_loaded();
        if (!ensure_running(p))
            continue;
        const bool starting = work_jobs_ <= usable_;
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
            n = std::min(n, std::max<size_t>(1, (queue_.size() + usable_ - 1) / usable_));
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

void OrderedPool::wait(const int *fds, bool *ready, size_t n)
{
    pump(true, fds, ready, n);
    deliver_ready();
}

void OrderedPool::pump(bool block, const int *extra, bool *ready, size_t n_extra)
{
    // What waits to be written goes before this process sleeps.
    if (block && (!delivered_.empty() || !held_.empty()))
        flush_delivered();
    std::vector<pollfd> fds(procs_.size() + n_extra);
    for (size_t i = 0; i < procs_.size(); ++i) {
        Proc &p = procs_[i];
        short ev = 0;
        if (!p.seqs.empty())
            ev |= POLLIN;
        if (p.out_at < p.outbuf.size())
            ev |= POLLOUT;
        fds[i] = {p.fd, ev, 0};
    }
    for (size_t k = 0; k < n_extra; k++)
        fds[procs_.size() + k] = {extra[k], POLLIN, 0};
    int n;
    do
        n = poll(fds.data(), nfds_t(fds.size()), block ? -1 : 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        throw std::runtime_error(std::string("poll of the worker processes: ") + strerror(errno));
    for (size_t k = 0; k < n_extra; k++)
        ready[k] = extra[k] >= 0 && (fds[procs_.size() + k].revents & (POLLIN | POLLHUP | POLLERR));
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
                    if (p.outbuf.capacity() > kKeepBuffer)
                        std::string().swap(p.outbuf);  // a large job's copy goes once it is written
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
                    while (!p.seqs.empty() && in.size() - at >= sizeof(uint32_t)) {
                        uint32_t n;
                        std::memcpy(&n, in.data() + at, sizeof n);
                        if (n == kInRing) {
                            if (in.size() - at < kRingFrame)
                                break;
                            uint32_t rlen;
                            uint64_t end;
                            std::memcpy(&rlen, in.data() + at + 4, sizeof rlen);
                            std::memcpy(&end, in.data() + at + 8, sizeof end);
                            const uint64_t from = (end - rlen) % kRingBytes;
                            if (!p.ring || rlen == 0 || from + rlen > kRingBytes) {
                                dead = true;  // not a frame this program writes
                                break;
                            }
                            answer(p, std::string_view(p.ring->bytes + from, rlen), true, end);
                            at += kRingFrame;
                            continue;
                        }
                        if (!wire::field_at(in, at, body, len))
                            break;
                        answer(p, in.substr(body, len), false, 0);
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
void OrderedPool::answer(Proc &p, std::string_view result, bool in_ring, uint64_t ring_end)
{
    const uint64_t seq = p.seqs.front();
    p.seqs.pop_front();
    Slot &s = slot(seq);
    if (in_ring) {
        s.in_ring = result;
        s.ring_of = int(&p - procs_.data());
        s.ring_end = ring_end;
        p.regions.push_back({ring_end, false});
    } else {
        s.result.assign(result);
    }
    s.done = true;
    drop_job(s);
}

// Delivered bytes stay where they are until the batch is flushed: every
// kHeldBytes (so a long run of results a slow job held back is not kept
// whole, and the rings get their space back as it goes), and before pump
// sleeps.
void OrderedPool::deliver_ready()
{
    while (!slots_.empty() && slots_.front().done) {
        Slot s = std::move(slots_.front());
        slots_.pop_front();
        ++next_out_;
        if (s.ring_of >= 0) {
            delivered_.push_back({s.ring_of, s.ring_end});
            unflushed_ += s.in_ring.size() + 1;
            deliver_(s.in_ring);
        } else {
            held_.push_back(std::move(s.result));
            unflushed_ += held_.back().size() + 1;
            deliver_(held_.back());
        }
        if (unflushed_ >= kHeldBytes)
            flush_delivered();
    }
}

void OrderedPool::flush_delivered()
{
    if (flush_)
        flush_();
    unflushed_ = 0;
    held_.clear();
    for (const Delivered &d : delivered_) {
        Proc &p = procs_[size_t(d.proc)];
        for (Region &r : p.regions)
            if (r.end == d.end) {
                r.done = true;
                break;
            }
        bool moved = false;
        uint64_t back = 0;
        while (!p.regions.empty() && p.regions.front().done) {
            back = p.regions.front().end;
            p.regions.pop_front();
            moved = true;
        }
        if (moved)
            p.ring->given_back.store(back, std::memory_order_release);
    }
    delivered_.clear();
}

void OrderedPool::keep(std::string result)
{
    unflushed_ += result.size();
    held_.push_back(std::move(result));
    deliver_(held_.back());
    if (unflushed_ >= kHeldBytes)
        flush_delivered();
}

// A slow job holds back the delivery of every later one: wait rather than
// hold without bound the results done behind it.
void OrderedPool::wait_for_room()
{
    while (usable_ && slots_.size() >= kWindowPerWorker * usable_) {
        if (!queue_.empty())
            dispatch(true);
        else
            pump(true);
        deliver_ready();
    }
}

bool OrderedPool::has_room()
{
    const auto room = [&] {
        if (!usable_ || slots_.size() + kChunk >= kWindowPerWorker * usable_)
            return false;
        size_t free = 0;
        for (const Proc &p : procs_)
            if (!p.refused && p.seqs.size() < kInFlightPerWorker)
                free += kInFlightPerWorker - p.seqs.size();
        return free > queue_.size();
    };
    if (room())
        return true;
    pump(false);
    deliver_ready();
    return room();
}

void OrderedPool::drop_job(Slot &s)
{
    job_bytes_ -= s.job.size();
    std::string().swap(s.job);
}

void OrderedPool::submit(std::string job)
{
    if (!usable_) {
        keep(work_(job));
        return;
    }
    wait_for_room();
    // The jobs' bytes between submission and answer stay within
    // kBytesInFlight, whatever the number of workers: large jobs (an
    // archive's big members) then go one or two at a time.
    while (usable_ && job_bytes_ > 0 && job_bytes_ + job.size() > kBytesInFlight) {
        if (!queue_.empty())
            dispatch(true);
        else
            pump(true);
        deliver_ready();
    }
    if (!usable_) {
        keep(work_(job));
        return;
    }
    job_bytes_ += job.size();
    Slot sl;
    sl.job = std::move(job);
    slots_.push_back(std::move(sl));
    queue_.push_back(next_seq_++);
    ++work_jobs_;
    dispatch(false);
}

void OrderedPool::submit_done(std::string result)
{
    if (!usable_) {
        keep(std::move(result));
        return;
    }
    wait_for_room();
    Slot sl;
    sl.result = std::move(result);
    sl.done = true;
    slots_.push_back(std::move(sl));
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
    // Every worker told first, then waited for: they end at once, not one
    // after another.
    for (Proc &p : procs_) {
        if (p.fd >= 0)
            close(p.fd);
        p.fd = -1;
    }
    for (Proc &p : procs_) {
        if (p.pid > 0)
            waitpid(p.pid, nullptr, 0);
        p.pid = -1;
    }
    if (!held_.empty() || !delivered_.empty())
        flush_delivered();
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
