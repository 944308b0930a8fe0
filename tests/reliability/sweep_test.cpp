// The allocation-failure sweep over whole rounds (StartSession, STATX,
// RESVSPACE, three clones, EndSession) of the shipped plugin in a host
// process of its own, with every malloc, calloc and realloc made inside a
// descriptor call failing in turn: ours, libtirpc's and the C library's.
// Cold: each failing round is the process's first StartSession, one process
// per allocation. Warm: one process, after a round without failure.
// Each run: no crash, a status stored by every step, nothing left behind
// (blocks and descriptors), and the next round succeeds.
#include <map>
#include <sstream>

#include "common.h"

namespace reliability {
namespace {

std::map<std::string, std::string> Fields(const std::string &line)
{
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    std::string word;
    in >> out["kind"];
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos)
            continue;
        out[word.substr(0, eq)] = word.substr(eq + 1);
        // The last field, in words.
        if (word.compare(0, eq, "problems") == 0) {
            std::string rest;
            std::getline(in, rest);
            out["problems"] += rest;
        }
    }
    return out;
}

class AllocationSweep : public TwoDatastores {
  protected:
    // The run's status and its output lines.
    struct Outcome {
        int status = -1;
        std::vector<std::string> lines;
    };
    Outcome Driver(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {NAS_RELIABILITY_HOST, "sweep"};
        for (const std::string &a : DriverDatastores())
            argv.push_back(a);
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::RunResult r =
            test_support::RunToEnd(argv, Inherited({std::string("LD_PRELOAD=") + NAS_ALLOC_SHIM}),
                                   std::chrono::seconds(600));
        return {r.status, r.Lines()};
    }
};

TEST_F(AllocationSweep, ColdRounds)
{
    Outcome base = Driver({"--fail", "0"});
    ASSERT_EQ(base.status, 0) << Describe(base.status);
    ASSERT_EQ(base.lines.size(), 1u);
    std::map<std::string, std::string> b = Fields(base.lines[0]);
    ASSERT_EQ(b["problems"], "none") << base.lines[0];
    const unsigned long total = std::stoul(b["reached"]);
    const long baseline = std::stol(b["outstanding"]);
    ASSERT_GT(total, 0u);

    // Every allocation: a run takes a few milliseconds. Every run is made,
    // so that a failure shows all the allocations that fail alike.
    unsigned long runs = 0, failures_seen = 0;
    std::vector<std::string> faults;
    for (unsigned long n = 1; n <= total; n++) {
        Outcome r = Driver({"--fail", std::to_string(n)});
        runs++;
        std::string line = r.lines.empty() ? "(no output)" : r.lines.back();
        std::map<std::string, std::string> f = Fields(line);
        failures_seen += f["failed"] == "1";
        // One-time caches of the libraries that a failure kept from being
        // made can only lower the count of blocks held afterwards.
        if (r.status != 0 || f["problems"] != "none" || f["failed"] != "1" ||
            std::stol(f["outstanding"]) > baseline)
            faults.push_back("allocation " + std::to_string(n) + ": " + Describe(r.status) + ": " +
                             line);
    }
    for (const std::string &fault : faults)
        ADD_FAILURE() << fault;
    std::printf(
        "cold sweep: %lu allocations in a round (%ld still held afterwards by the libraries' "
        "one-time state), %lu runs, %lu failures injected, %zu faults\n",
        total, baseline, runs, failures_seen, faults.size());
}

TEST_F(AllocationSweep, WarmRounds)
{
    Outcome r = Driver({"--warm", "--from", "1", "--step", "1"});
    ASSERT_FALSE(r.lines.empty()) << Describe(r.status);
    unsigned long runs = 0;
    bool ended = false;
    for (const std::string &line : r.lines) {
        std::map<std::string, std::string> f = Fields(line);
        if (f["kind"] == "warm-end") {
            ended = true;
            std::printf("warm sweep: %s allocations in a round, %lu runs\n", f["reached"].c_str(),
                        runs);
            continue;
        }
        runs += f["kind"] == "warm";
        EXPECT_EQ(f["problems"], "none") << line;
        if (f["kind"] == "warm" && f["problems"] == "none") {
            EXPECT_EQ(f["failed"], "1") << line;
        }
    }
    EXPECT_EQ(r.status, 0) << Describe(r.status) << ": " << r.lines.back();
    EXPECT_TRUE(ended) << "the sweep did not reach the end of the round: " << r.lines.back();
    EXPECT_GT(runs, 10u);
}

}  // namespace
}  // namespace reliability
