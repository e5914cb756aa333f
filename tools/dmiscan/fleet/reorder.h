// Results kept by tag until their turn. The files a walk hands out while
// their directory is still being listed (fleet/walk.h, AheadWindow) finish
// in the order the file system keeps the names, and are printed in byte
// order: each result waits here from its Ahead unit's answer to its Take.
//
// Memory is bounded: results are held in memory up to a budget, and past
// it in an anonymous temporary file (as a large directory's names are,
// fleet/dir_names.h), read back when taken; the index is one entry per tag
// outstanding, which the walk's window bounds. Once the memory is full,
// the worker processes write their results to the file themselves (spill(),
// forked with the store: the file and where it ends are shared), so that
// the bytes do not pass through this process twice; the index learns where
// they lie (put_at). The file is written again from its start whenever
// nothing is outstanding (restart), and emptied by the workers as they end
// (release_shard), so that its pages are freed on several cores at once. When it cannot be made or written (no space, a read-only
// $TMPDIR, a file-size limit), the results stay in memory: the output is
// the same, only the memory is what waits, as without this store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace dmiscan {

struct ReorderLimits {
    size_t memory = size_t(4) << 20;  // result bytes held in memory before the rest go to file (0: none)
};

struct ReorderStats {
    size_t results = 0;        // put, in all
    size_t on_file = 0;        // of which lay in the temporary file
    uint64_t file_bytes = 0;   // the file's largest size
    size_t peak_waiting = 0;   // results waiting at once, at most
    bool kept_in_memory = false;  // the file failed: results past the budget stayed in memory
};

class ReorderStore {
public:
    explicit ReorderStore(const ReorderLimits &limits = {});
    ~ReorderStore();
    ReorderStore(const ReorderStore &) = delete;
    ReorderStore &operator=(const ReorderStore &) = delete;

    // The oldest tag not yet taken: every earlier one has been.
    uint64_t oldest() const { return base_; }
    // Nothing put and not yet taken.
    bool empty() const { return waiting_ == 0; }
    // A tag's result (tags not below oldest(), each put once).
    void put(uint64_t tag, std::string_view result);
    // A tag's result that spill() wrote: len bytes at `at` in the file.
    void put_at(uint64_t tag, uint64_t at, uint32_t len);
    // The result put for tag, which leaves the store; valid until the next
    // call. Throws std::runtime_error when the file cannot be read back.
    std::string_view take(uint64_t tag);
    // A result that lies in the file leaves the store without being read
    // here: where it lies (for a worker to read_at); false, the store
    // untouched, when it is not in the file.
    bool take_at(uint64_t tag, uint64_t &at, uint32_t &len);
    // In any process forked with the store: len bytes at `at` in the file.
    // Throws std::runtime_error when they cannot be read.
    std::string read_at(uint64_t at, uint32_t len) const;
    // Nothing outstanding (every tag issued has been put and taken): the
    // memory and the file start over (the file keeps its pages, overwritten).
    void restart();
    // In a worker at its end, once nothing more is read from the store:
    // empties the shard it wrote to (the others empty theirs meanwhile).
    void release_shard() const;
    const ReorderStats &stats() const { return stats_; }

    // In a worker process: once the memory here is full, writes bytes to
    // the file and says where (false: keep them, send them as they are).
    bool spill(std::string_view bytes, uint64_t &at) const;
    // The same for several results written one after the other, in one call.
    bool spill(const std::vector<std::string> &results, uint64_t &at) const;
    bool spilling() const;  // whether spill() writes now

    struct Shared;  // a page shared with the workers: where the file ends, and whether to spill

private:
    enum class Where : uint8_t { Pending, Memory, File, Taken };
    // 12 bytes a tag: where it lies shares the position's word (bits 56-57;
    // no offset comes near them, and the shard is above).
    struct __attribute__((packed, aligned(4))) Entry {
        uint64_t word = 0;
        uint32_t len = 0;
        static constexpr unsigned kWhereShift = 56;
        static constexpr uint64_t kWhereBits = uint64_t(3) << kWhereShift;
        uint64_t at() const { return word & ~kWhereBits; }
        Where where() const { return Where((word & kWhereBits) >> kWhereShift); }
        void set(uint64_t at, uint32_t n, Where w)
        {
            word = (at & ~kWhereBits) | uint64_t(w) << kWhereShift;
            len = n;
        }
        void set(Where w) { set(at(), len, w); }
    };
    static_assert(sizeof(Entry) == 12);
    Entry *slot(uint64_t tag);  // a pending tag's entry, counted as waiting; null when not outstanding
    void on_file(Entry &e, uint64_t at, uint32_t len);
    void taken(Entry &e);

    ReorderLimits limits_;
    std::deque<Entry> index_;  // tags base_ onwards
    uint64_t base_ = 0;
    size_t waiting_ = 0;
    std::vector<char> memory_;
    // The file is a few files (shards), so that workers writing at once do
    // not all wait for one file's lock: a worker writes to the shard its
    // process id picks; a position says which shard in its top bits.
    static constexpr unsigned kShards = 8;
    static constexpr unsigned kShardShift = 60;
    int fds_[kShards] = {-1, -1, -1, -1, -1, -1, -1, -1};
    unsigned shards_ = 0;
    int fd_of(uint64_t at) const { return fds_[(at >> kShardShift) % kShards]; }
    Shared *shared_ = nullptr;  // null: no file (it could not be made), everything in memory
    std::string read_;          // the last result read back
    ReorderStats stats_;
};

}  // namespace dmiscan
