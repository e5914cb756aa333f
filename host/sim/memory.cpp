// Physical memory and the windows onto it: the direct map with the F
// segment and the trampoline copy, the __acpi_map_table mappings (memfd
// slots, each between two guard pages) and the strict views of EFI entry points.
#include <setjmp.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "internal.h"

namespace sim {

namespace {

void *reserve(size_t size)
{
    void *p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        os_failure("mmap of address space");
    return p;
}

// Maps `size` bytes of a fresh memfd at `view` (fixed, with protection
// `prot`) and read-write at a new address, which it returns; `from`, when
// set, is copied in first.
uint8_t *shared_pages(uint8_t *view, size_t size, int prot, const uint8_t *from)
{
    const int fd = memfd_create("sim-pages", MFD_CLOEXEC);
    if (fd < 0)
        os_failure("memfd_create");
    // The descriptor is closed before a failure is reported, which may jump.
    const auto fail = [fd](const char *what) {
        const int err = errno;
        close(fd);
        errno = err;
        os_failure(what);
    };
    if (ftruncate(fd, off_t(size)) != 0)
        fail("ftruncate of a memfd");
    void *alias = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (alias == MAP_FAILED)
        fail("mmap of a memfd's writable alias");
    if (from)
        std::memcpy(alias, from, size);
    if (mmap(view, size, prot, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        munmap(alias, size);
        fail("mmap of a memfd's view");
    }
    close(fd);
    return static_cast<uint8_t *>(alias);
}

// Slots kept for later boots: a boot that mapped something huge does not
// leave it resident for the rest of the run.
constexpr size_t kKeptSlotBytes = 1 << 20;
constexpr size_t kKeptSlots = 16;

// A slot of exactly `need` bytes (a page multiple), free in this boot. A
// mapping then opens and closes its slot's whole memfd range: mprotect of
// part of one splits and re-merges the kernel's area each time, which costs
// three times as much. A larger free slot serves only when no further one
// can be kept. A free slot still open over exactly `open` bytes (kept by
// end_mappings for a view made as the boot begins) serves first.
size_t take_slot(size_t need, size_t open)
{
    Machine &mc = m();
    for (size_t i = 0; i < mc.slots.size(); i++) {
        const Slot &sl = mc.slots[i];
        if (!sl.used && sl.open && sl.cap == need && sl.open == open)
            return i;
    }
    size_t best = mc.slots.size();
    for (size_t i = 0; i < mc.slots.size(); i++) {
        const Slot &sl = mc.slots[i];
        if (!sl.used && sl.cap >= need && (best == mc.slots.size() || sl.cap < mc.slots[best].cap))
            best = i;
    }
    if (best < mc.slots.size() && (mc.slots[best].cap == need || mc.slots.size() >= kKeptSlots))
        return best;
    Slot sl;
    sl.cap = need;
    sl.dirty = need;
    sl.view = static_cast<uint8_t *>(reserve(sl.cap + 2 * kPage)) + kPage;
    mc.slots.push_back(sl);  // its pages the view's own until the next boot (share_slots)
    return mc.slots.size() - 1;
}

// The slots the last boot made get their memfd and alias, empty and closed
// (a mapping that takes one rewrites its bytes). Where none can be had the
// boot about to begin fails before anything runs, as at the slot's making.
void share_slots()
{
    for (Slot &sl : m().slots)
        if (!sl.alias) {
            sl.dirty = 0;  // until the memfd's zero pages replace the last boot's
            sl.alias = shared_pages(sl.view, sl.cap, PROT_NONE, nullptr);
            sl.open = 0;
            sl.dirty = sl.cap;
        }
}

// A slot free in this boot holding `size` bytes, which `fill` writes, that
// end right at its guard page, read-only; the rest of their first page reads
// as zeros, as a fresh page would. Returns the slot's index.
template <class Fill>
size_t open_slot(size_t size, const Fill &fill)
{
    Machine &mc = m();
    const size_t open = page_round(size);
    const size_t k = take_slot(std::max(open, kPage), open);
    Slot &sl = mc.slots[k];
    sl.used = true;
    const size_t start = sl.cap - size, page = sl.cap - open;
    // A slot made in this boot is written through its view, opened for writing.
    uint8_t *const to = sl.alias ? sl.alias : sl.view;
    if (!sl.alias && open && mprotect(sl.view + page, open, PROT_READ | PROT_WRITE) != 0)
        os_failure("mprotect of a mapping");
    // Only bytes from `dirty` up can hold an earlier mapping's bytes.
    const size_t zero_from = std::max(page, sl.dirty);
    if (zero_from < start)
        std::memset(to + zero_from, 0, start - zero_from);
    if (sl.dirty >= page)
        sl.dirty = start;
    fill(to + start);
    if (!sl.alias) {
        if (open && mprotect(sl.view + page, open, PROT_READ) != 0)
            os_failure("mprotect of a mapping");
        sl.open = open;
        return k;
    }
    if (sl.open != open) {
        if (sl.open)
            mprotect(sl.view + sl.cap - sl.open, sl.open, PROT_NONE);
        sl.open = 0;
        if (open && mprotect(sl.view + page, open, PROT_READ) != 0)
            os_failure("mprotect of a mapping");
        sl.open = open;
    }
    return k;
}

void drop_slot(Slot &sl)
{
    munmap(sl.view - kPage, sl.cap + 2 * kPage);
    if (sl.alias)
        munmap(sl.alias, sl.cap);
}

void trim_slots()
{
    Machine &mc = m();
    size_t kept = 0, n = 0;
    for (Slot &sl : mc.slots) {
        if (n < kKeptSlots && sl.cap <= kKeptSlotBytes - kept) {
            kept += sl.cap;
            mc.slots[n++] = sl;
        } else {
            drop_slot(sl);
        }
    }
    mc.slots.resize(n);
}

// Rewrites the F segment for the current machine through `f` (its alias, or
// the view itself while it is writable): the bytes the last fill put there
// go back to 0xFF, then the chunks that reach into it are copied.
void fill_fseg(uint8_t *f)
{
    Machine &mc = m();
    if (mc.dirty_hi > mc.dirty_lo)
        std::memset(f + mc.dirty_lo, 0xFF, mc.dirty_hi - mc.dirty_lo);
    size_t lo = kFsegSize, hi = 0;
    for (const Chunk &c : mc.cfg->memory) {
        const uint64_t chunk_end = c.phys + c.bytes.size();
        const uint64_t a = std::max(kFsegBase, c.phys);
        const uint64_t b = std::min(kFsegBase + kFsegSize, chunk_end);
        if (c.bytes.empty() || a >= b || chunk_end < c.phys)
            continue;
        std::memcpy(f + (a - kFsegBase), c.bytes.data() + (a - c.phys), b - a);
        lo = std::min<size_t>(lo, a - kFsegBase);
        hi = std::max<size_t>(hi, b - kFsegBase);
    }
    mc.dirty_lo = lo;
    mc.dirty_hi = hi;
}

// 64 KiB of unbacked memory in our own executable's read-only data, whole
// pages of it: the F segment's first fill maps them.
alignas(kPage) constexpr std::array<uint8_t, kFsegSize> kUnbackedPages = [] {
    std::array<uint8_t, kFsegSize> a{};
    a.fill(0xFF);
    return a;
}();

int find_exe_offset(struct dl_phdr_info *info, size_t, void *out)
{
    // The first object is the executable itself.
    const auto at = reinterpret_cast<uintptr_t>(kUnbackedPages.data());
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && at >= lo && at + kFsegSize <= lo + ph.p_filesz)
            *static_cast<off_t *>(out) = off_t(ph.p_offset + (at - lo));
    }
    return 1;
}

// The F segment's first fill, in a process that may boot only once: its
// 0xFF are the executable's pages of kUnbackedPages, mapped privately at the
// view from the page cache, and only a page a chunk reaches is copied. The
// module's scan reads a page or two of the segment; made in a memfd, all
// sixteen pages cost ~4 us each here, more than the rest of the host's
// start. A later boot gives the segment its alias (install_memory). False,
// the reservation as it was, where the executable cannot be mapped so.
bool map_fseg_from_exe()
{
    Machine &mc = m();
    uint8_t *view = mc.direct + kFsegBase;
    off_t off = -1;
    dl_iterate_phdr(find_exe_offset, &off);
    const int fd = self_exe_fd();
    if (off < 0 || off % off_t(kPage) || fd < 0)
        return false;
    if (mmap(view, kFsegSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, off) == MAP_FAILED ||
        std::memcmp(view, kUnbackedPages.data(), kFsegSize) != 0) {
        if (mmap(view, kFsegSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) ==
            MAP_FAILED)
            os_failure("mmap of address space");
        return false;
    }
    mc.dirty_lo = mc.dirty_hi = 0;
    fill_fseg(view);
    if (mprotect(view, kFsegSize, PROT_READ) != 0)
        os_failure("mprotect of the F segment");
    mc.fseg_private = true;
    return true;
}

}  // namespace

