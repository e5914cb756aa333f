// The simulated machine's state, shared by its rooms (not for its users):
// memory.cpp (physical memory and mapping windows), fault.cpp (faults and
// their diagnosis), isolate.cpp (boots in a forked child), init_data.cpp
// (the module's boot-time data), services.cpp (the C host services) and
// machine.cpp (a boot's start and end).
#pragma once

#include <setjmp.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim.h"

// The trampoline image of services.cpp: video_flags is a word inside it.
extern "C" char trampoline_start[], trampoline_end[];

namespace sim {

inline constexpr size_t kPage = 4096;

inline size_t page_round(size_t n) { return (n + kPage - 1) & ~(kPage - 1); }

// One __acpi_map_table mapping of the current boot.
struct Mapping {
    uint8_t *region = nullptr;  // reservation start
    size_t region_size = 0;
    uint64_t phys = 0;
    uint64_t size = 0;
    uint8_t *bytes = nullptr;   // what the module got
    size_t slot = 0;            // index into Machine::slots
};

// Pages that __acpi_map_table mappings and strict views are made in, kept
// from boot to boot so that a mapping costs no mmap, munmap or page faults. Each slot is a
// memfd seen twice: `view`, what the module reads, inaccessible except for
// the pages of the mapping it holds and followed by an inaccessible guard
// page; and `alias`, a writable view of the same pages the host fills.
// A slot made in a boot has no memfd until the next boot begins: its pages
// are the view's own, private, written through the view while they are
// open for writing and read-only before the module sees them (a process
// that boots once makes no memfd for its mappings).
// A slot serves at most one mapping or view per boot, so no mapping is ever
// reused while a boot runs; begin() makes the pages of the previous boot's
// mappings inaccessible again.
struct Slot {
    uint8_t *view = nullptr;   // cap bytes between two guard pages
    uint8_t *alias = nullptr;  // cap bytes, read-write; null while the pages are the view's own
    size_t cap = 0;            // a multiple of the page size
    size_t open = 0;           // readable bytes at the end of the view
    bool used = false;         // holds a mapping of the current boot
    size_t dirty = 0;          // every byte below this offset is zero (a fresh memfd's are)
};

// An entry point EFI start-up code hands the module: a strict view of
// [phys, phys + len), made as the boot begins (see Borrow).
struct ViewRequest {
    uint64_t phys = 0;
    size_t len = 0;
};

// A block _xmalloc handed out in the current boot.
struct Block {
    void *p;
    uint64_t size;
    bool live;       // not yet given back to xfree
    void *base;      // the allocation p lies in: rounded + align bytes
    size_t rounded;  // the block's bytes: size rounded up to the alignment
    size_t align;
    bool in_arena;   // base lies in Machine::arena (else it came from malloc)
};

// The heap's arena: the blocks of one boot one after the other, never
// reused within the boot (a freed block's bytes stay fenced off), emptied
// when the next boot begins. A block that does not fit comes from malloc.
inline constexpr size_t kArenaBytes = 64 << 10;

// The module's .init.data: its bytes at program start.
struct Section {
    uint8_t *addr = nullptr;
    size_t size = 0;
    std::vector<uint8_t> pristine;
};

struct Machine {
    // The current machine: `own`, the copy begin() made, or for the length of
    // run_boot the caller's own configuration, which outlives that boot
    // (borrowed, so a fleet's boot copies no dump bytes).
    Config own;
    const Config *cfg = &own;
    Trace trace;

    // memory.cpp
    uint8_t *direct = nullptr;  // linear window: virt = direct + phys
    // The F segment: a memfd read-only at direct + kFsegBase, written
    // through this alias; [dirty_lo, dirty_hi) is what the last fill put
    // there other than the 0xFF of unbacked memory.
    uint8_t *fseg_alias = nullptr;
    bool fseg_private = false;  // its first fill: a private map of the executable's 0xFF pages, no alias yet
    size_t dirty_lo = 0, dirty_hi = kFsegSize;
    uint64_t open_tp = kAbsent;  // where the trampoline copy's pages are open
    std::vector<Mapping> maps;   // every mapping of this boot, the last one live
    std::vector<Slot> slots;
    std::vector<std::pair<uint8_t *, size_t>> views;  // strict_view buffers: slots used for them
    // The views made as this boot began, for entry_point_view to hand out.
    std::vector<std::pair<ViewRequest, const void *>> ready_views;
    int map_requests = 0;

