// STATX throughput with 1, 2, 4, 8 and 16 host threads, each on its own
// plugin session: against one nas-appliance process, against one process per
// thread, and bare libtirpc clients sending the plugin's STATX bytes to one
// appliance (so that the plugin, not the appliance, is what is measured).
// Host threads and appliance processes run on disjoint CPU sets. Prints the
// figures and, with --out, writes them as a Markdown section.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "plugin_wire.h"

namespace {

using bench::Clock;
using bench::Format;

// Measures how STATX throughput grows with the number of host threads. main starts the appliances,
// captures the request bytes for the bare clients, then walks rounds, thread counts and setups,
// calling Throughput for each combination and keeping the results in got, which the Setup values 0
// to 2 index directly. Throughput lets its threads connect first, releases them together and
// divides their successful calls by the time measured. The medians of those samples make the table
// and the two goal figures.
enum Setup { kOneAppliance, kApplianceEach, kBareOneAppliance };

// STATX per second of `threads` threads for `seconds`, each with its own
// session (or bare client) on addresses[i % addresses.size()]; -1 on failure.
double Throughput(nas_host::Plugin *plugin, Setup setup, int threads,
                  const std::vector<std::string> &addresses, const bench::Sequence &reqs,
                  double seconds)
{
    // ready and failed carry news from the threads to the main thread, go and stop the other way;
    // as atomics they can be polled without a lock.
    std::atomic<int> ready{0}, failed{0};
    std::atomic<bool> go{false}, stop{false};
    // One slot per thread, so the threads need no lock to write; the main thread reads the slots
    // after the joins.
    std::vector<uint64_t> calls(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const std::string &address = addresses[static_cast<size_t>(t) % addresses.size()];
            std::unique_ptr<bench::PluginSession> s;
            std::unique_ptr<bench::BareClient> b;
            bool ok;
            if (setup == kBareOneAppliance) {
                b.reset(new bench::BareClient(address, reqs));
                // The first Run comes before the clock starts, so connecting and the first call
                // stay out of the timed span.
                ok = b->ready() && b->Run();
            } else {
                s.reset(new bench::PluginSession(plugin, address));
                ok = s->ready() && s->Run(bench::kStatx);  // the mount
            }
            if (!ok)
                ++failed;
            // Raised after a failed setup as well, or the main thread would wait some ten seconds
            // for a thread that has already given up.
            ++ready;
            // Bounded: the main thread sets go once every thread is ready.
            while (!go)
                std::this_thread::yield();
            uint64_t n = 0;
            // A failed setup skips this loop. stop is read between calls, so a call under way when
            // it is set still finishes and is counted.
            while (ok && !stop) {
                ok = b ? b->Run() : s->Run(bench::kStatx);
                n += ok;
            }
            // A failure seen after stop does not void the sample. A failed setup can be counted a
            // second time here, which changes nothing because failed is only tested for zero.
            if (!ok && !stop)
                ++failed;
            calls[static_cast<size_t>(t)] = n;
        });
    }
    for (int i = 0; i < 10000 && ready < threads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // sleep_for may oversleep, so the rate uses the time measured, not the time asked for: 50,200
    // calls in 0.502 s give 100,000 per second.
    auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    double took = bench::Seconds(Clock::now() - start);
    for (auto &th : pool)
        th.join();
    // One failing thread voids the whole sample, since its missing calls would otherwise pass for
    // low throughput.
    if (failed)
        return -1;
    uint64_t total = 0;
    for (uint64_t n : calls)
        total += n;
    return static_cast<double>(total) / took;
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t rounds = 3, millis = 500, max_threads = 16;
    std::string out;
    // Zeros are refused because zero rounds would leave the medians without samples and zero
    // threads would leave counts empty.
    if (!bench::ParseFlags(
            argc, argv, "scale_bench [--rounds R] [--millis MS] [--max-threads N] [--out FILE]",
            {{"--rounds", &rounds}, {"--millis", &millis}, {"--max-threads", &max_threads}},
            &out) ||
        rounds == 0 || millis == 0 || max_threads == 0) {
        return 2;
    }
    std::vector<int> host, peer;
    bench::SplitCpus(&host, &peer);
    std::vector<int> counts;
    // Doubling from 1 means that --max-threads 6 runs 1, 2 and 4 threads, and most is then 4; 100
    // stops at 16.
    for (int t = 1; t <= static_cast<int>(max_threads) && t <= 16; t *= 2)
        counts.push_back(t);
    const int most = counts.back();

    // Declared before apps and so destroyed after them: the directory outlives the processes that
    // serve it.
    nas::TempDir dir;
    nastest::WriteFile(dir.path() + "/f.vmdk", std::string(1u << 20, 'f'));
    std::vector<std::unique_ptr<bench::ApplianceProcess>> apps;
    std::vector<std::string> each;
    // As many processes as the largest count needs, started once; with fewer threads the later
    // ones are left without calls.
    for (int i = 0; i < most; ++i) {
        apps.emplace_back(new bench::ApplianceProcess(NAS_APPLIANCE, dir.path(), peer));
        if (!apps.back()->ready()) {
            fprintf(stderr, "scale_bench: no appliance at %s\n", apps.back()->address().c_str());
            return 1;
        }
        each.push_back(apps.back()->address());
    }
    // With a single address the modulo in Throughput sends all threads to the first appliance.
    std::vector<std::string> one = {each[0]};
    bench::Sequence reqs;
    // Pinning comes before any thread pool is made, because a new Linux thread inherits the CPU
    // mask of its creator. The bytes are captured from the same appliance that the bare clients
    // later send them to.
    if (!bench::PinTo(host) ||
        !bench::CaptureRequests(NAS_PLUGIN_SO, one[0], dir.path(), bench::kStatx, &reqs)) {
        fprintf(stderr, "scale_bench: cannot capture the STATX compound\n");
        return 1;
    }

    // Holds the plugin that the sessions in Throughput are opened on, so it must live until the
    // last sample is taken.
    bench::PluginSession base(NAS_PLUGIN_SO, one[0]);
    if (!base.ready())
        return 1;
    const double secs = static_cast<double>(millis) / 1000;
    // [setup][count index] -> samples
    std::vector<std::vector<std::vector<double>>> got(
        3, std::vector<std::vector<double>>(counts.size()));
    for (uint64_t r = 0; r < rounds + 1; ++r) {
        for (size_t c = 0; c < counts.size(); ++c) {
            // The turn number goes up by one per thread count and runs on across rounds: with five
            // counts, round 1 starts at turn 5.
            for (int s : bench::TurnOrder(static_cast<int>(r * counts.size() + c), 3)) {
                Setup setup = static_cast<Setup>(s);
                double v = Throughput(&base.plugin(), setup, counts[c],
                                      setup == kApplianceEach ? each : one, reqs, secs);
                if (v < 0) {
                    fprintf(stderr, "scale_bench: a STATX failed (%d threads)\n", counts[c]);
                    return 1;
                }
                if (r > 0)
                    got[static_cast<size_t>(s)][c].push_back(v);  // round 0 warms up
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
    size_t last = counts.size() - 1;
    // Speed-up cannot be expected beyond the CPUs the host threads have: with 8 of them the goal
    // is 0.8 x 8 = 6.40 times the one-thread rate.
    double cores = static_cast<double>(std::min<size_t>(16, host.size()));
    double scale = med(kApplianceEach, last) / med(kApplianceEach, 0);
    // Both sides use the same single appliance, so its own limit weighs on both and the quotient
    // shows what the plugin costs.
    double vs_bare = med(kOneAppliance, last) / med(kBareOneAppliance, last);
    text += Format("\n| figure | value | goal |\n|---|---|---|\n"
                   "| %d threads, appliance per thread / 1 thread | **%.2f** | at least 0.8 x "
                   "min(16, %zu) = %.2f: %s |\n"
                   "| %d threads on one appliance, plugin / bare | **%.3f** | at least 0.8: %s |\n",
                   most, scale, host.size(), 0.8 * cores, scale >= 0.8 * cores ? "met" : "missed",
                   most, vs_bare, vs_bare >= 0.8 ? "met" : "missed");
    if (most < 16) {
        text += Format("\nOnly up to %d threads were run (--max-threads).\n", most);
    }
    text +=
        Format("\nCommand: `%s --rounds %llu --millis %llu` (`make bench`).\n", argv[0],
               static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(millis));
    // A missed goal is printed but does not change the exit status.
    return bench::Report(text, out) ? 0 : 1;
}