// A request the host refuses: by the machine's fault injection, by the
// size a fixmap would take, or because its end wraps past 2^64 (as a real
// host's mapping would fail).
bool map_refused(const Config &cfg, int nth, uint64_t phys, uint64_t size)
{
    return cfg.refuse_map_at.count(phys) || nth == cfg.refuse_map_nth || size > cfg.max_map_size ||
           (size && phys > ~0ULL - (size - 1));
}

// Inside a guarded boot the module's frames lie between here and the
// guard, and they cannot be unwound: the jump, as for a fault, with nothing
// in this frame that a destructor would have to free.
[[noreturn]] void os_failure(const char *what)
{
    const int err = errno;
    Machine &mc = m();
    if (mc.guard) {
        mc.trace.host_failure = what;
        mc.trace.host_failure += ": ";
        mc.trace.host_failure += std::strerror(err);
        siglongjmp(*mc.guard, 1);
    }
    throw HostFailure(std::string(what) + ": " + std::strerror(err));
}

bool in_range(const void *p, const void *lo, size_t n)
{
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(lo);
    return a >= b && a - b < n;
}

// Unbacked bytes are 0xFF.
void read_phys(uint64_t phys, uint8_t *out, uint64_t len) { read_memory(*m().cfg, phys, out, len); }

