// A fleet on every core: the sources' units (fleet/walk.h) go to an ordered pool
// of worker processes (fleet/pool.h); each worker loads and boots the machines of
// a unit with a fresh module each, as one process would, and hands back
// what the command prints; the parent prints it in the order of the units,
// so `--jobs N` prints what `--jobs 1` prints, byte for byte. A machine's
// fault is caught inside its worker (the simulated host's guard) and
// reported for that machine; a worker that dies anyway costs its unit only.
#pragma once

#include <sys/uio.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/walk.h"

namespace dmiscan {

// Standard output as a list of pieces, written with writev when flushed:
// what is put() is copied into the buffer's own bytes, and what is handed
// to hold() is written from where it lies, in the order of both. Not a
// stream buffer: a process that prints one dump's records makes no stream
// at all (streams.h makes them at their first use, over these pieces).
class PieceBuf {
public:
    explicit PieceBuf(int fd);
    PieceBuf(const PieceBuf &) = delete;
    PieceBuf &operator=(const PieceBuf &) = delete;
    // s is copied; it is written at the next flush or when the own bytes are full.
    void put(std::string_view s);
    // s is written at the next flush, from where it lies: it must stay until then.
    void hold(std::string_view s);
    // The pieces held copied into the buffer's own memory (their owner is going away).
    void own_all();
    // Writes every piece; false (errno set) once a write has failed.
    bool flush();
    // The errno of the write that failed, else 0.
    int error() const { return error_; }
    // The file's blocks allocated ahead of the output and not used, freed
    // (once the output is written: the file's size is where it ends).
    void release_ahead();

private:
    void cut();  // the own bytes since the last piece become a piece
    void allocate_ahead(uint64_t bytes);  // before bytes are written at the offset
    int fd_;
    std::unique_ptr<char[]> own_;  // kOwnBytes from the first put, not zeroed: a page is touched when written
    char *at_ = nullptr;           // the next own byte to write
    char *cut_at_ = nullptr;       // own bytes before it are in pieces_
    std::vector<iovec> pieces_;
    size_t held_bytes_ = 0;
    std::string owned_;            // own_all's copy
    int error_ = 0;                // the errno of a failed write: nothing is written after it
    int ahead_ = 0;                // blocks allocated ahead: 0 not yet known, 1 yes, -1 not (no file, failed)
    uint64_t allocated_to_ = 0;    // ahead_ 1: the end of what is allocated
};

// Standard output's pieces, made at the first call and flushed at exit.
PieceBuf *stdout_pieces();

// Bytes of a record for standard output: while the fleet prints a result
// the pool keeps until its next flush (in a worker's ring, or held in this
// process), held by stdout's PieceBuf where they lie; else copied.
void write_out(std::string_view s);

// What one unit's machines give the command: the exit status, and records
// (a kind byte the command chooses and a body) that the command prints or
// keeps fleet-wide state from, read back in the parent in order. The
// records are framed into one buffer, which crosses the pool as it is.
struct Sink {
    int status = 0;
    std::string records;
    void add(char kind, std::string_view body);
    // A record written in place: begin() puts its kind and room for its
    // length, the body is appended to records, end() sets the length.
    size_t begin(char kind);
    void end(size_t at);
};

struct FleetHooks {
    // In a worker (or in this process with one job): one machine, one input error.
    std::function<void(Machine &, Sink &)> machine;
    std::function<void(const InputError &, Sink &)> error;
    // In this process, in unit order: each record, each notes line.
    std::function<void(char kind, std::string_view body)> record;
    std::function<void(const std::string &)> note;
    // After each unit's output is written (e.g. a check of stdout).
    std::function<void()> after_unit;
    // Whether a worker's answer depends on the machines it was given before
    // (the audit judges an identity's rows once, for the first machine of
    // it a worker sees): then no file goes ahead of the sorted walk, so each
    // worker sees its machines in the order they are printed.
    bool worker_state = false;
};

// Runs the sources on `jobs` workers (1: in this process, nothing forked;
// 0: default_workers())
// and returns the highest status.
int run_fleet(const std::vector<SourceSpec> &sources, const HostOptions &host, unsigned jobs,
              const FleetHooks &hooks, const WalkOptions &walk = WalkOptions{});

}  // namespace dmiscan
