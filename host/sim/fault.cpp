// Faults of the simulated machine: what a stray access touched, and the
// SIGSEGV handler that either ends the process with that message or, inside
// guarded(), jumps back to the caller.
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace sim {

namespace {

void on_segv(int sig, siginfo_t *si, void *)
{
    // Nothing with a destructor may live in this frame across the jump:
    // the jump would leak it (and leak checkers then fail the run).
    if (m().guard) {
        m().trace.fault = describe_address(si->si_addr);
        siglongjmp(*m().guard, 1);
    }
    const std::string what = describe_address(si->si_addr);
    std::fprintf(stderr, "sim: fault: %s\n", what.c_str());
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

std::string describe_address(const void *addr)
{
    Machine &mc = m();
    char buf[200];
    if (mc.direct && in_range(addr, mc.direct, kDirectMapSize)) {
        const uint64_t phys = uint64_t(static_cast<const uint8_t *>(addr) - mc.direct);
        const char *what = (phys >= kFsegBase - kPage && phys < kFsegBase) ? "the guard page below the F segment"
                           : (phys >= kFsegBase + kFsegSize && phys < kFsegBase + kFsegSize + kPage)
                               ? "the guard page above the F segment"
                               : "direct-map memory the host does not back";
        std::snprintf(buf, sizeof buf, "read of phys 0x%llx through the direct map: %s",
                      (unsigned long long)phys, what);
        return buf;
    }
    // The latest first: a mapping asked for again shares its region with the earlier one.
    for (size_t i = mc.maps.size(); i-- > 0;) {
        const Mapping &mp = mc.maps[i];
        if (!in_range(addr, mp.region, mp.region_size))
            continue;
        const int64_t off = static_cast<const uint8_t *>(addr) - mp.bytes;
        const bool stale = i + 1 != mc.maps.size();
        std::snprintf(buf, sizeof buf, "read at offset %lld of mapping #%zu (phys 0x%llx, %llu bytes)%s",
                      (long long)off, i + 1, (unsigned long long)mp.phys, (unsigned long long)mp.size,
                      stale     ? ": the mapping was replaced by a later __acpi_map_table call"
                      : off < 0 ? ": before the start of the mapped bytes"
                                : ": past the end of the mapped bytes");
        return buf;
    }
    for (auto &[p, n] : mc.views)
        if (in_range(addr, p, n)) {
            std::snprintf(buf, sizeof buf, "read past the end of an entry point handed over by EFI start-up code");
            return buf;
        }
    std::snprintf(buf, sizeof buf, "access to %p, outside the simulated machine", addr);
    return buf;
}

// SA_NODEFER and an empty sa_mask: the handler changes no signal mask, so
// guarded() need not save one (sigsetjmp(here, 0)).
void install_handler()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    struct sigaction sa = {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    pthread_atfork(nullptr, nullptr, own_pages_after_fork);
}

[[noreturn]] void fault(const char *what)
{
    if (m().guard) {
        m().trace.fault = what;
        siglongjmp(*m().guard, 1);
    }
    std::fprintf(stderr, "sim: fault: %s\n", what);
    std::abort();
}

bool guarded(const std::function<void()> &fn)
{
    Machine &mc = m();
    sigjmp_buf here;
    sigjmp_buf *outer = mc.guard;
    mc.guard = &here;
    // No signal mask to save: the handler runs with SA_NODEFER and an empty
    // sa_mask, so a fault leaves the mask as it was here, and the jump out
    // of the handler need not restore it (saving it costs a system call per
    // guarded call).
    if (sigsetjmp(here, 0) == 0) {
        fn();
        mc.guard = outer;
        return true;
    }
    mc.guard = outer;
    return false;
}

}  // namespace sim