namespace {

// Where chunk c meets [phys, phys + len), as offsets from phys; false where it does not.
bool clip(const Chunk &c, uint64_t phys, uint64_t len, uint64_t &from, uint64_t &to)
{
    const uint64_t lo = std::max(phys, c.phys);
    const uint64_t chunk_end = c.phys + c.bytes.size();
    const uint64_t hi = std::min(phys + len, chunk_end);
    if (c.bytes.empty() || lo >= hi || chunk_end < c.phys)
        return false;
    from = lo - phys;
    to = hi - phys;
    return true;
}

}  // namespace

void read_memory(const Config &cfg, uint64_t phys, uint8_t *out, uint64_t len)
{
    if (len == 0)
        return;  // out may be null
    // 0xFF where no chunk reaches (with many chunks, first everywhere), then
    // the chunks in order, later ones winning: each byte written once or twice.
    std::pair<uint64_t, uint64_t> spans[8];
    size_t n = 0;
    bool many = false;
    for (const Chunk &c : cfg.memory) {
        uint64_t a, b;
        if (!clip(c, phys, len, a, b))
            continue;
        if (n == std::size(spans)) {
            many = true;
            break;
        }
        spans[n++] = {a, b};
    }
    if (many) {
        std::memset(out, 0xFF, len);
    } else {
        for (size_t i = 1; i < n; i++)  // by start; a handful at most
            for (size_t j = i; j > 0 && spans[j] < spans[j - 1]; j--)
                std::swap(spans[j], spans[j - 1]);
        uint64_t at = 0;  // [0, at) is written or to be written by a chunk
        for (size_t i = 0; i < n; i++) {
            if (spans[i].first > at)
                std::memset(out + at, 0xFF, spans[i].first - at);
            at = std::max(at, spans[i].second);
        }
        if (at < len)
            std::memset(out + at, 0xFF, len - at);
    }
    for (const Chunk &c : cfg.memory) {
        uint64_t a, b;
        if (clip(c, phys, len, a, b))
            std::memcpy(out + a, c.bytes.data() + (phys + a - c.phys), b - a);
    }
}

