// Results kept by tag: in memory up to a budget, then in an anonymous
// temporary file that the workers write to themselves.
#include "fleet/reorder.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "fleet/dir_names.h"
#include "fleet/wire.h"

namespace dmiscan {

struct ReorderStore::Shared {
    std::atomic<uint64_t> end[kShards] = {};  // each shard's bytes handed out so far
    std::atomic<uint32_t> spill{0};  // the memory here is full: results go to the file
    std::atomic<uint32_t> failed{0}; // a write failed: nothing more goes to the file
    std::atomic<uint32_t> released[kShards] = {};  // a worker at its end has taken on emptying the shard
};

namespace {

constexpr uint64_t kOffsetMask = (uint64_t(1) << 60) - 1;  // a position's offset in its shard
constexpr uint64_t kShardBytes = uint64_t(1) << 56;          // past this, an index entry could not hold it

bool write_at(int fd, const char *p, size_t n, uint64_t at)
{
    return wire::write_whole(p, n, [fd, &at](const char *q, size_t k) {
        const ssize_t w = pwrite(fd, q, k, off_t(at));
        at += w > 0 ? uint64_t(w) : 0;
        return w;
    });
}

}  // namespace

ReorderStore::ReorderStore(const ReorderLimits &limits) : limits_(limits)
{
    // Made before any worker is forked, so that they share it.
    while (shards_ < kShards && (fds_[shards_] = open_anonymous_file("results")) >= 0)
        shards_++;
    if (!shards_)
        return;
    void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return;
    shared_ = new (p) Shared;
    shared_->spill.store(limits_.memory == 0);
}

ReorderStore::~ReorderStore()
{
    if (shared_)
        munmap(shared_, sizeof(Shared));
    for (const int fd : fds_)
        if (fd >= 0)
            close(fd);
}

ReorderStore::Entry *ReorderStore::slot(uint64_t tag)
{
    if (tag < base_)
        return nullptr;  // not a tag outstanding
    while (index_.size() <= tag - base_)
        index_.emplace_back();
    Entry &e = index_[size_t(tag - base_)];
    if (e.where() != Where::Pending)
        return nullptr;
    stats_.results++;
    stats_.peak_waiting = std::max(stats_.peak_waiting, ++waiting_);
    return &e;
}

bool ReorderStore::spilling() const
{
    return shared_ && shared_->spill.load(std::memory_order_relaxed) && !shared_->failed.load(std::memory_order_relaxed);
}

bool ReorderStore::spill(std::string_view bytes, uint64_t &at) const
{
    if (!spilling())
        return false;
    const uint64_t shard = uint64_t(getpid()) % shards_;
    at = shared_->end[shard].fetch_add(bytes.size());
    const bool ok = at + bytes.size() < kShardBytes && write_at(fds_[shard], bytes.data(), bytes.size(), at);
    at |= shard << kShardShift;
    if (ok)
        return true;
    shared_->failed.store(1);
    return false;
}

bool ReorderStore::spill(const std::vector<std::string> &results, uint64_t &at) const
{
    if (!spilling())
        return false;
    size_t total = 0;
    for (const std::string &r : results)
        total += r.size();
    const uint64_t shard = uint64_t(getpid()) % shards_;
    at = shared_->end[shard].fetch_add(total);
    if (at + total >= kShardBytes) {
        shared_->failed.store(1);
        return false;
    }
    const int fd = fds_[shard];
    // Written straight from the results, IOV_MAX at a time.
    std::vector<iovec> v;
    for (const std::string &r : results)
        if (!r.empty())
            v.push_back({const_cast<char *>(r.data()), r.size()});
    uint64_t off = at;
    size_t i = 0;
    while (i < v.size()) {
        const int n = int(std::min<size_t>(v.size() - i, IOV_MAX));
        const ssize_t w = pwritev(fd, v.data() + i, n, off_t(off));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            shared_->failed.store(1);
            return false;
        }
        off += uint64_t(w);
        size_t done = size_t(w);
        while (i < v.size() && done >= v[i].iov_len)
            done -= v[i++].iov_len;
        if (done) {
            v[i].iov_base = static_cast<char *>(v[i].iov_base) + done;
            v[i].iov_len -= done;
        }
    }
    at |= shard << kShardShift;
    return true;
}

