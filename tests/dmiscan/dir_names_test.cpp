// A directory's names in byte order through the bounded sorter: a real
// directory listed with budgets small enough to force many runs and merge
// passes, a temporary directory that cannot be written, a file-size limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fleet/dir_names.h"
#include "fleet/walk.h"
#include "input/error.h"
#include "env_guard.h"

namespace dmiscan {
namespace {

namespace fs = std::filesystem;

using Listing = std::vector<std::pair<std::string, unsigned char>>;

struct TempDir {
    std::string path;
    TempDir()
    {
        std::string t = (fs::temp_directory_path() / "dir-names-test-XXXXXX").string();
        if (!mkdtemp(t.data()))
            throw std::runtime_error("mkdtemp: " + t);
        path = t;
    }
    ~TempDir() { fs::remove_all(path); }
};

void touch(const std::string &path)
{
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    close(fd);
}

constexpr int kSubNames = 300;  // names in each of the first kFullSubs sub-directories made
constexpr int kFullSubs = 12;

// Creates a directory of a few thousand entries and returns them (dot-files
// aside) as std::sort orders std::string, which compares bytes as unsigned
// char: names of every length up to 255 that are prefixes of one another,
// names that differ only after a 240-byte common prefix, every first byte
// from '!' to 0xff, high-bit bytes inside names; regular files, directories
// (each holding names of its own), symbolic links and FIFOs.
Listing make_fleet(const std::string &dir, int sub_names)
{
    Listing made;
    int full = 0;
    fs::create_directories(dir);
    const auto add = [&](const std::string &name, unsigned char type) {
        const std::string p = dir + "/" + name;
        switch (type) {
        case DT_DIR:
            if (mkdir(p.c_str(), 0755) != 0)
                throw std::runtime_error("mkdir " + p);
            for (int i = 0; i < sub_names && full < kFullSubs; i++)
                touch(p + "/" + std::to_string(i * 7919 % 100000));
            full += sub_names > 0;
            break;
        case DT_LNK:
            if (symlink("elsewhere", p.c_str()) != 0)
                throw std::runtime_error("symlink " + p);
            break;
        case DT_FIFO:
            if (mkfifo(p.c_str(), 0600) != 0)
                throw std::runtime_error("mkfifo " + p);
            break;
        default:
            touch(p);
        }
        if (name[0] != '.')
            made.emplace_back(name, type);
    };
    const unsigned char types[] = {DT_REG, DT_REG, DT_REG, DT_DIR, DT_LNK, DT_FIFO};
    for (size_t len = 1; len <= 255; len++)
        add(std::string(len, 'n'), DT_REG);
    const std::string prefix(240, 'p');
    for (int i = 0; i < 1000; i++) {
        char tail[8];
        std::snprintf(tail, sizeof tail, "%03d", (i * 379) % 1000);
        add(prefix + tail, types[i % 6]);
    }
    for (int b = 0x80; b <= 0xff; b++) {
        add(prefix + char(b), DT_REG);
        add("h" + std::string(1, char(b)) + "x", types[b % 6]);
        add(std::string(1, char(b)) + "\x7f" + char(0xff - (b - 0x80)), DT_REG);
    }
    for (int c = '!'; c <= '~'; c++)
        if (c != '/' && c != '.')
            add(std::string(1, char(c)) + "lead", DT_REG);
    for (int i = 0; i < 2000; i++) {
        char name[40];
        std::snprintf(name, sizeof name, "%07d-real-beelink-eq12.bin", (i * 7717) % 10000);
        add(name, types[i % 6]);
    }
    for (const char *dot : {".hidden", "..two", ".\xff", ".nnnnnnnnnnnnnnnnnnnn"})
        add(dot, DT_REG);
    std::sort(made.begin(), made.end());
    return made;
}

// Every name of `dir`, listed with `limits`; each sub-directory is listed
// from inside the callback, as the fleet walk lists them.
Listing list(const std::string &dir, const DirNameLimits &limits, DirNameStats *stats = nullptr,
             std::vector<Listing> *subs = nullptr)
{
    Listing got;
    const DirNameStats s = for_each_name(
        dir,
        [&](std::string_view name, unsigned char type) {
            got.emplace_back(std::string(name), type);
            if (subs && type == DT_DIR)
                subs->push_back(list(dir + "/" + std::string(name), limits));
        },
        limits);
    if (stats)
        *stats = s;
    return got;
}

Listing sorted_names(const std::string &dir)
{
    Listing l;
    for (const auto &e : fs::directory_iterator(dir))
        l.emplace_back(e.path().filename().string(), DT_REG);
    std::sort(l.begin(), l.end());
    return l;
}


struct LimitCase {
    const char *name;
    DirNameLimits limits;
    bool on_file, passes;
};

TEST(DirNames, ByteOrderAndTypesWhateverTheRuns)
{
    TempDir tmp;
    const Listing want = make_fleet(tmp.path, kSubNames);
    ASSERT_GT(want.size(), 3000u);
    const LimitCase cases[] = {
        {"one run in memory", {}, false, false},
        {"runs of 2 KiB, one merge", {2048, kMinReadBuffer, 1000}, true, false},
        {"runs of 2 KiB, passes of three", {2048, kMinReadBuffer, 3}, true, true},
        {"one name a run, passes of two", {1, kMinReadBuffer, 2}, true, true},
        {"read buffers below the minimum", {4096, 1, 5}, true, true},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        DirNameStats stats;
        std::vector<Listing> subs;
        const Listing got = list(tmp.path, c.limits, &stats, &subs);
        EXPECT_EQ(got, want);
        EXPECT_EQ(stats.names, want.size());
        EXPECT_EQ(stats.runs_on_file > 0, c.on_file);
        EXPECT_EQ(stats.intermediate_merges > 0, c.passes);
        EXPECT_FALSE(stats.kept_in_memory);
        // The k-th sub-directory listed is the k-th in byte order.
        size_t k = 0, full = 0;
        for (const auto &[name, type] : want)
            if (type == DT_DIR) {
                ASSERT_LT(k, subs.size());
                EXPECT_EQ(subs[k], sorted_names(tmp.path + "/" + name)) << name;
                full += subs[k++].size() == size_t(kSubNames);
            }
        EXPECT_EQ(k, subs.size());
        EXPECT_EQ(full, size_t(kFullSubs));
    }
}

// The reader sees every name once, in the directory's own order, before
// the first sorted one is handed out; the tag it gives a name comes back
// with that name, from memory and from runs on file alike.
TEST(DirNames, TagsGivenWhileReadingComeBackWithTheirNames)
{
    TempDir tmp;
    const Listing want = make_fleet(tmp.path, 0);
    for (const DirNameLimits &limits : {DirNameLimits{}, DirNameLimits{2048, kMinReadBuffer, 3}}) {
        std::vector<std::string> seen;  // in the order read
        const auto tag_of = [](size_t i) { return i % 7 == 3 ? kNoTag : uint32_t(i * 2654435761u) % 1000003; };
        DirListing listing(tmp.path, limits, [&](std::string_view name, unsigned char) {
            seen.emplace_back(name);
            return tag_of(seen.size() - 1);
        });
        ASSERT_EQ(seen.size(), want.size());
        std::vector<std::pair<std::string, uint32_t>> expected;
        for (size_t i = 0; i < seen.size(); i++)
            expected.emplace_back(seen[i], tag_of(i));
        std::sort(expected.begin(), expected.end());
        std::string_view name;
        unsigned char type;
        uint32_t tag;
        size_t k = 0;
        while (listing.next(name, type, tag)) {
            ASSERT_LT(k, expected.size());
            EXPECT_EQ(name, expected[k].first);
            EXPECT_EQ(tag, expected[k].second) << name;
            EXPECT_EQ(type, want[k].second) << name;
            k++;
        }
        EXPECT_EQ(k, want.size());
        EXPECT_EQ(listing.stats().runs_on_file > 0, limits.run_bytes == 2048);
    }
}

// Listed in a process of its own: the same names in the same order, each
// with its place in the order read as its tag; the regular files' names
// as read come through the pipe with the same places; a directory that
// cannot be read fails at the first name with the same words.
TEST(DirNames, AListingApartGivesTheSameNamesAndTheirPlaces)
{
    TempDir tmp;
    make_fleet(tmp.path, 0);
    for (const DirNameLimits &limits : {DirNameLimits{}, DirNameLimits{2048, kMinReadBuffer, 3}}) {
        std::vector<std::pair<std::string, unsigned char>> read_here;
        DirListing here(tmp.path, limits, [&](std::string_view name, unsigned char type) {
            read_here.emplace_back(std::string(name), type);
            return uint32_t(read_here.size() - 1);
        });
        DirListing apart = DirListing::apart_from_here(tmp.path, limits);
        ASSERT_TRUE(apart.apart());
        std::vector<std::pair<uint32_t, std::string>> raw;
        while (apart.raw_fd() >= 0) {
            struct pollfd p = {apart.raw_fd(), POLLIN, 0};
            poll(&p, 1, 1000);
            apart.read_raw([&](uint32_t place, std::string_view name) { raw.emplace_back(place, std::string(name)); });
        }
        for (const auto &[place, name] : raw) {
            ASSERT_LT(place, read_here.size());
            EXPECT_EQ(name, read_here[place].first);
            EXPECT_EQ(read_here[place].second, DT_REG) << name;
        }
        EXPECT_FALSE(raw.empty());
        std::string_view n1, n2;
        unsigned char t1, t2;
        uint32_t g1, g2;
        size_t k = 0;
        while (here.next(n1, t1, g1)) {
            ASSERT_TRUE(apart.next(n2, t2, g2));
            EXPECT_EQ(n1, n2);
            EXPECT_EQ(t1, t2);
            EXPECT_EQ(g1, g2) << n1;
            k++;
        }
        EXPECT_FALSE(apart.next(n2, t2, g2));
        EXPECT_EQ(k, read_here.size());
    }
    const std::string missing = tmp.path + "/missing";
    std::string want;
    try {
        DirListing here(missing);
    } catch (const InputError &e) {
        want = e.what();
    }
    ASSERT_FALSE(want.empty());
    DirListing apart = DirListing::apart_from_here(missing);
    std::string_view name;
    unsigned char type;
    uint32_t tag;
    try {
        apart.next(name, type, tag);
        ADD_FAILURE() << "no error";
    } catch (const InputError &e) {
        EXPECT_EQ(std::string(e.what()), want);
    }
}

TEST(DirNames, AnUnwritableTemporaryDirectoryKeepsTheNamesInMemory)
{
    TempDir tmp;
    const Listing want = make_fleet(tmp.path + "/" + std::string("fleet"), 0);
    TempDir other;
    touch(other.path + "/a-file");
    std::vector<std::string> dirs = {other.path + "/missing", other.path + "/a-file", "/proc"};
    if (geteuid() != 0) {  // root writes whatever the mode says
        const std::string ro = other.path + "/read-only";
        ASSERT_EQ(mkdir(ro.c_str(), 0500), 0);
        dirs.push_back(ro);
    }
    for (const std::string &d : dirs) {
        SCOPED_TRACE(d);
        const EnvGuard env("TMPDIR", d);
        DirNameStats stats;
        EXPECT_EQ(list(tmp.path + "/fleet", {2048, kMinReadBuffer, 3}, &stats), want);
        EXPECT_TRUE(stats.kept_in_memory);
        EXPECT_EQ(stats.runs_on_file, 0u);
    }
}

// A file-size limit makes the temporary file's writes fail (EFBIG) part way:
// while the runs are written, or only in the merge passes after them.
TEST(DirNames, WritesThatFailPartWayLoseNoName)
{
    TempDir tmp;
    const std::string dir = tmp.path + "/fleet";
    const Listing want = make_fleet(dir, 0);
    size_t all_runs = 0;  // bytes the runs take on file: each name, its NUL, its type, its tag
    for (const auto &e : want)
        all_runs += e.first.size() + 2 + sizeof(uint32_t);
    const DirNameLimits limits{2048, kMinReadBuffer, 3};
    DirNameStats free_stats;
    ASSERT_EQ(list(dir, limits, &free_stats), want);

    struct rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
    struct FailCase {
        const char *name;
        size_t file_limit;
        bool kept_in_memory;
    };
    const FailCase cases[] = {
        {"runs past 64 KiB", 64 << 10, true},
        {"merge passes", all_runs + 1000, false},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.name);
        struct rlimit lim = old;
        lim.rlim_cur = c.file_limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        DirNameStats stats;
        const Listing got = list(dir, limits, &stats);
        setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_EQ(got, want);
        EXPECT_EQ(stats.kept_in_memory, c.kept_in_memory);
        EXPECT_GT(stats.runs_on_file, 0u);
        EXPECT_LT(stats.intermediate_merges, free_stats.intermediate_merges);
    }
    std::signal(SIGXFSZ, old_signal);
}

TEST(DirNames, ErrorsNameTheDirectoryAndTheCause)
{
    TempDir tmp;
    touch(tmp.path + "/file");
    const std::pair<std::string, std::string> cases[] = {
        {tmp.path + "/missing", tmp.path + "/missing: cannot read: No such file or directory"},
        {tmp.path + "/file", tmp.path + "/file: cannot read: Not a directory"},
    };
    for (const auto &[dir, error] : cases) {
        try {
            list(dir, {});
            ADD_FAILURE() << dir << ": no error";
        } catch (const InputError &e) {
            EXPECT_EQ(std::string(e.what()), error);
        }
    }
}

}  // namespace
}  // namespace dmiscan