    // services.cpp
    // This boot's blocks in the order they were made; the last one made at an
    // address says whether it is live there (a few per boot, so a scan).
    std::vector<Block> blocks;
    uint8_t *arena = nullptr;  // kArenaBytes, made at the first _xmalloc
    size_t arena_used = 0;     // bytes handed out (and fenced) in this boot
    int alloc_calls = 0;
    std::vector<uint8_t> lpc;
    std::map<uint16_t, uint32_t> ports;

    // fault.cpp
    sigjmp_buf *guard = nullptr;

    // init_data.cpp
    Section init_data;
    bool init_data_found = false;
};

// The one machine, made at its first use and never destroyed (it outlives
// static destructors). Inline: the host's every service asks for it.
extern Machine *g_machine;
Machine &make_machine();
inline Machine &m() { return __builtin_expect(g_machine != nullptr, 1) ? *g_machine : make_machine(); }

// machine.cpp
// begin() on `cfg` itself, not a copy, until the Borrow ends; then the
// machine is an empty one (run_boot). With `views`, the strict views of
// the entry points EFI start-up code will hand over are made as part of
// the beginning, before anything runs on the machine: a slot that held
// one of the same pages in the previous boot keeps its protection, its
// bytes rewritten, instead of being closed and opened again at once.
struct Borrow {
    explicit Borrow(const Config &cfg, const std::vector<ViewRequest> &views = {});
    ~Borrow();
    Borrow(const Borrow &) = delete;
    Borrow &operator=(const Borrow &) = delete;
};
void push(Event e);

// memory.cpp
void read_phys(uint64_t phys, uint8_t *out, uint64_t len);
// Installs the current machine's memory: the direct window, the F segment
// and the trampoline copy. Called by begin().
void install_memory();
// Makes the previous boot's mappings inaccessible and drops its views; keeps
// a bounded set of slots for later boots. A slot whose open pages fit one
// of `keep` (the lengths of views made next, before anything runs) stays
// open for it; begin_views makes them and closes any such slot left over.
void end_mappings(const std::vector<ViewRequest> &keep = {});
void begin_views(const std::vector<ViewRequest> &views);
// A view of [phys, phys + len) for EFI start-up code to hand over: the one
// made as the boot began, or a new strict_view.
const void *entry_point_view(uint64_t phys, size_t len);
// run_here, with the EFI views made as the boot begins (Borrow).
Trace run_here(const Config &cfg, const std::vector<ViewRequest> &views, const std::function<void()> &fn);
// Likewise, the trace left in trace() (its arrays' room kept for the next
// boot) rather than moved out.
void run_here_in_place(const Config &cfg, const std::vector<ViewRequest> &views, const std::function<void()> &fn);
// Drops every slot (release()).
void drop_slots();
// The host's __acpi_map_table: a window onto [phys, phys + size), or null
// when the request is refused.
void *map_window(uint64_t phys, uint64_t size);
// After fork the child owns copies of the memfd pages.
void own_pages_after_fork();
bool in_range(const void *p, const void *lo, size_t n);
[[noreturn]] void os_failure(const char *what);

// fault.cpp
void install_handler();
std::string describe_address(const void *addr);
// Takes a plain string: a std::string argument would be a temporary in the
// caller's frame, which the jump skips and so leaks.
[[noreturn]] void fault(const char *what);

// init_data.cpp
// Saves the module's .init.data at the first call, restores it at later ones.
void restore_init_data();
// A read-only descriptor of our own executable, opened at the first call and
// kept (both the section reader and the F segment's first pages use it), or
// -1 where it cannot be opened.
int self_exe_fd();

// services.cpp
// Installs the host data of cfg (flags, EFI record, trampoline) and the
// devices; drops the heap blocks of the previous boot.
void install_services(const Config &cfg);
void release_heap();
// Frees the heap's arena (release()).
void drop_arena();
// Fills the after-boot state of the trace.
void read_services(Trace &t);

// isolate.cpp
std::string serialize(const Trace &t);
bool deserialize(const std::string &s, Trace &t);

}  // namespace sim
