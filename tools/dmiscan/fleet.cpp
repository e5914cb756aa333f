#include "fleet.h"

#include <cstring>
#include <iostream>

#include "pool.h"
#include "wire.h"

namespace dmiscan {

namespace {

// A unit's result through the pool: its tally, then its sink.
std::string encode_result(const UnitTally &t, const Sink &s)
{
    std::string out;
    wire::put_number(out, t.machines);
    wire::put_number(out, t.notes);
    wire::put_number(out, t.first_notes.size());
    for (const std::string &n : t.first_notes)
        wire::put(out, n);
    wire::put_number(out, uint64_t(s.status));
    wire::put(out, s.out);
    wire::put(out, s.err);
    for (const std::string &r : s.records)
        wire::put(out, r);
    return out;
}

void decode_result(const std::string &in, UnitTally &t, Sink &s)
{
    size_t at = 0;
    t.machines = size_t(wire::take_number(in, at));
    t.notes = size_t(wire::take_number(in, at));
    for (size_t n = size_t(wire::take_number(in, at)); n; --n)
        t.first_notes.push_back(wire::take(in, at));
    s.status = int(wire::take_number(in, at));
    wire::take(in, at, s.out);
    wire::take(in, at, s.err);
    std::string f;
    while (wire::take(in, at, f))
        s.records.push_back(std::move(f));
}

}  // namespace

int run_fleet(const std::vector<SourceSpec> &sources, const HostOptions &host, unsigned jobs,
              const FleetHooks &hooks)
{
    int status = 0;
    SourceEnd end;
    auto print = [&](Sink &s) {
        if (!s.err.empty())
            std::cerr << s.err << std::flush;
        if (!s.out.empty())
            std::cout << s.out;
        status = std::max(status, s.status);
        for (std::string &r : s.records)
            hooks.record(std::move(r));
        if (hooks.after_unit)
            hooks.after_unit();
    };
    auto work = [&](const std::string &job) {
        const Unit u = decode_unit(job);
        if (u.kind == Unit::End)
            return "E" + job;  // this process's to finish, once all before it are printed
        Sink sink;
        const UnitTally t = run_unit(
            u, sources, host, [&](Machine &m) { hooks.machine(m, sink); },
            [&](const InputError &e) { hooks.error(e, sink); });
        return "R" + encode_result(t, sink);
    };
    auto deliver = [&](std::string &&result) {
        if (!result.empty() && result[0] == 'E') {
            Sink s;
            end.finish(
                decode_unit(result.substr(1)), sources, [&](const InputError &e) { hooks.error(e, s); },
                hooks.note);
            print(s);
            return;
        }
        UnitTally t;
        Sink s;
        decode_result(result.substr(1), t, s);
        end.add(t);
        print(s);
    };
    auto lost = [&](const std::string &job, const std::string &why) {
        const Unit u = decode_unit(job);
        const std::string source = u.path.empty() ? sources[u.source].path : u.path;
        InputError e(source + ": " + why + " while loading or booting it");
        e.source = source;
        Sink sink;
        hooks.error(e, sink);
        return "R" + encode_result(UnitTally{1, 0, {}}, sink);
    };
    OrderedPool pool(jobs, work, deliver, lost);
    for_each_unit(sources, host, [&](Unit u) { pool.submit(encode(u)); });
    pool.finish();
    return status;
}

}  // namespace dmiscan
