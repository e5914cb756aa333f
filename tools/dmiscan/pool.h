// An ordered pool of worker processes for fleets.
//
// The module keeps its state in module-level data, so one process boots one
// machine at a time; a fleet uses every core by forking workers. The parent
// hands out jobs (opaque byte strings, e.g. a path) in submission order; each
// worker turns one job into one result with the work function it inherited
// at fork; the parent delivers the results strictly in submission order, so
// the output of N workers is the output of one, byte for byte.
//
// Memory stays bounded by the work in flight: at most kInFlightPerWorker jobs
// wait per worker, and submit() blocks (delivering results) while all are
// busy. A worker that dies (a signal, an exit) costs only its jobs in flight:
// each is answered by on_lost, a fresh worker takes its place, and the fleet
// goes on.
//
// With one worker nothing is forked: jobs run in this process, in order.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dmiscan {

class OrderedPool {
public:
    using Work = std::function<std::string(const std::string &job)>;
    using Deliver = std::function<void(std::string &&result)>;
    // The result delivered in place of a lost job's: says why it was lost.
    using Lost = std::function<std::string(const std::string &job, const std::string &why)>;

    static constexpr size_t kInFlightPerWorker = 64;
    static constexpr size_t kBatch = 16;  // jobs per send, when no worker runs short

    OrderedPool(unsigned workers, Work work, Deliver deliver, Lost on_lost);
    OrderedPool(const OrderedPool &) = delete;
    OrderedPool &operator=(const OrderedPool &) = delete;
    ~OrderedPool();  // finish() unless it ran; then the workers are reaped

    void submit(std::string job);
    // Waits for every job and delivers the rest of the results.
    void finish();

    unsigned workers() const { return unsigned(procs_.size()); }

private:
    struct Proc {
        pid_t pid = -1;
        int to = -1;              // jobs, parent to worker
        int from = -1;            // results, worker to parent
        std::string outbuf;       // framed jobs not yet written
        std::string inbuf;        // bytes of results not yet complete
        std::deque<uint64_t> seqs;  // jobs in flight, in the order sent
    };

    void spawn(Proc &p);
    void reap(Proc &p, const std::string &why);
    void pump(bool block);        // one round of poll: write jobs, read results
    void deliver_ready();
    void store(uint64_t seq, std::string &&result);
    bool best_in_flight_low() const;

    Work work_;
    Deliver deliver_;
    Lost lost_;
    std::vector<Proc> procs_;
    std::map<uint64_t, std::string> jobs_;      // in flight, kept to answer for a lost worker
    std::map<uint64_t, std::string> results_;   // done, waiting for an earlier one
    uint64_t next_seq_ = 0;
    uint64_t next_out_ = 0;
    size_t since_pump_ = 0;
    bool finished_ = false;
};

// Worker results that carry a machine's stdout bytes, stderr bytes and exit
// status through the pool in one string.
struct Output {
    std::string out;
    std::string err;
    int status = 0;
};
std::string encode(const Output &o);
Output decode_output(const std::string &s);

// The cores this process may run on (sched_getaffinity), at least 1.
unsigned available_cores();

}  // namespace dmiscan
