// A boot's start and end on the simulated machine: installing the machine,
// the trace, and what is left after the boot.
#include "internal.h"

namespace sim {

Machine *g_machine = nullptr;

Machine &make_machine()
{
    static Machine *machine = new Machine;  // outlives static destructors
    g_machine = machine;
    return *machine;
}

void push(Event e) { m().trace.events.push_back(std::move(e)); }

void Config::set_lpc(uint16_t vendor, uint16_t device, uint16_t reg40)
{
    std::vector<uint8_t> cs(256, 0);
    auto put16 = [&](unsigned reg, uint16_t v) {
        cs[reg] = uint8_t(v);
        cs[reg + 1] = uint8_t(v >> 8);
    };
    put16(0x00, vendor);
    put16(0x02, device);
    put16(0x40, reg40);
    lpc_config = cs;
}

std::vector<Event> Trace::maps() const
{
    std::vector<Event> r;
    for (auto &e : events)
        if (e.kind == Event::Map)
            r.push_back(e);
    return r;
}

namespace {

// begin() once the machine's configuration is in place (mc.cfg), with the
// EFI views to make before anything runs (Borrow).
void start(const std::vector<ViewRequest> &views = {})
{
    Machine &mc = m();
    const Config &cfg = *mc.cfg;
    install_handler();
    restore_init_data();
    end_mappings(views);
    // A fresh trace in the arrays of the last one that was left here (run_boot
    // into a Boot swaps its own in): their room is kept, the rest made anew.
    std::vector<Event> events = std::move(mc.trace.events);
    std::vector<std::string> log = std::move(mc.trace.log);
    std::vector<TableHandout> tables = std::move(mc.trace.answers.tables);
    events.clear();
    log.clear();
    tables.clear();
    mc.trace = Trace{};
    mc.trace.events = std::move(events);
    mc.trace.log = std::move(log);
    mc.trace.answers.tables = std::move(tables);
    // A whole boot's calls, most of the time, in one allocation (a boot of
    // a dump makes about twenty: a log line, a mapping, the identity
    // strings' allocations and frees).
    mc.trace.events.reserve(32);
    mc.map_requests = 0;
    install_services(cfg);
    install_memory();
    begin_views(views);
}

}  // namespace

void begin(const Config &cfg)
{
    Machine &mc = m();
    mc.own = cfg;
    mc.cfg = &mc.own;
    start();
}

Borrow::Borrow(const Config &cfg, const std::vector<ViewRequest> &views)
{
    m().cfg = &cfg;
    try {
        start(views);
    } catch (const HostFailure &) {
        m().cfg = &m().own;  // no destructor runs to take cfg back
        throw;
    }
}

Borrow::~Borrow()
{
    Machine &mc = m();
    mc.own = Config{};
    mc.cfg = &mc.own;
}

Trace &trace() { return m().trace; }

void release()
{
    Machine &mc = m();
    drop_slots();  // first: end_mappings would give the last boot's new slots a memfd
    end_mappings();
    release_heap();
    drop_arena();
    std::vector<Block>().swap(mc.blocks);
    mc.own = Config{};
    mc.cfg = &mc.own;
    mc.trace = Trace{};
    std::vector<uint8_t>().swap(mc.lpc);
    mc.ports.clear();
}

Trace &finish()
{
    Trace &t = m().trace;
    read_services(t);
    return t;
}

void mark(const std::string &label) { push({Event::Mark, 0, 0, false, label}); }

Trace run_here(const Config &cfg, const std::function<void()> &fn) { return run_here(cfg, {}, fn); }

Trace run_here(const Config &cfg, const std::vector<ViewRequest> &views, const std::function<void()> &fn)
{
    run_here_in_place(cfg, views, fn);
    return std::move(trace());
}

void run_here_in_place(const Config &cfg, const std::vector<ViewRequest> &views, const std::function<void()> &fn)
{
    const Borrow machine(cfg, views);  // begin(cfg) without a copy
    const bool ok = guarded(fn);
    Trace &t = finish();
    if (!ok && !t.host_failure.empty())
        throw HostFailure(t.host_failure);
    if (!ok && t.fault.empty())
        t.fault = "fault";
}

}  // namespace sim
