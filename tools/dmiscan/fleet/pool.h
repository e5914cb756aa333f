// An ordered pool of worker processes for fleets.
//
// The module keeps its state in module-level data, so one process boots one
// machine at a time; a fleet uses every core by forking workers. The parent
// hands out jobs (opaque byte strings, e.g. a path) in submission order; each
// worker turns one job into one result with the work function it inherited
// at fork; the parent delivers the results strictly in submission order, so
// the output of N workers is the output of one, byte for byte.
//
// Throughput: jobs go to a worker in chunks (one send for kChunk jobs) and a
// worker sends its answers in batches (one write for up to kChunk), so the
// parent's system calls are a few per chunk, not per job. A result does not
// cross the socket: the worker writes it into a ring of pages it shares with
// the parent (kRingBytes) and sends only where it lies; the parent hands the
// bytes on where they lie and gives the space back once the batch they came
// in is flushed (the Flush hook). A batch is flushed once kHeldBytes of
// results wait in it, or before the parent sleeps in poll, or before a dead
// worker's ring is anyone's again: a write of a hundred results, not of the
// few each round of poll brings. A result the ring has no room for crosses
// the socket.
//
// Memory stays bounded by the work in flight: at most kInFlightPerWorker jobs
// wait per worker, and at most kWindowPerWorker jobs per worker are held
// between submission and delivery (done ones waiting for an earlier one);
// submit() blocks, delivering results, while either limit is reached.
//
// A worker that dies (a signal, an exit) costs only the job that killed it.
// Answers it held unsent are lost with it, so its unanswered jobs run again,
// each answered at once (before it starts, the worker sends what it holds;
// after it ends, its answer): a job that kills its worker when run this way
// is the culprit and is answered by on_lost, and a fresh worker takes the
// dead one's place. A job that kills its worker thus runs twice.
//
// Workers are forked as jobs come. With one worker, or when a run holds a
// single job, nothing is forked: the job runs in this process. Workers the
// limits refuse (descriptors: one each beside the run's own; processes)
// are not waited for: the pool goes on with those it has, said on stderr,
// and with none, in this process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dmiscan {

class OrderedPool {
public:
    using Work = std::function<std::string(const std::string &job)>;
    using Deliver = std::function<void(std::string_view result)>;
    // The result delivered in place of a lost job's: says why it was lost.
    using Lost = std::function<std::string(const std::string &job, const std::string &why)>;
    // After each batch of deliveries, before the bytes delivered are reused:
    // whatever a delivery passed on without a copy must be written by then.
    using Flush = std::function<void()>;

    static constexpr size_t kChunk = 8;
    // 16 jobs of 8 dumps keep a worker busy for milliseconds; 32 held twice
    // the results in the parent (--json records of 1.7 KB: a 19-27 MiB
    // parent at 10^5 dumps on 14 workers, 15 MiB with 16).
    static constexpr size_t kInFlightPerWorker = 16;
    static constexpr size_t kWindowPerWorker = 128;
    // The bytes of the jobs submitted and not yet answered, all workers
    // together (at least one job, however large): with the inputs capped
    // at 256 MiB, one such input crosses to the workers at a time.
    static constexpr size_t kBytesInFlight = size_t(256) << 20;
    static constexpr size_t kRingBytes = 256 << 10;
    // In this process (one worker): results kept for the deliveries' sake
    // until this many bytes, then flushed.
    static constexpr size_t kHeldBytes = 256 << 10;

    OrderedPool(unsigned workers, Work work, Deliver deliver, Lost on_lost, Flush flush = {});
    OrderedPool(const OrderedPool &) = delete;
    OrderedPool &operator=(const OrderedPool &) = delete;
    ~OrderedPool();  // without finish(): the work left is abandoned, the workers killed

    void submit(std::string job);
    // A result known without a worker, delivered in its place in the order.
    void submit_done(std::string result);
    // Waits for every job and delivers the rest of the results.
    void finish();

    unsigned workers() const { return unsigned(usable_); }
    // Whether a job submitted now would find a worker short of work (never
    // blocks: collects what the workers have answered, when none is).
    bool has_room();
    // Waits until a worker answers (its results delivered) or one of the
    // descriptors (-1: none) is readable, which `ready` then says.
    void wait(const int *fds, bool *ready, size_t n);