void end_mappings(const std::vector<ViewRequest> &keep)
{
    Machine &mc = m();
    share_slots();
    // The open pages each view made next needs, claimed by one slot each.
    std::vector<size_t> wanted;
    for (const ViewRequest &v : keep)
        wanted.push_back(page_round(v.len));
    // The previous boot's mappings become inaccessible; their pages stay.
    for (Slot &sl : mc.slots) {
        sl.used = false;
        if (!sl.open)
            continue;
        const auto w = std::find(wanted.begin(), wanted.end(), sl.open);
        if (w != wanted.end() && sl.cap == std::max(sl.open, kPage)) {
            *w = 0;  // claimed; its bytes are rewritten before anything runs
            continue;
        }
        mprotect(sl.view + sl.cap - sl.open, sl.open, PROT_NONE);
        sl.open = 0;
    }
    mc.maps.clear();
    mc.views.clear();  // their pages are slots
    mc.ready_views.clear();
    trim_slots();
}

void begin_views(const std::vector<ViewRequest> &views)
{
    Machine &mc = m();
    for (const ViewRequest &v : views)
        mc.ready_views.emplace_back(v, strict_view(v.phys, v.len));
    // A slot end_mappings kept open that no view took shows nothing.
    for (Slot &sl : mc.slots)
        if (!sl.used && sl.open) {
            mprotect(sl.view + sl.cap - sl.open, sl.open, PROT_NONE);
            sl.open = 0;
        }
}

const void *entry_point_view(uint64_t phys, size_t len)
{
    Machine &mc = m();
    for (auto it = mc.ready_views.begin(); it != mc.ready_views.end(); ++it)
        if (it->first.phys == phys && it->first.len == len) {
            const void *p = it->second;
            mc.ready_views.erase(it);
            return p;
        }
    return strict_view(phys, len);
}

void drop_slots()
{
    Machine &mc = m();
    for (Slot &sl : mc.slots)
        drop_slot(sl);
    mc.slots.clear();
}

void install_memory()
{
    Machine &mc = m();
    // Reserved inaccessible; only the F segment and the trampoline copy are
    // ever opened, and both are rewritten whole below, so no byte of an
    // earlier boot stays readable. (Closing and dropping the whole window
    // at each boot cost more than the rest of a boot.)
    if (!mc.direct) {
        mc.direct = static_cast<uint8_t *>(reserve(kDirectMapSize));
        mc.open_tp = kAbsent;
    }

    uint8_t *const fseg = mc.direct + kFsegBase;
    if (mc.fseg_private) {  // a second boot: the first one's bytes, in a memfd with its alias
        mc.fseg_alias = shared_pages(fseg, kFsegSize, PROT_READ, fseg);
        mc.fseg_private = false;
    }
    if (mc.fseg_alias) {
        fill_fseg(mc.fseg_alias);
    } else if (!map_fseg_from_exe()) {
        mc.fseg_alias = shared_pages(fseg, kFsegSize, PROT_READ, nullptr);
        mc.dirty_lo = 0;
        mc.dirty_hi = kFsegSize;
        fill_fseg(mc.fseg_alias);
    }

    const uint64_t tp = mc.cfg->trampoline_phys;
    const size_t tsize = size_t(trampoline_end - trampoline_start);
    if (tp % kPage || tp + tsize > kDirectMapSize || (tp < kFsegBase + kFsegSize && tp + tsize > kFsegBase - kPage)) {
        std::fprintf(stderr, "sim: trampoline_phys 0x%llx must be page-aligned, low and clear of the F segment\n",
                     (unsigned long long)tp);
        std::abort();
    }
    if (mc.open_tp != kAbsent && mc.open_tp != tp)
        mprotect(mc.direct + mc.open_tp, tsize, PROT_NONE);
    if (mc.open_tp != tp)
        mprotect(mc.direct + tp, tsize, PROT_READ | PROT_WRITE);
    mc.open_tp = tp;
    std::memcpy(mc.direct + tp, trampoline_start, tsize);
}

