#include "fleet/fleet.h"

#include <cstring>
#include <optional>
#include <iostream>

#include "fleet/pool.h"
#include "fleet/wire.h"

namespace dmiscan {

namespace {

// A unit's result through the pool: 'R', a fixed head (machines, notes,
// status, the count of the first notes' names), the names as wire fields,
// then the sink's records as they are. An End unit's is 'E' and the unit.
struct ResultHead {
    uint64_t machines, notes;
    int32_t status;
    uint32_t named;
};

std::string encode_result(const UnitTally &t, const Sink &s)
{
    const ResultHead h{t.machines, t.notes, s.status, uint32_t(t.first_notes.size())};
    std::string out(1, 'R');
    out.append(reinterpret_cast<const char *>(&h), sizeof h);
    for (const std::string &n : t.first_notes)
        wire::put(out, n);
    out += s.records;
    return out;
}

// Reads a result's head and names; `at` is left at the records.
bool decode_head(std::string_view in, UnitTally &t, int &status, size_t &at)
{
    ResultHead h;
    if (in.size() < 1 + sizeof h)
        return false;
    std::memcpy(&h, in.data() + 1, sizeof h);
    t.machines = size_t(h.machines);
    t.notes = size_t(h.notes);
    status = h.status;
    at = 1 + sizeof h;
    for (uint32_t i = 0; i < h.named; ++i)
        t.first_notes.push_back(wire::take(in, at));
    return true;
}

// Calls fn with each record of a sink's buffer from `at` on: its kind byte,
// then a wire field.
template <typename Fn>
void for_each_record(std::string_view b, size_t at, Fn fn)
{
    size_t body, len;
    while (at < b.size() && wire::field_at(b, at + 1, body, len)) {
        fn(b[at], b.substr(body, len));
        at = body + len;
    }
}

}  // namespace

void Sink::add(char kind, std::string_view body)
{
    records.push_back(kind);
    wire::put(records, body);
}

int run_fleet(const std::vector<SourceSpec> &sources, const HostOptions &host, unsigned jobs,
              const FleetHooks &hooks)
{
    int status = 0;
    SourceEnd end;
    auto print = [&](int st, std::string_view records, size_t at) {
        status = std::max(status, st);
        for_each_record(records, at, hooks.record);
        if (hooks.after_unit)
            hooks.after_unit();
    };
    auto work = [&](const std::string &job) {
        const Unit u = decode_unit(job);
        Sink sink;
        const UnitTally t = run_unit(
            u, sources, host, [&](Machine &m) { hooks.machine(m, sink); },
            [&](const InputError &e) { hooks.error(e, sink); });
        return encode_result(t, sink);
    };
    auto deliver = [&](std::string_view result) {
        if (!result.empty() && result[0] == 'E') {
            Sink s;
            end.finish(
                decode_unit(std::string(result.substr(1))), sources, [&](const InputError &e) { hooks.error(e, s); },
                hooks.note);
            print(s.status, s.records, 0);
            return;
        }
        UnitTally t;
        int st = 0;
        size_t at = 0;
        if (!decode_head(result, t, st, at))
            return;
        end.add(t);
        print(st, result, at);
    };
    // A machine that killed its worker twice: its error, standing for the machine.
    auto lost_one = [&](const std::string &source, const std::string &why) {
        InputError e(source + ": " + why + " while loading or booting it");
        e.source = source;
        Sink sink;
        hooks.error(e, sink);
        return encode_result(UnitTally{1, 0, {}}, sink);
    };
    OrderedPool *pool_of_lost = nullptr;
    auto lost = [&](const std::string &job, const std::string &why) {
        const Unit u = decode_unit(job);
        if (u.kind != Unit::File)
            return lost_one(u.path.empty() ? sources[u.source].path : u.path, why);
        if (u.files.size() == 1)
            return lost_one(u.files[0], why);
        // A run of files: each runs alone, in a process of its own, so only
        // the one that kills it is lost.
        UnitTally total;
        Sink sink;
        for (const std::string &f : u.files) {
            Unit one = u;
            one.files = {f};
            std::string died;
            const std::optional<std::string> r = pool_of_lost->run_alone(encode(one), died);
            const std::string res = r ? *r : lost_one(f, died);
            UnitTally t;
            int st = 0;
            size_t at = 0;
            if (!decode_head(res, t, st, at))
                continue;
            total.machines += t.machines;
            total.notes += t.notes;
            for (const std::string &n : t.first_notes)
                if (total.first_notes.size() < kNotesNamed)
                    total.first_notes.push_back(n);
            sink.status = std::max(sink.status, st);
            sink.records.append(res, at, std::string::npos);
        }
        return encode_result(total, sink);
    };
    OrderedPool pool(jobs ? jobs : default_workers(), work, deliver, lost);
    pool_of_lost = &pool;
    // A source's end is this process's to finish, once all before it are printed.
    for_each_unit(sources, host, [&](Unit u) {
        if (u.kind == Unit::End)
            pool.submit_done("E" + encode(u));
        else
            pool.submit(encode(u));
    });
    pool.finish();
    return status;
}

}  // namespace dmiscan