    // Where the pool says it goes on with fewer workers than asked (a
    // descriptor or process limit); stderr, "dmiscan: " first, when unset.
    void on_warning(std::function<void(const std::string &)> fn) { warn_ = std::move(fn); }
    // Run in each worker as it ends because the pool is finished (its jobs
    // all answered), not when it dies; set before the first submit.
    void on_worker_end(std::function<void()> fn) { worker_end_ = std::move(fn); }

    // Runs one job in a process of its own, forked for it, and waits: its
    // result, or nothing when the process died (why says how). For on_lost,
    // to tell which part of a job killed its worker.
    std::optional<std::string> run_alone(const std::string &job, std::string &why);

    struct Ring;  // pages shared with one worker: results, and how far the parent is done with them

private:
    // A stretch of a worker's ring holding one result, in the order written.
    struct Region {
        uint64_t end;  // the ring position just past it (positions only grow)
        bool done;     // delivered and flushed: its space can be written again
    };
    struct Proc {
        pid_t pid = -1;
        int fd = -1;                // jobs to the worker, results from it
        std::string outbuf;         // framed jobs not yet written
        size_t out_at = 0;          // bytes of outbuf already written
        std::string inbuf;          // the start of a result not yet whole
        std::deque<uint64_t> seqs;  // jobs in flight, in the order sent
        Ring *ring = nullptr;       // mapped for the pool's life, reset for each worker
        std::deque<Region> regions; // results in the ring not yet given back
        bool refused = false;       // could not be started: never given a job (its index stays)
    };
    // A job between submission and delivery.
    struct Slot {
        std::string job;     // kept until answered, to run again or answer for
        std::string result;  // an answer that crossed the socket, or known without a worker
        std::string_view in_ring;  // else the answer where it lies in its worker's ring
        int ring_of = -1;          // that worker (index into procs_)
        uint64_t ring_end = 0;     // its region's end
        bool done = false;
        bool suspect = false;  // its worker died before answering it: runs answered at once
    };
    struct Delivered {
        int proc;
        uint64_t end;
    };

    bool spawn(Proc &p, std::string &why);
    bool ensure_running(Proc &p);  // p forked, or refused with every worker not yet started (false)
    void run_queue_here();
    unsigned workers_the_descriptors_allow(unsigned wanted);
    void warn(const std::string &message) const;
    void reap(Proc &p, const std::string &why);
    void dispatch(bool all);  // hands queued jobs to the workers in chunks
    void send_to(Proc &p, uint64_t seq);
    // One round of poll: write jobs, read results; and whether the extra
    // descriptors are readable.
    void pump(bool block, const int *extra = nullptr, bool *ready = nullptr, size_t n = 0);
    void deliver_ready();
    void wait_for_room();  // until the window holds fewer than its limit
    void answer(Proc &p, std::string_view result, bool in_ring, uint64_t ring_end);  // p's first job in flight is done
    void flush_delivered();  // the Flush hook, then the space of what was delivered given back
    void keep(std::string result);  // in this process: delivered from held_, flushed past kHeldBytes
    Slot &slot(uint64_t seq) { return slots_[size_t(seq - next_out_)]; }
    void drop_job(Slot &s);  // answered: its bytes freed, and no longer in flight
    Proc &least_loaded();

    Work work_;
    Deliver deliver_;
    Lost lost_;
    Flush flush_;
    std::deque<std::string> held_;        // delivered, not yet flushed (a deque: no string moves)
    size_t unflushed_ = 0;                // bytes delivered since the last flush (ring and held)
    std::vector<Delivered> delivered_;    // ring results delivered, not yet flushed
    std::vector<Proc> procs_;
    size_t job_bytes_ = 0;        // of the jobs in the slots, not yet answered
    size_t usable_ = 0;           // procs_ not refused; none: the jobs run in this process
    std::deque<Slot> slots_;      // seq next_out_ onwards
    std::deque<uint64_t> queue_;  // submitted, not yet sent to a worker
    uint64_t next_seq_ = 0;
    uint64_t next_out_ = 0;
    uint64_t work_jobs_ = 0;      // jobs submitted to run on a worker
    bool finished_ = false;
    bool fewer_said_ = false;
    std::function<void(const std::string &)> warn_;
    std::function<void()> worker_end_;
};

// The cores this process may run on (sched_getaffinity), at least 1.
unsigned available_cores();
// The workers of a fleet when --jobs does not say: one less than the cores,
// so the parent, which lists, reorders and writes, keeps a core of its own
// (on one or two cores, the cores).
unsigned default_workers();

}  // namespace dmiscan
