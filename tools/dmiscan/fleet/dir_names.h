// A directory's names in byte order, in bounded memory: an external merge
// sort whose runs go to an anonymous temporary file.
//
// The names (each with its type byte) are read into memory up to a budget.
// A directory that fits is sorted there and costs no temporary file. When
// the budget fills, that run is sorted and written to an unnamed temporary
// file (O_TMPFILE in $TMPDIR, else /tmp; where the file system cannot,
// mkstemp and an immediate unlink; mode 0600), the budget is reused, and at
// the end the sorted runs are merged through small read buffers and a heap
// (in passes of at most fan_in runs). Memory is the budget while reading,
// fan_in read buffers while merging, whatever the directory's size.
//
// When the temporary file cannot be made or written (no space, a read-only
// or missing $TMPDIR, a file-size limit), the names not yet on file stay in
// memory and are merged as one more run: the order and the names are the
// same, only the memory is the directory's names, as without this sorter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dmiscan {

struct DirNameLimits {
    size_t run_bytes = size_t(4) << 20;    // names held (4 bytes of index each included) before a run goes to file
    size_t read_buffer = size_t(32) << 10;  // per run while merging; at least kMinReadBuffer
    size_t fan_in = 64;                     // runs merged at once (at least 2); more take extra passes
};
inline constexpr size_t kMinReadBuffer = 1024;  // above twice the longest record (255 + NUL + type + tag)

// What one listing cost, for tests and benchmarks.
struct DirNameStats {
    size_t names = 0;
    size_t runs_on_file = 0;    // runs written to the temporary file (merge passes' runs included)
    size_t intermediate_merges = 0;  // merges of fan_in runs into one, before the last merge
    bool kept_in_memory = false;  // the temporary file failed: the rest stayed in memory
};

// The names of `dir` in byte order (strcmp on unsigned bytes), dot-files
// left out, one per call of next(), which gives false at the end; type is
// the listing's DT_* value. The directory is read and closed in the
// constructor, so other directories can be listed while this one is being
// handed out (a walk keeps one listing per directory on its path, on a
// stack of its own). A name stays valid until the next call. InputError
// naming the directory and the cause when it cannot be read (or its sorted
// names cannot be read back).
//
// on_read, when set, sees each name as the directory gives it, while it is
// being read (so work can start before the sorted order is known), and
// returns a tag that next() hands back with the name (kNoTag without it).
inline constexpr uint32_t kNoTag = UINT32_MAX;
class DirListing {
public:
    using OnRead = std::function<uint32_t(std::string_view name, unsigned char type)>;
    explicit DirListing(const std::string &dir, const DirNameLimits &limits = {}, const OnRead &on_read = {});
    ~DirListing();
    DirListing(DirListing &&) noexcept;
    DirListing &operator=(DirListing &&) noexcept;
    bool next(std::string_view &name, unsigned char &type);
    bool next(std::string_view &name, unsigned char &type, uint32_t &tag);
    const DirNameStats &stats() const;

    // The same listing made in a process of its own (forked here), so that
    // this one stays free while the directory is read and sorted: the
    // regular files' names come as they are read through raw_fd (those the
    // pipe has no room for are left out there, never from the sorted
    // names), and the sorted names, once all are read, through next(),
    // each with its place in the order read as its tag. When no process
    // can be started, the listing is made here (apart() false).
    static DirListing apart_from_here(const std::string &dir, const DirNameLimits &limits = {});
    bool apart() const;
    int raw_fd() const;     // readable while names as read wait; -1 once they have all come
    int sorted_fd() const;  // readable once the sorted names come (or the listing failed)
    // Calls fn with each regular file's name as read, and its place, among those waiting now.
    void read_raw(const std::function<void(uint32_t place, std::string_view name)> &fn);

private:
    DirListing() = default;
    struct State;
    struct Apart;
    std::unique_ptr<State> s_;
};

// Calls fn(name, type) with each name of `dir` in byte order (strcmp on
// unsigned bytes), dot-files left out; type is the listing's DT_* value.
// The directory is read once and closed before the first call, so fn may
// list other directories. InputError naming the directory and the cause
// when it cannot be read (or its sorted names cannot be read back).
// An unnamed temporary file (O_TMPFILE in $TMPDIR, else /tmp; where the file
// system cannot, a name with `what` in it, unlinked at once; mode 0600),
// open for reading and writing; -1 when it cannot be made.
int open_anonymous_file(const char *what);

DirNameStats for_each_name(const std::string &dir,
                           const std::function<void(std::string_view name, unsigned char type)> &fn,
                           const DirNameLimits &limits = {});

}  // namespace dmiscan
