#include "fleet.h"

#include <cstring>
#include <iostream>

#include "pool.h"

namespace dmiscan {

namespace {

void put_field(std::string &out, const std::string &s)
{
    const uint32_t n = uint32_t(s.size());
    out.append(reinterpret_cast<const char *>(&n), sizeof n);
    out += s;
}

bool take_field(const std::string &in, size_t &at, std::string &s)
{
    uint32_t n = 0;
    if (at + sizeof n > in.size())
        return false;
    std::memcpy(&n, in.data() + at, sizeof n);
    at += sizeof n;
    if (at + n > in.size())
        return false;
    s.assign(in, at, n);
    at += n;
    return true;
}

// A unit's result through the pool: its tally, then its sink.
std::string encode_result(const UnitTally &t, const Sink &s)
{
    std::string out;
    put_field(out, std::to_string(t.machines));
    put_field(out, std::to_string(t.notes));
    put_field(out, std::to_string(t.first_notes.size()));
    for (const std::string &n : t.first_notes)
        put_field(out, n);
    put_field(out, std::to_string(s.status));
    put_field(out, s.out);
    put_field(out, s.err);
    for (const std::string &r : s.records)
        put_field(out, r);
    return out;
}

void decode_result(const std::string &in, UnitTally &t, Sink &s)
{
    size_t at = 0;
    std::string f;
    take_field(in, at, f);
    t.machines = size_t(std::stoull("0" + f));
    take_field(in, at, f);
    t.notes = size_t(std::stoull("0" + f));
    take_field(in, at, f);
    for (size_t n = size_t(std::stoull("0" + f)); n; --n) {
        take_field(in, at, f);
        t.first_notes.push_back(f);
    }
    take_field(in, at, f);
    s.status = std::stoi("0" + f);
    take_field(in, at, s.out);
    take_field(in, at, s.err);
    while (take_field(in, at, f))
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
