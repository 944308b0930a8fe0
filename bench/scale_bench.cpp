// STATX throughput with 1, 2, 4, 8 and 16 host threads, each on its own
// plugin session: against one nas-appliance process, against one process per
// thread, and bare libtirpc clients sending the plugin's STATX bytes to one
// appliance. In that table host threads and appliance processes run on
// disjoint CPU sets. Then the 16 threads on one appliance as a host runs
// them: host and appliance on every CPU, the plugin's threads and the bare
// clients each in a process of their own (this program again, --driver), in
// alternating rounds. Prints the figures and, with --out, writes them as a
// Markdown section.
//
// `scale_bench --driver plugin|bare --address A --dir DIR [--threads N]
// [--warmup-millis W] [--millis MS] [--appliance-pid P]` is that process: N
// threads of plugin sessions or bare clients on the appliance at A (exporting
// DIR), W ms of calls, then MS ms measured; it prints one line of figures per
// STATX (the process's CPU and switches, the appliance process's CPU).
// `/usr/bin/time`, `strace -c -f` and `perf stat` can be put around it.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "plugin_wire.h"

namespace {

using bench::Clock;
using bench::Format;

// The values are used as indexes in main: got's first dimension, busy, and the numbers that
// TurnOrder yields, cast to Setup. They have to stay 0, 1 and 2.
enum Setup { kOneAppliance, kApplianceEach, kBareOneAppliance };

// What a measured window cost, for the whole calling process and for the
// appliance process it was given.
struct Usage {
    double user = 0, sys = 0, appliance = 0;  // CPU seconds
    long voluntary = 0, involuntary = 0;      // context switches
};

// Reads running totals since each process began, so one reading means little and callers subtract
// two. RUSAGE_SELF covers all threads of this process, the pool's included. With a pid of 0 or
// less there is no appliance to read and its share stays 0.
Usage UsageNow(pid_t appliance)
{
    rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    Usage u;
    u.user =
        static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
    u.sys =
        static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
    u.voluntary = ru.ru_nvcsw;
    u.involuntary = ru.ru_nivcsw;
    u.appliance = appliance > 0 ? bench::ProcessCpuSeconds(appliance) : 0;
    return u;
}

Usage operator-(const Usage &a, const Usage &b)
{
    // Positional initialisation: the order has to follow Usage's declarations, where appliance
    // stands third, before the two switch counts.
    return {a.user - b.user, a.sys - b.sys, a.appliance - b.appliance, a.voluntary - b.voluntary,
            a.involuntary - b.involuntary};
}

// One measured window: STATX per second and what the window cost.
struct Window {
    double rate = -1;  // -1: a call failed
    uint64_t calls = 0;
    Usage spent;
};

// `threads` threads, each with its own session (or bare client) on
// addresses[i % addresses.size()], call for `warmup` seconds, then for
// `seconds` measured (with the usage of this process and of `appliance`).
Window Throughput(nas_host::Plugin *plugin, Setup setup, int threads,
                  const std::vector<std::string> &addresses, const bench::Sequence &reqs,
                  double seconds, double warmup = 0, pid_t appliance = -1)
{
    // ready counts the threads that are through their setup, whether it worked or not, so that one
    // failed session does not hold up the start. failed is only tested for being nonzero, after
    // the join.
    std::atomic<int> ready{0}, failed{0};
    std::atomic<bool> go{false}, stop{false};
    // Each thread's count so far, read at the window's edges.
    std::vector<std::atomic<uint64_t>> calls(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is taken by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because every thread is joined before this function's locals go.
        pool.emplace_back([&, t] {
            // With one address all threads share that appliance; with one address per thread each
            // gets its own. Four threads given 16 addresses use the first four.
            const std::string &address = addresses[static_cast<size_t>(t) % addresses.size()];
            std::unique_ptr<bench::PluginSession> s;
            std::unique_ptr<bench::BareClient> b;
            bool ok;
            if (setup == kBareOneAppliance) {
                // One full run before the window opens shows that the connection works and keeps
                // its cost out of the figures, as the first STATX does for a plugin session.
                b.reset(new bench::BareClient(address, reqs));
                ok = b->ready() && b->Run();
            } else {
                s.reset(new bench::PluginSession(plugin, address));
                ok = s->ready() && s->Run(bench::kStatx);  // the mount
            }
            if (!ok)
                ++failed;
            ++ready;
            // Bounded: the main thread sets go once every thread is ready.
            while (!go)
                std::this_thread::yield();
            // Only this thread writes its slot, so a plain store of the local count is enough and
            // no atomic addition is needed. Relaxed order will do, since the count guards no other
            // data.
            uint64_t n = 0;
            while (ok && !stop) {
                ok = b ? b->Run() : s->Run(bench::kStatx);
                n += ok;
                calls[static_cast<size_t>(t)].store(n, std::memory_order_relaxed);
            }
            // A failure noticed once stop is set is left out, because the window's figures have
            // been read by then. A thread whose setup failed skips the loop and may be counted a
            // second time here, which changes nothing, as any nonzero count voids the window.
            if (!ok && !stop)
                ++failed;
        });
    }
    // Adds up the slots one after another while the threads keep calling, so the sum is not a
    // snapshot of one instant. Both edges of the window are read the same way.
    auto total = [&] {
        uint64_t sum = 0;
        for (const auto &n : calls)
            sum += n.load(std::memory_order_relaxed);
        return sum;
    };
    // Polls up to 10000 times with a sleep of 1 ms, so for some ten seconds at least. go is set
    // afterwards in either case, because threads spinning on it could otherwise never be joined.
    for (int i = 0; i < 10000 && ready < threads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    go = true;
    if (warmup > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    // The readings nest: usage is taken first and last, the call count and the clock inside it.
    // What is read here is subtracted below, so calls made during the warm-up do not count.
    Usage before = UsageNow(appliance);
    uint64_t first = total();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    uint64_t last = total();
    // The time that really passed is the divisor, since a sleep may last longer than asked for.
    // 50000 calls in a measured 0.5 s give a rate of 100000.
    double took = bench::Seconds(Clock::now() - start);
    Usage after = UsageNow(appliance);
    // Set only after the closing readings, so that threads winding down do not lower the count or
    // the usage of the window.
    stop = true;
    for (auto &th : pool)
        th.join();
    Window w;
    // One failed thread voids the whole window: the caller gets the default rate of -1 and not a
    // rate from fewer threads.
    if (failed)
        return w;
    w.calls = last - first;
    w.rate = static_cast<double>(w.calls) / took;
    w.spent = after - before;
    return w;
}

// --- one side in a process of its own ------------------------------------------

// Per STATX of a window: the driver's CPU and switches, the appliance's CPU.
struct PerCall {
    double rate = -1, user_us = 0, sys_us = 0, appliance_us = 0, voluntary = 0, involuntary = 0;
};

// Turns a window's totals into costs per call: 0.3 s of user time over 100000 calls is 3 us each.
// A failed window, or one in which no call finished, comes back with rate -1, which also avoids a
// division by zero.
PerCall PerCallOf(const Window &w)
{
    PerCall p;
    if (w.rate < 0 || w.calls == 0)
        return p;
    double n = static_cast<double>(w.calls);
    p.rate = w.rate;
    p.user_us = w.spent.user * 1e6 / n;
    p.sys_us = w.spent.sys * 1e6 / n;
    p.appliance_us = w.spent.appliance * 1e6 / n;
    p.voluntary = static_cast<double>(w.spent.voluntary) / n;
    p.involuntary = static_cast<double>(w.spent.involuntary) / n;
    return p;
}

// RunDriver's pattern for the line that Driver prints. The labels and their order must match that
// printf, or sscanf stops early and the run counts as failed. The number of decimals may differ,
// as %lf accepts either.
const char kLineFormat[] = "rate %lf user_us %lf sys_us %lf appliance_us %lf voluntary %lf "
                           "involuntary %lf";

// Returns the process's exit status, which RunDriver checks before it parses anything. The
// messages here go to stderr, because RunDriver reads stdout from its first character and expects
// the line of figures there.
int Driver(bool plugin, const std::string &address, const std::string &dir, int threads,
           uint64_t warmup_ms, uint64_t millis, pid_t appliance)
{
    bench::Sequence reqs;
    // Captured for either side, although Throughput hands the requests only to bare clients.
    if (!bench::CaptureRequests(NAS_PLUGIN_SO, address, dir, bench::kStatx, &reqs)) {
        fprintf(stderr, "scale_bench: cannot capture the STATX compound\n");
        return 1;
    }
    // Loads the plugin once for the whole process. The sessions that Throughput opens borrow it,
    // so base has to outlive that call.
    bench::PluginSession base(NAS_PLUGIN_SO, address);
    if (!base.ready())
        return 1;
    PerCall p = PerCallOf(Throughput(&base.plugin(), plugin ? kOneAppliance : kBareOneAppliance,
                                     threads, {address}, reqs, static_cast<double>(millis) / 1000,
                                     static_cast<double>(warmup_ms) / 1000, appliance));
    if (p.rate < 0) {
        fprintf(stderr, "scale_bench: a STATX failed\n");
        return 1;
    }
    printf("rate %.0f user_us %.2f sys_us %.2f appliance_us %.2f voluntary %.3f involuntary %.3f\n",
           p.rate, p.user_us, p.sys_us, p.appliance_us, p.voluntary, p.involuntary);
    return 0;
}

// Runs this program's driver on `cpus` and reads its line; rate -1 on failure.
PerCall RunDriver(const std::vector<std::string> &args, const std::vector<int> &cpus)
{
    PerCall p;
    int out[2];
    if (pipe(out) != 0)
        return p;
    // On Linux this link leads to the running program itself, so the driver is the same binary
    // whatever the working directory or the name it was started by.
    std::vector<std::string> argv = {"/proc/self/exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        bench::PinTo(cpus);
        // The driver's stdout becomes the pipe while its stderr stays the parent's, so its
        // messages still show. The two original descriptors can go, as the copy at 1 remains open
        // across execv.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char *> v;
        // execv wants an array of mutable pointers ended by a null. They point into the strings of
        // argv, which must stay unchanged until the call.
        for (std::string &a : argv)
            v.push_back(&a[0]);
        v.push_back(nullptr);
        execv(v[0], v.data());
        // Reached only if execv fails. _exit leaves without running the exit handlers or flushing
        // the stdio buffers inherited from the parent, and the nonzero status tells the parent
        // that the run failed.
        _exit(127);
    }
    // The parent has to give up its own write end, or the read loop below would never see the end
    // of the data.
    close(out[1]);
    std::string text;
    char buf[512];
    // Reads to the end before waiting for the child, so that the child can't block on a full pipe
    // while the parent waits for it. After a failed fork pid is -1 and the loop is skipped.
    for (ssize_t n; pid > 0 && (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    bool ok = pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (!ok || sscanf(text.c_str(), kLineFormat, &p.rate, &p.user_us, &p.sys_us, &p.appliance_us,
                      &p.voluntary, &p.involuntary) != 6) {
        // sscanf may have stored a rate before it stopped at a later field, so the mark of failure
        // is set again.
        p.rate = -1;
    }
    return p;
}

// The plugin against the bare clients, `threads` each, on one appliance
// with every CPU open to both: the section's text, or "" on failure.
std::string SharedCpus(const std::vector<int> &all, int threads, uint64_t rounds,
                       uint64_t warmup_ms, uint64_t millis)
{
    // Declared before the appliance that exports it, so the directory is destroyed after it.
    nas::TempDir dir;
    nastest::WriteFile(dir.path() + "/f.vmdk", std::string(1u << 20, 'f'));
    bench::ApplianceProcess app(NAS_APPLIANCE, dir.path(), all);
    if (!app.ready())
        return "";
    // Index 0 is the plugin and 1 the bare clients, here as in got, rate and the table below. The
    // strings are also the exact values that --driver accepts.
    const char *const names[2] = {"plugin", "bare"};
    std::vector<PerCall> got[2];
    std::vector<double> ratios;
    for (uint64_t r = 0; r < rounds; ++r) {
        double rate[2];
        for (int s : bench::TurnOrder(static_cast<int>(r), 2)) {
            PerCall p = RunDriver(
                {"--driver", names[s], "--address", app.address(), "--dir", dir.path(), "--threads",
                 std::to_string(threads), "--warmup-millis", std::to_string(warmup_ms), "--millis",
                 std::to_string(millis), "--appliance-pid", std::to_string(app.pid())},
                all);
            // One failed run drops the whole section, and main takes the empty text as a reason to
            // exit with 1.
            if (p.rate < 0)
                return "";
            got[s].push_back(p);
            rate[s] = p.rate;
        }
        // Divided within the round, so that a slow drift of the machine touches both sides alike.
        // The median of these is not the ratio of the medians: plugin rates 90, 100, 120 against
        // bare 100, 80, 100 give 0.9, 1.25, 1.2 and so 1.2, where the medians alone would give
        // 1.0.
        ratios.push_back(rate[0] / rate[1]);
    }
    // The pointer to member picks the column, so one helper serves every figure of PerCall.
    auto med = [&](int s, double PerCall::*field) {
        std::vector<double> v;
        for (const PerCall &p : got[s])
            v.push_back(p.*field);
        return bench::Median(v);
    };
    std::string text =
        Format("\n### %d threads on one appliance, every CPU shared\n\n"
               "As a host runs them: the %d threads and the one nas-appliance process on\n"
               "all %zu CPUs (CPUs %s), the plugin's sessions and the bare clients each\n"
               "in a process of its own (`scale_bench --driver plugin|bare`), %llu rounds\n"
               "alternating which goes first; each process calls for %.2f s before its\n"
               "%.2f s measured (until the kernel has settled where the threads run, the\n"
               "rates are not those that follow). Medians of the rounds; per STATX, the\n"
               "driver process's CPU and voluntary context switches and the appliance\n"
               "process's CPU.\n\n"
               "| side | STATX/s | user (us) | system (us) | switches | appliance CPU (us) |\n"
               "|---|---|---|---|---|---|\n",
               threads, threads, all.size(), bench::CpuText(all).c_str(),
               static_cast<unsigned long long>(rounds), static_cast<double>(warmup_ms) / 1000,
               static_cast<double>(millis) / 1000);
    for (int s = 0; s < 2; ++s) {
        text += Format("| %s | %.0f | %.2f | %.2f | %.2f | %.2f |\n",
                       s == 0 ? "plugin" : "bare libtirpc", med(s, &PerCall::rate),
                       med(s, &PerCall::user_us), med(s, &PerCall::sys_us),
                       med(s, &PerCall::voluntary), med(s, &PerCall::appliance_us));
    }
    bench::Summary ratio = bench::Summarize(ratios);
    // The goal is judged on the unrounded median, while the table shows three decimals: 0.9996 is
    // printed as 1.000 and still counts as missed.
    text += Format("\n| figure | value | goal |\n|---|---|---|\n"
                   "| %d threads on one appliance, every CPU shared, plugin / bare, per round | "
                   "**%.3f** (IQR %.3f-%.3f, rounds %.3f-%.3f) | at least 1.0: %s |\n",
                   threads, ratio.median, ratio.q1, ratio.q3, ratio.min, ratio.max,
                   ratio.median >= 1.0 ? "met" : "missed");
    return text;
}

}  // namespace

int main(int argc, char **argv)
{
    // Looks for the driver mode before the normal flags are parsed, as the flag table further down
    // does not know --driver. It may stand anywhere but needs a word after it; the first one found
    // decides.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) != "--driver")
            continue;
        std::string side = argv[i + 1], address, dir;
        // An appliance pid of 0 means none was given: UsageNow then reports no appliance CPU.
        uint64_t threads = 16, warmup = 500, millis = 2000, appliance = 0;
        // The flags with text values are taken out by hand, because the table given to ParseFlags
        // holds only numbers. What remains, with the program's name in front, goes to ParseFlags.
        std::vector<char *> rest = {argv[0]};
        for (int j = 1; j < argc; ++j) {
            std::string a = argv[j];
            if (j + 1 < argc && (a == "--address" || a == "--dir"))
                (a == "--address" ? address : dir) = argv[++j];
            else if (j + 1 < argc && a == "--driver")
                ++j;
            else
                rest.push_back(argv[j]);
        }
        // The call needs a string for its last argument; nothing reads it afterwards.
        std::string unused;
        if ((side != "plugin" && side != "bare") || address.empty() || dir.empty() ||
            !bench::ParseFlags(static_cast<int>(rest.size()), rest.data(),
                               "scale_bench --driver plugin|bare --address A --dir DIR "
                               "[--threads N] [--warmup-millis W] [--millis MS] "
                               "[--appliance-pid P]",
                               {{"--threads", &threads},
                                {"--warmup-millis", &warmup},
                                {"--millis", &millis},
                                {"--appliance-pid", &appliance}},
                               &unused) ||
            threads == 0 || millis == 0) {
            return 2;
        }
        return Driver(side == "plugin", address, dir, static_cast<int>(threads), warmup, millis,
                      static_cast<pid_t>(appliance));
    }

    uint64_t rounds = 3, millis = 500, max_threads = 16;
    uint64_t shared_rounds = 10, shared_warmup = 2000, shared_millis = 2000;
    std::string out;
    // --shared-warmup-millis is the only number that may be 0; the drivers then measure from the
    // moment their threads are let go. At least one thread is required, which keeps counts from
    // being empty below.
    if (!bench::ParseFlags(argc, argv,
                           "scale_bench [--rounds R] [--millis MS] [--max-threads N] "
                           "[--shared-rounds R] [--shared-warmup-millis W] "
                           "[--shared-millis MS] [--out FILE]",
                           {{"--rounds", &rounds},
                            {"--millis", &millis},
                            {"--max-threads", &max_threads},
                            {"--shared-rounds", &shared_rounds},
                            {"--shared-warmup-millis", &shared_warmup},
                            {"--shared-millis", &shared_millis}},
                           &out) ||
        rounds == 0 || millis == 0 || max_threads == 0 || shared_rounds == 0 ||
        shared_millis == 0) {
        return 2;
    }
    // Taken before PinTo narrows this process to the host's half, since the last section needs the
    // full set.
    std::vector<int> all = bench::AllowedCpus(), host, peer;
    bench::SplitCpus(&host, &peer);
    std::vector<int> counts;
    // Doubles up to --max-threads but never past 16: a limit of 12 gives 1, 2, 4 and 8, and most
    // is then 8.
    for (int t = 1; t <= static_cast<int>(max_threads) && t <= 16; t *= 2)
        counts.push_back(t);
    const int most = counts.back();
    const double secs = static_cast<double>(millis) / 1000;
    const size_t last = counts.size() - 1;
    // [setup][count index] -> samples
    std::vector<std::vector<std::vector<double>>> got(
        3, std::vector<std::vector<double>>(counts.size()));
    // The appliance's CPUs busy during the most threads' runs on one appliance.
    std::vector<double> busy[3];
    {
        // This block's end matters: the session, the appliances and the directory are gone before
        // SharedCpus starts an appliance of its own.
        nas::TempDir dir;
        nastest::WriteFile(dir.path() + "/f.vmdk", std::string(1u << 20, 'f'));
        std::vector<std::unique_ptr<bench::ApplianceProcess>> apps;
        std::vector<std::string> each;
        // One appliance for each thread of the largest run, all on the same directory and the same
        // CPUs. They stay up through every setup, so smaller runs leave some of them idle.
        for (int i = 0; i < most; ++i) {
            apps.emplace_back(new bench::ApplianceProcess(NAS_APPLIANCE, dir.path(), peer));
            if (!apps.back()->ready()) {
                fprintf(stderr, "scale_bench: no appliance at %s\n",
                        apps.back()->address().c_str());
                return 1;
            }
            each.push_back(apps.back()->address());
        }
        // The setups with a single appliance use the first one, which is why its pid is the one
        // measured below.
        std::vector<std::string> one = {each[0]};
        bench::Sequence reqs;
        // Pinning comes before the pool's threads exist, because on Linux a new thread inherits
        // the CPU mask of the thread that creates it.
        if (!bench::PinTo(host) ||
            !bench::CaptureRequests(NAS_PLUGIN_SO, one[0], dir.path(), bench::kStatx, &reqs)) {
            fprintf(stderr, "scale_bench: cannot capture the STATX compound\n");
            return 1;
        }

        // Holds the loaded plugin for all the sessions that the rounds open, and so must outlive
        // them.
        bench::PluginSession base(NAS_PLUGIN_SO, one[0]);
        if (!base.ready())
            return 1;
        for (uint64_t r = 0; r < rounds + 1; ++r) {
            for (size_t c = 0; c < counts.size(); ++c) {
                // The turn number grows by one from each thread count to the next and carries on
                // across rounds, so the order changes within a round too. With five counts, round
                // 1 at index 2 is turn 7.
                for (int s : bench::TurnOrder(static_cast<int>(r * counts.size() + c), 3)) {
                    Setup setup = static_cast<Setup>(s);
                    Window w = Throughput(&base.plugin(), setup, counts[c],
                                          setup == kApplianceEach ? each : one, reqs, secs, 0,
                                          apps[0]->pid());
                    if (w.rate < 0) {
                        fprintf(stderr, "scale_bench: a STATX failed (%d threads)\n", counts[c]);
                        return 1;
                    }
                    if (r == 0)
                        continue;  // round 0 warms up
                    got[static_cast<size_t>(s)][c].push_back(w.rate);
                    // CPU seconds over the window's length give the number of CPUs kept busy: 1.5
                    // s in a 0.5 s window is 3. With an appliance per thread the load is spread
                    // over processes that are not measured, so that setup is left out.
                    if (c == last && setup != kApplianceEach)
                        busy[s].push_back(w.spent.appliance / secs);
                }
            }
        }
    }
    auto med = [&](Setup s, size_t c) { return bench::Median(got[s][c]); };

    std::string text =
        Format("## Scale: STATX from several host threads\n\n"
               "Each host thread on its own session of the shipped plugin (one plugin,\n"
               "loaded once), STATX of one file for %.2f s; host threads on CPUs %s\n"
               "(%zu), every nas-appliance process on CPUs %s. Setups: one appliance\n"
               "process for all threads; one appliance process per thread; bare libtirpc\n"
               "clients (one per thread) sending the plugin's STATX bytes to one appliance.\n"
               "%llu rounds after a warm-up round, the setups alternating their order;\n"
               "medians of STATX per second.\n\n"
               "| threads | one appliance | appliance per thread | bare, one appliance |\n"
               "|---|---|---|---|\n",
               secs, bench::CpuText(host).c_str(), host.size(), bench::CpuText(peer).c_str(),
               static_cast<unsigned long long>(rounds));
    for (size_t c = 0; c < counts.size(); ++c) {
        text += Format("| %d | %.0f | %.0f | %.0f |\n", counts[c], med(kOneAppliance, c),
                       med(kApplianceEach, c), med(kBareOneAppliance, c));
    }
    // The goal can't ask for more than the host threads' CPUs allow. With 8 of them it is 0.8 x 8
    // = 6.40 times the rate of one thread.
    double cores = static_cast<double>(std::min<size_t>(16, host.size()));
    double scale = med(kApplianceEach, last) / med(kApplianceEach, 0);
    // A ratio of two medians over all rounds, unlike the per-round ratios that SharedCpus
    // summarises.
    double vs_bare = med(kOneAppliance, last) / med(kBareOneAppliance, last);
    text += Format("\nWith %d threads on one appliance, that appliance process kept %.1f of its\n"
                   "%zu CPUs busy under the plugin's sessions and %.1f under the bare clients\n"
                   "(medians): where it nears all of them, the appliance and not the client\n"
                   "sets the rate, and the plugin / bare figure below says little of the\n"
                   "plugin; the section after this one shares every CPU.\n",
                   most, bench::Median(busy[kOneAppliance]), peer.size(),
                   bench::Median(busy[kBareOneAppliance]));
    text += Format("\n| figure | value | goal |\n|---|---|---|\n"
                   "| %d threads, appliance per thread / 1 thread | **%.2f** | at least 0.8 x "
                   "min(16, %zu) = %.2f: %s |\n"
                   "| %d threads on one appliance, plugin / bare | **%.3f** | at least 0.8: %s |\n",
                   most, scale, host.size(), 0.8 * cores, scale >= 0.8 * cores ? "met" : "missed",
                   most, vs_bare, vs_bare >= 0.8 ? "met" : "missed");
    if (most < 16) {
        text += Format("\nOnly up to %d threads were run (--max-threads).\n", most);
    }

    // This process is still pinned to the host's half here. That does not limit the section, as
    // the appliance and each driver are given the full set themselves.
    std::string shared = SharedCpus(all, most, shared_rounds, shared_warmup, shared_millis);
    if (shared.empty()) {
        fprintf(stderr, "scale_bench: the run on shared CPUs failed\n");
        return 1;
    }
    text += shared;
    text += Format("\nCommand: `%s --rounds %llu --millis %llu --shared-rounds %llu "
                   "--shared-warmup-millis %llu --shared-millis %llu` (`make bench`).\n",
                   argv[0], static_cast<unsigned long long>(rounds),
                   static_cast<unsigned long long>(millis),
                   static_cast<unsigned long long>(shared_rounds),
                   static_cast<unsigned long long>(shared_warmup),
                   static_cast<unsigned long long>(shared_millis));
    return bench::Report(text, out) ? 0 : 1;
}
