// The store of results that went ahead of the sorted walk: taken in any
// order with their own bytes, past the memory budget through the temporary
// file (written here or by a forked worker), all in memory when the file
// cannot be made or written, and empty again after a restart. And a fleet
// whose files go ahead: in byte order, a worker's death costing only the
// machine that killed it, wherever that file was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include "fleet/fleet.h"
#include "fleet/reorder.h"
#include "fw/machine.h"
#include "env_guard.h"

namespace dmiscan {
namespace {

// Result k: its own bytes, of lengths from 1 to a few KiB.
std::string result_of(uint64_t k)
{
    std::string r = "R" + std::to_string(k) + ":";
    r.append(size_t(k * 37 % 3000), char('a' + k % 26));
    return r;
}

// Tags first..first+n put in one shuffled order and taken in another.
void round_trip(ReorderStore &store, uint64_t first, size_t n, unsigned seed)
{
    std::vector<uint64_t> put(n), take;
    for (size_t i = 0; i < n; i++)
        put[i] = first + i;
    take = put;
    std::mt19937 rng(seed);
    std::shuffle(put.begin(), put.end(), rng);
    std::shuffle(take.begin(), take.end(), rng);
    for (const uint64_t t : put)
        store.put(t, result_of(t));
    EXPECT_EQ(store.oldest(), first);
    for (const uint64_t t : take)
        EXPECT_EQ(store.take(t), result_of(t)) << t;
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(store.oldest(), first + n);
    EXPECT_EQ(store.take(first), "") << "taken once";
}

TEST(ReorderStore, ResultsComeBackWhateverTheOrderInMemoryAndOnFile)
{
    for (const size_t memory : {size_t(4) << 20, size_t(8) << 10, size_t(0)}) {
        SCOPED_TRACE(memory);
        ReorderStore store({memory});
        round_trip(store, 0, 2000, 1);
        EXPECT_EQ(store.stats().results, 2000u);
        EXPECT_EQ(store.stats().on_file > 0, memory < (size_t(1) << 20));
        EXPECT_FALSE(store.stats().kept_in_memory);
        EXPECT_LE(store.stats().peak_waiting, 2000u);
        // Restarted, the next tags start over in memory and on file.
        store.restart();
        round_trip(store, 2000, 500, 2);
    }
}

// A worker forked with the store writes its results to the file itself
// once the memory here is full; the index learns where they lie.
TEST(ReorderStore, AWorkerWritesItsResultsToTheSharedFile)
{
    ReorderStore store({4096});
    EXPECT_FALSE(store.spilling());
    for (uint64_t t = 0; t < 10; t++)
        store.put(t, result_of(t + 100));  // the memory fills: spilling from now on
    ASSERT_TRUE(store.spilling());
    EXPECT_TRUE(ReorderStore({0}).spilling()) << "no memory here: the workers write from the start";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        for (uint64_t t = 10; t < 200; t++) {
            const std::string r = result_of(t);
            uint64_t at;
            if (!store.spill(r, at))
                _exit(1);
            const uint64_t where[2] = {at, r.size()};
            if (write(fds[1], where, sizeof where) != ssize_t(sizeof where))
                _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);
    uint64_t where[2];
    for (uint64_t t = 10; read(fds[0], where, sizeof where) == ssize_t(sizeof where); t++)
        store.put_at(t, where[0], uint32_t(where[1]));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (uint64_t t = 199; t >= 10; t--)
        ASSERT_EQ(store.take(t), result_of(t)) << t;
    for (uint64_t t = 0; t < 10; t++)
        EXPECT_EQ(store.take(t), result_of(t + 100)) << t;
    EXPECT_GE(store.stats().on_file, 190u);
    store.restart();
    EXPECT_FALSE(store.spilling()) << "memory first again";
}

TEST(ReorderStore, NoTemporaryFileKeepsEverythingInMemory)
{
    const EnvGuard env("TMPDIR", "/proc");
    ReorderStore store({8 << 10});
    EXPECT_FALSE(store.spilling());
    round_trip(store, 0, 1000, 3);
    EXPECT_EQ(store.stats().on_file, 0u);
    EXPECT_TRUE(store.stats().kept_in_memory);
}

// A file-size limit fails the writes part way: what is not on file stays in memory.
TEST(ReorderStore, WritesThatFailPartWayLoseNoResult)
{
    struct rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_signal = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = 64 << 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    {
        ReorderStore store({8 << 10});
        round_trip(store, 0, 1000, 4);
        EXPECT_GT(store.stats().on_file, 0u);
        EXPECT_TRUE(store.stats().kept_in_memory);
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, old_signal);
}

// 3,000 copies of one dump in one directory (large enough to be listed in a
// process of its own); the machines numbered x000 and x370 kill their
// worker. Whether such a file went ahead of the sorted walk, rode
// as a hole in a run or in a run of its own, it alone is lost, in its place.
TEST(FleetAhead, AWorkerThatDiesCostsOnlyTheMachineThatKilledIt)
{
    namespace fs = std::filesystem;
    std::string dir = (fs::temp_directory_path() / "fleet-ahead-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const fw::Bytes table = fw::sample_table().bytes();
    const fw::Bytes dump = fw::dump(fw::smbios3_for(table, fw::kDumpTableAt).bytes(), table);
    std::vector<std::string> names;
    for (int i = 0; i < 3000; i++) {
        char name[80];
        snprintf(name, sizeof name, "%04d-one-of-the-copies-of-a-machine.bin", (i * 7919) % 3000);
        names.push_back(dir + "/" + name);
        std::ofstream(names.back(), std::ios::binary).write(reinterpret_cast<const char *>(dump.data()),
                                                            std::streamsize(dump.size()));
    }
    std::sort(names.begin(), names.end());
    struct stat st{};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    ASSERT_GE(st.st_size, 32 << 10) << "a directory listed apart";
    const auto kills = [](const std::string &name) {
        const std::string base = fs::path(name).filename().string();
        return base.compare(1, 3, "000") == 0 || base.compare(1, 3, "370") == 0;
    };
    std::vector<std::pair<char, std::string>> got;
    FleetHooks hooks;
    hooks.machine = [&](Machine &m, Sink &sink) {
        if (kills(m.name))
            raise(SIGKILL);
        sink.add('N', m.name);
    };
    hooks.error = [](const InputError &e, Sink &sink) { sink.add('X', e.what()); };
    hooks.record = [&](char kind, std::string_view body) { got.emplace_back(kind, std::string(body)); };
    SourceSpec source;
    source.type = SourceSpec::Path;
    source.path = dir;
    run_fleet({source}, HostOptions{}, 6, hooks);
    std::vector<std::pair<char, std::string>> want;
    size_t killed = 0;
    for (const std::string &n : names) {
        if (kills(n)) {
            killed++;
            want.emplace_back('X', n + ": the worker process was killed by signal 9 (Killed) while loading or booting it");
        } else {
            want.emplace_back('N', n);
        }
    }
    EXPECT_EQ(killed, 6u);
    EXPECT_EQ(got, want);
    fs::remove_all(dir);
}

// Files named one by one as sources (a shell's glob) go to the workers by
// name, eight to a unit, and are read there: the output keeps the order of
// the command line, a file that kills its worker alone is lost, and a name
// that cannot be read here breaks a unit without moving anything.
TEST(FleetNamed, FilesNamedAsSourcesAreReadWhereTheyRunInTheirOrder)
{
    namespace fs = std::filesystem;
    std::string dir = (fs::temp_directory_path() / "fleet-named-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const fw::Bytes table = fw::sample_table().bytes();
    const fw::Bytes dump = fw::dump(fw::smbios3_for(table, fw::kDumpTableAt).bytes(), table);
    std::vector<SourceSpec> sources;
    for (int i = 0; i < 50; i++) {
        SourceSpec s;
        s.type = SourceSpec::Path;
        s.path = dir + "/m" + std::to_string(i) + (i == 30 ? ".missing" : ".bin");
        if (i != 30)
            std::ofstream(s.path, std::ios::binary).write(reinterpret_cast<const char *>(dump.data()),
                                                          std::streamsize(dump.size()));
        sources.push_back(s);
    }
    const auto kills = [](const std::string &name) {
        return name.size() > 6 && (name.compare(name.size() - 6, 6, "/m7.bin") == 0 ||
                                   name.compare(name.size() - 7, 7, "/m23.bin") == 0);
    };
    for (const unsigned jobs : {1u, 5u}) {
        SCOPED_TRACE(jobs);
        std::vector<std::pair<char, std::string>> got;
        FleetHooks hooks;
        hooks.machine = [&](Machine &m, Sink &sink) {
            if (jobs > 1 && kills(m.name))
                raise(SIGKILL);
            sink.add('N', m.name);
        };
        hooks.error = [](const InputError &e, Sink &sink) { sink.add('X', e.source); };
        hooks.record = [&](char kind, std::string_view body) { got.emplace_back(kind, std::string(body)); };
        run_fleet(sources, HostOptions{}, jobs, hooks);
        std::vector<std::pair<char, std::string>> want;
        for (const SourceSpec &s : sources)
            want.emplace_back(s.path.find(".missing") != std::string::npos || (jobs > 1 && kills(s.path)) ? 'X' : 'N',
                              s.path);
        EXPECT_EQ(got, want);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace dmiscan
