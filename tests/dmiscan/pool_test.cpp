// The ordered worker pool: results in submission order whatever the workers'
// speed, a worker that dies costs only the job it was on, one worker forks
// nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <set>
#include <string>
#include <vector>

#include "fleet/pool.h"

namespace dmiscan {
namespace {

std::vector<std::string> run(unsigned workers, const std::vector<std::string> &jobs, const OrderedPool::Work &work)
{
    std::vector<std::string> got;
    OrderedPool pool(
        workers, work, [&](std::string_view r) { got.emplace_back(r); },
        [](const std::string &job, const std::string &why) { return "lost " + job + ": " + why; });
    for (const std::string &j : jobs)
        pool.submit(j);
    pool.finish();
    return got;
}

// Later jobs finish first (shorter sleeps), so order is the pool's doing.
std::string slow_echo(const std::string &job)
{
    const int n = std::stoi(job);
    usleep(useconds_t((50 - n % 50) * 200));
    return "r" + job + ":" + std::to_string(getpid());
}

TEST(OrderedPool, DeliversInSubmissionOrderWithAnyNumberOfWorkers)
{
    std::vector<std::string> jobs;
    for (int i = 0; i < 300; ++i)
        jobs.push_back(std::to_string(i));
    for (unsigned w : {1u, 2u, 7u}) {
        const auto got = run(w, jobs, slow_echo);
        ASSERT_EQ(got.size(), jobs.size()) << w << " workers";
        std::set<std::string> pids;
        for (size_t i = 0; i < got.size(); ++i) {
            const std::string prefix = "r" + jobs[i] + ":";
            ASSERT_EQ(got[i].rfind(prefix, 0), 0u) << w << " workers, result " << i << " = " << got[i];
            pids.insert(got[i].substr(prefix.size()));
        }
        if (w == 1)
            EXPECT_EQ(pids, std::set<std::string>{std::to_string(getpid())}) << "one worker runs in this process";
        else
            EXPECT_GT(pids.size(), 1u) << "the jobs were spread over the workers";
    }
}

TEST(OrderedPool, AWorkerThatDiesLosesOnlyItsJobAndTheFleetGoesOn)
{
    std::vector<std::string> jobs;
    for (int i = 0; i < 100; ++i)
        jobs.push_back(std::to_string(i));
    const auto got = run(3, jobs, [](const std::string &job) -> std::string {
        if (job == "17" || job == "60")
            raise(SIGKILL);
        if (job == "40")
            _exit(5);
        return "r" + job;
    });
    ASSERT_EQ(got.size(), jobs.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (i == 17 || i == 60)
            EXPECT_EQ(got[i], "lost " + jobs[i] + ": the worker process was killed by signal 9 (Killed)");
        else if (i == 40)
            EXPECT_EQ(got[i], "lost 40: the worker process exited with status 5");
        else
            EXPECT_EQ(got[i], "r" + jobs[i]);
    }
}

// Workers hold answers to send them in batches; when one dies, the answers
// it held die with it, so its unanswered jobs run again, each answered at
// once: only a job that kills its worker again is lost.
TEST(OrderedPool, JobsHeldByADeadWorkerRunAgainAndOnlyARepeatKillerIsLost)
{
    char dir[] = "/tmp/dmi-pool-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string once = std::string(dir) + "/once";
    std::vector<std::string> jobs;
    for (int i = 0; i < 200; ++i)
        jobs.push_back(std::to_string(i));
    const auto got = run(2, jobs, [&](const std::string &job) -> std::string {
        // Job 33 kills its worker only the first time (a transient death);
        // job 90 every time.
        if (job == "33" && access(once.c_str(), F_OK) != 0) {
            FILE *f = fopen(once.c_str(), "w");
            fclose(f);
            raise(SIGKILL);
        }
        if (job == "90")
            raise(SIGKILL);
        return "r" + job + ":" + std::to_string(getpid());
    });
    unlink(once.c_str());
    rmdir(dir);
    ASSERT_EQ(got.size(), jobs.size());
    std::set<std::string> pids;
    for (size_t i = 0; i < got.size(); ++i) {
        if (i == 90) {
            EXPECT_EQ(got[i], "lost 90: the worker process was killed by signal 9 (Killed)");
            continue;
        }
        const std::string prefix = "r" + jobs[i] + ":";
        ASSERT_EQ(got[i].rfind(prefix, 0), 0u) << "result " << i << " = " << got[i];
        pids.insert(got[i].substr(prefix.size()));
    }
    EXPECT_GE(pids.size(), 3u) << "dead workers were replaced";
}

// A delivery that throws (a failed write to stdout) leaves the pool: the
// exception reaches the caller, and the pool's end stops and reaps its
// workers instead of waiting for the work left.
TEST(OrderedPool, ADeliveryThatThrowsStopsTheWorkers)
{
    size_t delivered = 0;
    EXPECT_THROW(
        {
            OrderedPool pool(
                4, [](const std::string &job) { return job; },
                [&](std::string_view) {
                    if (++delivered == 50)
                        throw std::runtime_error("write error");
                },
                [](const std::string &, const std::string &) { return std::string(); });
            for (int i = 0; i < 5000; ++i)
                pool.submit(std::to_string(i));
            pool.finish();
        },
        std::runtime_error);
    EXPECT_EQ(delivered, 50u);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no worker is left running or unreaped";
}

// A slow first job holds back every later result; past the window the pool
// waits for it instead of holding more, and the order is kept.
TEST(OrderedPool, ASlowJobFillsTheWindowAndTheOrderHolds)
{
    const size_t n = 4 * OrderedPool::kWindowPerWorker * 2;
    std::vector<std::string> jobs;
    for (size_t i = 0; i < n; ++i)
        jobs.push_back(std::to_string(i));
    const auto got = run(2, jobs, [](const std::string &job) {
        if (job == "0")
            usleep(200000);
        return "r" + job;
    });
    ASSERT_EQ(got.size(), n);
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(got[i], "r" + jobs[i]);
}

// Deliveries get results where they lie (a worker's ring, or the socket's
// copy): each must still read the same when the batch's Flush comes, as
// stdout writes it only then. Results of many sizes wrap the rings; one
// larger than a ring and a slow job that fills the window with answers
// send some over the socket; a worker killed while answers it wrote wait
// behind the slow job must leave those answers whole.
TEST(OrderedPool, DeliveredBytesHoldUntilTheirBatchIsFlushed)
{
    const size_t n = 3000;
    auto result_of = [](size_t i) {
        const size_t len = i == 1000 ? OrderedPool::kRingBytes + 1 : 1 + (i * 7919) % 3000;
        std::string r(len, char('a' + i % 26));
        r += std::to_string(i);
        return r;
    };
    std::vector<std::string_view> batch;
    size_t delivered = 0, flushes = 0, checked = 0;
    {
        OrderedPool pool(
            3,
            [&](const std::string &job) -> std::string {
                const size_t i = std::stoul(job);
                if (i == 10)
                    usleep(300000);  // answers behind it wait in the rings
                if (i == 200)
                    raise(SIGKILL);
                return result_of(i);
            },
            [&](std::string_view r) { batch.push_back(r); },
            [](const std::string &job, const std::string &) { return "lost " + job; },
            [&] {
                ++flushes;
                for (std::string_view r : batch) {
                    const std::string want = delivered == 200 ? "lost 200" : result_of(delivered);
                    ASSERT_EQ(r, want) << "result " << delivered;
                    ++delivered;
                    ++checked;
                }
                batch.clear();
            });
        for (size_t i = 0; i < n; ++i)
            pool.submit(std::to_string(i));
        pool.finish();
    }
    EXPECT_EQ(checked, n);
    EXPECT_GT(flushes, 1u);
}

// Delivered bytes wait in a ring until enough of them make a batch or the
// parent is about to wait: a worker that dies meanwhile leaves them whole
// for the flush, not rewritten by the worker that takes its ring over.
TEST(OrderedPool, BytesDeliveredFromADeadWorkersRingStayWholeUntilTheFlush)
{
    const size_t n = 4000;
    const auto kills = [](size_t i) { return i % 97 == 50; };
    auto result_of = [](size_t i) { return std::string(1 + (i * 7919) % 700, char('a' + i % 26)) + std::to_string(i); };
    std::vector<std::string_view> batch;
    size_t delivered = 0;
    {
        OrderedPool pool(
            4,
            [&](const std::string &job) -> std::string {
                const size_t i = std::stoul(job);
                if (kills(i))
                    raise(SIGKILL);
                return result_of(i);
            },
            [&](std::string_view r) { batch.push_back(r); },
            [](const std::string &job, const std::string &) { return "lost " + job; },
            [&] {
                for (std::string_view r : batch) {
                    ASSERT_EQ(r, kills(delivered) ? "lost " + std::to_string(delivered) : result_of(delivered))
                        << "result " << delivered;
                    ++delivered;
                }
                batch.clear();
            });
        for (size_t i = 0; i < n; ++i)
            pool.submit(std::to_string(i));
        pool.finish();
    }
    EXPECT_EQ(delivered, n);
}

// run_alone: one job in a process of its own, its result or why it died.
TEST(OrderedPool, RunAloneGivesTheResultOrHowTheProcessDied)
{
    OrderedPool pool(
        3,
        [](const std::string &job) -> std::string {
            if (job == "kill")
                raise(SIGKILL);
            if (job == "exit")
                _exit(7);
            return "r" + job + ":" + std::to_string(getpid());
        },
        [](std::string_view) {}, [](const std::string &, const std::string &) { return std::string(); });
    std::string why;
    const auto ok = pool.run_alone("a", why);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->rfind("ra:", 0), 0u);
    EXPECT_NE(ok->substr(3), std::to_string(getpid())) << "in a process of its own";
    EXPECT_FALSE(pool.run_alone("kill", why).has_value());
    EXPECT_EQ(why, "the worker process was killed by signal 9 (Killed)");
    EXPECT_FALSE(pool.run_alone("exit", why).has_value());
    EXPECT_EQ(why, "the worker process exited with status 7");
    pool.finish();
}

TEST(OrderedPool, LargeJobsAndResultsCrossTheSocketsWhole)
{
    // Bigger than a socket buffer both ways, so writes and reads come in pieces.
    const std::string big(3 << 20, 'x');
    const auto got = run(4, {big + "a", big + "b", "c", big + "d"},
                         [](const std::string &job) { return job.substr(job.size() - 1) + job; });
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "a" + big + "a");
    EXPECT_EQ(got[1], "b" + big + "b");
    EXPECT_EQ(got[2], "cc");
    EXPECT_EQ(got[3], "d" + big + "d");
}

}  // namespace
}  // namespace dmiscan