void ReorderStore::put(uint64_t tag, std::string_view result)
{
    Entry *e = slot(tag);
    if (!e)
        return;
    if (memory_.size() + result.size() > limits_.memory && shared_) {
        // The memory is full: from now on the workers write to the file.
        shared_->spill.store(1, std::memory_order_relaxed);
        uint64_t at;
        if (spill(result, at)) {
            on_file(*e, at, uint32_t(result.size()));
            return;
        }
    }
    if (memory_.size() + result.size() > limits_.memory)
        stats_.kept_in_memory = true;
    else if (memory_.capacity() < limits_.memory)
        memory_.reserve(limits_.memory);
    e->set(memory_.size(), uint32_t(result.size()), Where::Memory);
    memory_.insert(memory_.end(), result.begin(), result.end());
}

void ReorderStore::put_at(uint64_t tag, uint64_t at, uint32_t len)
{
    if (Entry *e = slot(tag))
        on_file(*e, at, len);
}

void ReorderStore::on_file(Entry &e, uint64_t at, uint32_t len)
{
    e.set(at, len, Where::File);
    stats_.on_file++;
    stats_.file_bytes = std::max(stats_.file_bytes, (at & kOffsetMask) + len);
}

std::string_view ReorderStore::take(uint64_t tag)
{
    if (tag < base_ || tag - base_ >= index_.size())
        return {};
    Entry &e = index_[size_t(tag - base_)];
    std::string_view r;
    switch (e.where()) {
    case Where::Memory:
        r = std::string_view(memory_.data() + e.at(), e.len);
        break;
    case Where::File:
        read_ = read_at(e.at(), e.len);
        r = read_;
        break;
    case Where::Pending:
    case Where::Taken:
        return {};
    }
    taken(e);
    return r;
}

bool ReorderStore::take_at(uint64_t tag, uint64_t &at, uint32_t &len)
{
    if (tag < base_ || tag - base_ >= index_.size())
        return false;
    Entry &e = index_[size_t(tag - base_)];
    if (e.where() != Where::File)
        return false;
    at = e.at();
    len = e.len;
    taken(e);
    return true;
}

void ReorderStore::taken(Entry &e)
{
    e.set(Where::Taken);
    waiting_--;
    while (!index_.empty() && index_.front().where() == Where::Taken) {
        index_.pop_front();
        base_++;
    }
}

std::string ReorderStore::read_at(uint64_t at, uint32_t len) const
{
    std::string r(len, '\0');
    for (size_t got = 0; got < len;) {
        const ssize_t n = pread(fd_of(at), r.data() + got, len - got, off_t((at & kOffsetMask) + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(std::string("cannot read back a result kept in a temporary file: ") +
                                     (n < 0 ? std::strerror(errno) : "the file ends early"));
        got += size_t(n);
    }
    return r;
}

void ReorderStore::restart()
{
    memory_.clear();
    if (memory_.capacity() > limits_.memory)
        std::vector<char>().swap(memory_);
    if (shared_) {
        // Written again from the start, not emptied: freeing tens of MiB of
        // pages here would stall every worker waiting on this process; the
        // pages go at the end, in the workers (release_shard).
        for (unsigned k = 0; k < shards_; k++)
            shared_->end[k].store(0);
        shared_->spill.store(limits_.memory == 0);
    }
}

void ReorderStore::release_shard() const
{
    if (!shards_)
        return;
    // One worker a shard: the others sharing it would only wait on its lock.
    const unsigned k = unsigned(uint64_t(getpid()) % shards_);
    if (shared_ && shared_->released[k].exchange(1))
        return;
    if (ftruncate(fds_[k], 0) != 0 && shared_)
        shared_->failed.store(1);
}

}  // namespace dmiscan