namespace {

void own_pages()
{
    Machine &mc = m();
    if (mc.fseg_alias) {
        uint8_t *old = mc.fseg_alias;
        mc.fseg_alias = shared_pages(mc.direct + kFsegBase, kFsegSize, PROT_READ, old);
        munmap(old, kFsegSize);
    }
    for (Slot &sl : mc.slots) {
        if (!sl.alias)
            continue;  // private pages: the child's are its own already
        uint8_t *old = sl.alias;
        sl.alias = shared_pages(sl.view, sl.cap, PROT_NONE, old);
        munmap(old, sl.cap);
        if (sl.open)
            mprotect(sl.view + sl.cap - sl.open, sl.open, PROT_READ);
    }
}

}  // namespace

// After a fork the memfd pages would be shared with the parent, so that a
// child's boot rewrote the parent's machine: the child gets copies.
void own_pages_after_fork()
{
    try {
        own_pages();
    } catch (const HostFailure &) {
        // No copy could be had: none of the parent's pages stay writable
        // here. The next boot makes them afresh, or fails for its machine.
        Machine &mc = m();
        if (mc.fseg_alias)
            munmap(mc.fseg_alias, kFsegSize);
        mc.fseg_alias = nullptr;
        drop_slots();
    }
}

void *map_window(uint64_t phys, uint64_t size)
{
    Machine &mc = m();
    const int nth = ++mc.map_requests;
    const bool refuse = map_refused(*m().cfg, nth, phys, size);
    push({Event::Map, phys, size, refuse, {}});

    // The bytes of the live mapping asked for again (the EFI path maps its
    // entry point twice): it serves at the same address, no protection
    // changed; a read through the earlier pointer is a read of the live one.
    if (!refuse && !mc.maps.empty()) {
        const Mapping live = mc.maps.back();
        if (mc.slots[live.slot].open && live.phys == phys && live.size == size) {
            mc.maps.push_back(live);
            return live.bytes;
        }
    }
    // The previous mapping is no longer valid, whatever happens to this request.
    if (!mc.maps.empty()) {
        Slot &last = mc.slots[mc.maps.back().slot];
        if (last.open)
            mprotect(last.view + last.cap - last.open, last.open, PROT_NONE);
        last.open = 0;
    }
    if (refuse)
        return nullptr;

    const size_t k = open_slot(size, [&](uint8_t *out) { read_phys(phys, out, size); });
    Slot &sl = mc.slots[k];

    Mapping mp;
    mp.region = sl.view - kPage;
    mp.region_size = sl.cap + 2 * kPage;
    mp.phys = phys;
    mp.size = size;
    mp.bytes = sl.view + sl.cap - size;
    mp.slot = k;
    mc.maps.push_back(mp);
    return mp.bytes;
}

const void *strict_bytes(const void *bytes, size_t len)
{
    // In a slot of its own for the rest of the boot, as a mapping's are.
    const size_t k = open_slot(len, [&](uint8_t *out) {
        if (len)
            std::memcpy(out, bytes, len);
    });
    Slot &sl = m().slots[k];
    m().views.emplace_back(sl.view, sl.cap + kPage);
    return sl.view + sl.cap - len;
}

const void *strict_view(uint64_t phys, size_t len)
{
    std::vector<uint8_t> tmp(len);
    read_phys(phys, tmp.data(), len);
    return strict_bytes(tmp.data(), len);
}

}  // namespace sim
