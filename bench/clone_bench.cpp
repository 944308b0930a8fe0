// A synchronous same-appliance clone of a large file through the shipped
// plugin (loaded by the host harness, CLONEFILE on a session) against the
// bare COPY compound and the copy_file_range loop, in one run; then the fixed
// cost of the clone's orchestration, from clones of a small file.
// Prints the figures and, with --out, writes them as a Markdown section.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "nas_host.h"

namespace {

// Measures one large file copied three ways in interleaved rounds, then a small file copied two
// ways, and renders the timings as Markdown. Bench owns the temporary directory, the in-process
// appliance, the raw clients and the plugin session; its large and small runs fill plain sample
// structs that Render reads afterwards. Each round readies a destination outside the timed part,
// runs the copy and keeps the figures unless it is a warm-up. The report is written only if every
// copy succeeded, the compared files match and the session closed without warnings.
constexpr const char *kExport = "/vol/ds1";
constexpr const char *kMount = "/vmfs/volumes/ds1";
constexpr double kGoalBare = 1.03;  // the orchestration costs nothing next to the copy
constexpr double kGoalPhysical = 1.05;
constexpr uint64_t kSmallSize = 4096;

// The values index the per-side arrays, and kSides is their length, so a new side also needs a
// name, a destination file and a branch in LargeTurn.
enum Side : int { kClone, kBare, kBaseline, kSides };
const char *const kSideNames[kSides] = {"clone", "bare", "base"};

// What one clone through the plugin sent and cost.
struct CloneSample {
    double seconds = 0;
    bench::Cpu thread;  // the calling thread: everything the plugin does
    // nulls and connections are differences of the appliance's running counters, while compounds
    // is the length of a record list cleared before the call.
    uint64_t compounds = 0, nulls = 0, connections = 0;
    std::vector<std::string> tags;
};

// The plugin with one session on the appliance, ended and shut down on
// destruction. Clone records what each call sent and cost.
class PluginClone {
  public:
    PluginClone(nas::Appliance *app, std::string *error) : app_(app)
    {
        plugin_ = nas_host::Plugin::Load(NAS_PLUGIN_SO, error);
        if (!plugin_)
            return;
        if (plugin_->Init() != VIX_OK) {
            *error = "Init failed";
            // Dropping the plugin here keeps Close from calling Done after a failed Init. A failed
            // StartSession below keeps it, because Init succeeded and Done is then due.
            plugin_.reset();
            return;
        }
        // The parameters hold a pointer into this string, so it is kept as a member that lives as
        // long as the session.
        address_ = app->address();
        VixDiskLibNasPluginDataStoreParams ds = bench::Datastore(address_, kExport, kMount);
        if (plugin_->StartSession(&ds, nullptr, &id_) != VIX_OK) {
            *error = "StartSession failed";
            id_ = 0;
        }
    }
    ~PluginClone() { Close(); }
    // Ends the session and shuts the plugin down; true if the session ended
    // cleanly. Idempotent.
    bool Close()
    {
        // The session ends before Done, and the plugin object goes last. With no session this
        // counts as a clean end, so the destructor can call Close again after Finish has done so.
        bool ok = id_ == 0 || plugin_->EndSession(id_) == VIX_OK;
        id_ = 0;
        if (plugin_)
            plugin_->Done();
        plugin_.reset();
        return ok;
    }
    bool ready() const { return plugin_ && id_ != 0; }

    // CLONEFILE of mount-relative `src` to `dst` (flags 0: synchronous, not
    // guarded); false unless it answered VIX_OK and the appliance saw exactly
    // one COPY, with every compound succeeding.
    bool Clone(const std::string &src, const std::string &dst, CloneSample *s)
    {
        const std::string from = std::string(kMount) + "/" + src,
                          to = std::string(kMount) + "/" + dst;
        // Clearing the records and reading the counters before the call ties what is found
        // afterwards to this clone alone. Other traffic to the appliance in between would be
        // counted too, so the sides must not overlap.
        app_->ClearRecords();
        uint64_t nulls = app_->NullCalls(), conns = app_->ConnectionsAccepted();
        // The CPU reading starts before the clock and ends after it, so the getrusage calls stay
        // out of the wall time.
        bench::Cpu cpu = bench::CpuNow(RUSAGE_THREAD);
        auto start = bench::Clock::now();
        VixError rc = plugin_->Clone(id_, from.c_str(), to.c_str(), 0, nullptr, nullptr);
        s->seconds = bench::Seconds(bench::Clock::now() - start);
        s->thread = bench::CpuNow(RUSAGE_THREAD) - cpu;
        s->nulls = app_->NullCalls() - nulls;
        s->connections = app_->ConnectionsAccepted() - conns;
        // The records are fetched once both readings are taken, so neither figure includes the
        // copying and scanning of the list.
        std::vector<nas::CompoundRecord> recs = app_->Records();
        s->compounds = recs.size();
        s->tags.clear();
        int copies = 0;
        bool all_ok = true;
        for (const nas::CompoundRecord &r : recs) {
            s->tags.push_back(r.tag);
            // The comparison adds 1 for each COPY. A clone that succeeded without any COPY, or
            // with two, is rejected, since its time would not compare with the single bare COPY.
            copies += r.tag == "COPY";
            all_ok = all_ok && r.status == 0;
        }
        return rc == VIX_OK && copies == 1 && all_ok;
    }

  private:
    nas::Appliance *app_;
    std::unique_ptr<nas_host::Plugin> plugin_;
    std::string address_;
    VixDiskLibNasPluginSessionID id_ = 0;
};

std::string Join(const std::vector<std::string> &v)
{
    std::string out;
    for (const std::string &s : v)
        out += (out.empty() ? "" : ", ") + s;
    return out;
}

// One side of a round: its destination made ready and every dirty page
// written back (neither timed), then the copy.
struct Turn {
    double seconds = 0;
    bench::Cpu process, thread;  // all threads; the calling thread
    CloneSample clone;           // the clone side only
};

// Everything the large-file rounds measured (timed rounds only).
struct LargeRun {
    std::vector<double> secs[kSides], process_cpu[kSides], thread_cpu[kSides];
    // Both times of a ratio come from the same round, so slow drift of the machine affects them
    // alike.
    std::vector<double> ratio_bare, ratio_base;  // clone over each baseline, per round
    std::vector<uint64_t> trips, nulls, conns;
    std::vector<std::string> tags;  // of the last clone
};

// Clones of the small file alternating with bare COPYs of it.
struct SmallRun {
    // cpu holds one user plus system total per clone, for the median; cpu_sum keeps the two apart,
    // for their shares over all clones.
    std::vector<double> clone, bare, cpu;
    bench::Cpu cpu_sum;
};

// The appliance exporting a temporary directory, the plugin with a session
// on it, and the raw client's COPYs of the large and the small file.
class Bench {
  public:
    Bench(const nas::ApplianceOptions &options, uint64_t size, std::string *error)
        : local_(dir_.path() + "/"), app_(options)
    {
        // The sources must exist before the raw clients are built, since each of those looks up
        // its source's handle while being constructed.
        if (!bench::MakeSource(local_ + "src.vmdk", size) ||
            !bench::MakeSource(local_ + "small.vmdk", kSmallSize)) {
            *error = std::string("preparing files: ") + std::strerror(errno);
            return;
        }
        // The export is added and the server started before any client connects to it below.
        app_.AddExport(kExport, dir_.path());
        app_.Start();
        const std::string exp = std::string(kExport) + "/";
        bare_ = std::make_unique<bench::BareCopy>(app_, exp + "src.vmdk", exp + kDst[kBare]);
        bare_small_ =
            std::make_unique<bench::BareCopy>(app_, exp + "small.vmdk", exp + "small_copy.vmdk");
        // A failing plugin set-up leaves its message in error. If that is still empty although
        // something is not ready, the fault lies with a raw client, which reports no text of its
        // own.
        plugin_ = std::make_unique<PluginClone>(&app_, error);
        ready_ = bare_->ready() && bare_small_->ready() && plugin_->ready();
        if (!ready_ && error->empty())
            *error = "the raw client's set-up failed";
    }
    bool ready() const { return ready_; }

    // `rounds` timed rounds after kWarmup others; false if any copy failed or
    // a copy differs from its source.
    bool Large(uint64_t rounds, bool verbose, LargeRun *run)
    {
        // Rounds -2 and -1 are warm-ups: they run and must succeed but are not recorded. With 24
        // timed rounds the orders used are numbers 2 to 25, so each of the six occurs four times
        // in the timed part.
        for (int round = -kWarmup; round < static_cast<int>(rounds); ++round) {
            // Results are stored by side, not by turn, so the recording below does not depend on
            // the order in which the sides ran.
            Turn t[kSides];
            for (int side : bench::TurnOrder(round + kWarmup, kSides)) {
                if (!LargeTurn(static_cast<Side>(side), &t[side])) {
                    std::fprintf(stderr, "clone_bench: %s failed\n", kSideNames[side]);
                    return false;
                }
                if (verbose)
                    std::fprintf(stderr, "%d %s %.3f\n", round, kSideNames[side], t[side].seconds);
            }
            if (round < 0)
                continue;
            for (int side = 0; side < kSides; ++side) {
                run->secs[side].push_back(t[side].seconds);
                run->process_cpu[side].push_back(t[side].process.total());
                run->thread_cpu[side].push_back(t[side].thread.total());
            }
            run->ratio_bare.push_back(t[kClone].seconds / t[kBare].seconds);
            run->ratio_base.push_back(t[kClone].seconds / t[kBaseline].seconds);
            const CloneSample &c = t[kClone].clone;
            run->trips.push_back(c.compounds + c.nulls);
            run->nulls.push_back(c.nulls);
            run->conns.push_back(c.connections);
            // Overwritten each round, so the tags of the final timed clone are the ones that
            // remain.
            run->tags = c.tags;
        }
        // Only the files left by the last round are compared, after all timing is done, so reading
        // them back disturbs no measurement.
        for (int side = 0; side < kSides; ++side) {
            if (!bench::SameContent(local_ + "src.vmdk", local_ + kDst[side])) {
                std::fprintf(stderr, "clone_bench: the %s copy differs from its source\n",
                             kSideNames[side]);
                return false;
            }
        }
        return true;
    }

    // `count` pairs after kWarmup others; false if any failed or the clone
    // differs from its source.
    bool Small(uint64_t count, SmallRun *run)
    {
        for (uint64_t i = 0; i < count + kWarmup; ++i) {
            // Two sides have two orders, so even pairs run the clone first and odd pairs the bare
            // COPY first. Side 0 is the clone here.
            for (int side : bench::TurnOrder(static_cast<int>(i), 2)) {
                CloneSample cs;
                bool ok;
                if (side == 0) {
                    // The plugin is to create this file itself. On the first pass there is nothing
                    // to remove, so the result is not looked at.
                    unlink((local_ + "small_clone.vmdk").c_str());
                    ok = plugin_->Clone("small.vmdk", "small_clone.vmdk", &cs);
                } else {
                    // The empty destination is made before the clock starts, and a failure here
                    // skips the COPY.
                    ok = bench::Empty(local_ + "small_copy.vmdk");
                    auto start = bench::Clock::now();
                    ok = ok && bare_small_->Run();
                    // The bare COPY stores its time in the same sample struct, so one push below
                    // serves both sides. Its CPU fields stay zero and are not recorded.
                    cs.seconds = bench::Seconds(bench::Clock::now() - start);
                }
                if (!ok) {
                    std::fprintf(stderr, "clone_bench: small %s failed\n",
                                 side == 0 ? "clone" : "COPY");
                    return false;
                }
                // Warm-up pairs are skipped only after the failure check, so a failing one still
                // ends the run.
                if (i < static_cast<uint64_t>(kWarmup))
                    continue;
                (side == 0 ? run->clone : run->bare).push_back(cs.seconds);
                if (side == 0) {
                    run->cpu.push_back(cs.thread.total());
                    run->cpu_sum.user += cs.thread.user;
                    run->cpu_sum.sys += cs.thread.sys;
                }
            }
        }
        if (!bench::SameContent(local_ + "small.vmdk", local_ + "small_clone.vmdk")) {
            std::fprintf(stderr, "clone_bench: the small clone differs from its source\n");
            return false;
        }
        return true;
    }

    // Ends the session; false (with a message) unless it ended cleanly and the
    // plugin neither warned nor panicked.
    bool Finish()
    {
        // Closing comes before taking the log, so that messages raised by EndSession or Done are
        // among those examined.
        bool closed = plugin_->Close();
        nas_host::HostLog log = nas_host::TakeLog();
        if (!closed) {
            std::fprintf(stderr, "clone_bench: EndSession failed\n");
            return false;
        }
        if (!log.warnings.empty() || !log.panics.empty()) {
            std::fprintf(stderr, "clone_bench: the plugin warned or panicked: %s\n",
                         (log.warnings.empty() ? log.panics : log.warnings).front().c_str());
            return false;
        }
        return true;
    }

  private:
    static constexpr int kWarmup = 2;
    // Indexed by Side. The bare client's path is built from the same table, so the raw COPY writes
    // the file that LargeTurn empties and Large compares.
    static constexpr const char *kDst[kSides] = {"clone.vmdk", "copy.vmdk", "base.vmdk"};

    // The plugin creates its destination itself, as a clone to a new file
    // does; the two baselines need theirs to exist.
    bool LargeTurn(Side side, Turn *t)
    {
        const std::string target = local_ + kDst[side];
        // A missing file is fine for the clone, as on the first round; any other unlink error
        // fails the turn.
        bool ready = side == kClone ? (unlink(target.c_str()) == 0 || errno == ENOENT)
                                    : bench::Empty(target);
        if (!ready)
            return false;
        // Without this, writeback of the previous side's copy could fall into this side's time.
        sync();
        bench::Cpu process = bench::CpuNow(RUSAGE_SELF), thread = bench::CpuNow(RUSAGE_THREAD);
        auto start = bench::Clock::now();
        bool ok = side == kClone  ? plugin_->Clone("src.vmdk", kDst[kClone], &t->clone)
                  : side == kBare ? bare_->Run()
                                  : bench::CopyFileRange(local_ + "src.vmdk", target);
        // Clone times itself around the plugin call alone, so its own figures are used; the clock
        // here would also count the handling of the records.
        t->seconds =
            side == kClone ? t->clone.seconds : bench::Seconds(bench::Clock::now() - start);
        // The appliance runs in this process, so its copying shows up here but not in the calling
        // thread's figure.
        t->process = bench::CpuNow(RUSAGE_SELF) - process;
        t->thread = side == kClone ? t->clone.thread : bench::CpuNow(RUSAGE_THREAD) - thread;
        return ok;
    }

    // Members are destroyed in reverse order: the plugin ends its session while the appliance
    // still exists, and the directory goes last. local_ is initialised from dir_ and so must
    // follow it.
    nas::TempDir dir_;  // /tmp: the same filesystem as the build tree here
    std::string local_;
    nas::Appliance app_;
    std::unique_ptr<bench::BareCopy> bare_, bare_small_;
    std::unique_ptr<PluginClone> plugin_;
    bool ready_ = false;
};

// Equal extremes give one number: 7 and 7 print "7", 7 and 9 print "7-9". The list must not be
// empty, which main ensures by refusing zero rounds.
std::string MinMax(const std::vector<uint64_t> &v)
{
    uint64_t lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
    return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
}

// The unrounded ratio is compared, so 1.0304 is printed as 1.030 and still misses a goal of 1.03.
const char *Verdict(double ratio, double goal) { return ratio <= goal ? "met" : "missed"; }

std::string Render(const LargeRun &L, const SmallRun &S, uint64_t size_mib, uint64_t rounds,
                   uint64_t small_count, const char *program)
{
    const double mib = static_cast<double>(size_mib);
    bench::Summary sc = bench::Summarize(L.secs[kClone]), sb = bench::Summarize(L.secs[kBare]),
                   sf = bench::Summarize(L.secs[kBaseline]);
    // The verdicts use these ratios of medians; the per-round ratios are shown beside them only
    // for their spread.
    const double r_bare = sc.median / sb.median, r_base = sc.median / sf.median;
    bench::Summary rb = bench::Summarize(L.ratio_bare), rf = bench::Summarize(L.ratio_base);
    // Medians of 900 us for the clone and 600 us for the bare COPY give 300 us, which is 0.10% of
    // a large COPY taking 0.3 s. Noise can make the difference negative.
    const double fixed = bench::Median(S.clone) - bench::Median(S.bare);
    // Times are kept in seconds: 1024 MiB with a median of 0.5 s prints 500.0 ms and 2048 MiB/s.
    auto row = [&](const char *name, const bench::Summary &s) {
        return bench::Format("| %s | %.1f | %.1f-%.1f | %.0f |\n", name, s.median * 1e3,
                             s.min * 1e3, s.max * 1e3, mib / s.median);
    };
    std::string text = bench::Format(
        "## Clone through the plugin vs the bare COPY and copy_file_range\n\n"
        "File: %.0f MiB of data (no holes), page-cached, on %s.\n"
        "Clone: the shipped plugin .so loaded by the host harness, CLONEFILE (flags 0)\n"
        "on a session to an in-process appliance answering COPY synchronously, to a\n"
        "destination that does not exist yet. Bare COPY: the plugin's COPY compound,\n"
        "alone, from the raw test client on its own connection, to an empty file.\n"
        "Rounds: %llu after two warm-up rounds; each round runs the three sides in one\n"
        "of their six orders, in turn. Before each side its destination is made\n"
        "ready and sync() run (not timed).\n\n"
        "| side | median (ms) | min-max (ms) | MiB/s at the median |\n|---|---|---|---|\n",
        mib, bench::FilesText().c_str(), static_cast<unsigned long long>(rounds));
    text += row("clone through the plugin", sc);
    text += row("bare COPY compound (baseline a)", sb);
    text += row("copy_file_range loop (baseline b)", sf);
    text += bench::Format(
        "\n| ratio | of the medians | per round: median (IQR) | per round: min-max | goal |\n"
        "|---|---|---|---|---|\n"
        "| clone / bare COPY | **%.3f** | %s | %.3f-%.3f | at most %.2f: %s |\n"
        "| clone / copy_file_range | **%.3f** | %s | %.3f-%.3f | at most %.2f: %s |\n",
        r_bare, bench::MedianIqr(L.ratio_bare, 1, 3).c_str(), rb.min, rb.max, kGoalBare,
        Verdict(r_bare, kGoalBare), r_base, bench::MedianIqr(L.ratio_base, 1, 3).c_str(), rf.min,
        rf.max, kGoalPhysical, Verdict(r_base, kGoalPhysical));
    // The temporary strings behind the c_str() calls live until the end of this full expression,
    // which is long enough for the formatting. The arguments must follow the order of the
    // placeholders.
    text += bench::Format(
        "\nPer clone of the large file, over the rounds:\n\n"
        "| figure | value |\n|---|---|\n"
        "| round trips (COMPOUNDs in the appliance's record + NULL calls), min-max | %s (of them "
        "NULL: %s) |\n"
        "| connections opened, min-max | %s |\n"
        "| compounds, in order (the last clone) | %s |\n"
        "| plugin CPU: user+sys of the calling thread around CLONEFILE (us), median (IQR) | %s |\n"
        "| the same for the raw client around the bare COPY (us) | %s |\n"
        "| process CPU, all threads (the appliance's copy included), medians: clone / bare / "
        "copy_file_range (ms) | %.0f / %.0f / %.0f |\n",
        MinMax(L.trips).c_str(), MinMax(L.nulls).c_str(), MinMax(L.conns).c_str(),
        Join(L.tags).c_str(), bench::MedianIqr(L.thread_cpu[kClone], 1e6).c_str(),
        bench::MedianIqr(L.thread_cpu[kBare], 1e6).c_str(),
        bench::Median(L.process_cpu[kClone]) * 1e3, bench::Median(L.process_cpu[kBare]) * 1e3,
        bench::Median(L.process_cpu[kBaseline]) * 1e3);
    // If no CPU time was recorded at all, dividing by 1 makes both shares 0% instead of not a
    // number.
    const double cpu_total = S.cpu_sum.total() > 0 ? S.cpu_sum.total() : 1;
    text += bench::Format(
        "\nThe plugin's CPU figure is the calling thread only: the plugin starts no\n"
        "thread and makes every RPC call in the caller's, so this is all it computes\n"
        "plus the kernel's work in its own socket calls (on loopback that includes\n"
        "handing the data to the appliance's socket); it waits for the COPY reply\n"
        "without using CPU. The appliance's copy runs in its connection threads and\n"
        "shows only in the process figure. Each large clone runs after a copy of the\n"
        "large file and a sync(); the small clones below run back to back.\n\n"
        "Fixed cost of the orchestration: %llu clones of a %llu-byte file through the\n"
        "plugin alternating with as many bare COPYs of it (after two warm-up pairs):\n\n"
        "| figure | median (us) |\n|---|---|\n"
        "| clone of the small file | %s |\n"
        "| bare COPY of the small file | %s |\n"
        "| difference: the clone's other compounds and the plugin's own work | %.0f |\n"
        "| plugin CPU per small clone, calling thread | %s |\n\n"
        "That difference is **%.2f%%** of the bare COPY of the large file (median),\n"
        "the part of a large clone's time that the orchestration can take. Of the\n"
        "plugin's CPU summed over the small clones, %.0f%% is user and %.0f%% system time\n"
        "(getrusage divides a thread's time between the two by sampling, so only\n"
        "the sum is meaningful for one clone).\n",
        static_cast<unsigned long long>(small_count), static_cast<unsigned long long>(kSmallSize),
        bench::MedianIqr(S.clone, 1e6).c_str(), bench::MedianIqr(S.bare, 1e6).c_str(), fixed * 1e6,
        bench::MedianIqr(S.cpu, 1e6).c_str(), 100 * fixed / sb.median,
        100 * S.cpu_sum.user / cpu_total, 100 * S.cpu_sum.sys / cpu_total);
    // The command is rebuilt from the values in use, so defaults are spelled out too; --out is
    // left off because it does not affect the figures.
    text += bench::Format(
        "\nCommand: `%s --size-mib %llu --rounds %llu --small-count %llu` (`make bench`).\n",
        program, static_cast<unsigned long long>(size_mib), static_cast<unsigned long long>(rounds),
        static_cast<unsigned long long>(small_count));
    return text;
}

}  // namespace

// Returns 2 for a bad command line, 1 when set-up, a copy, a check or the report fails, and 0
// otherwise. Zero sizes and counts are refused because the summaries need at least one sample and
// the throughput a real file.
int main(int argc, char **argv)
{
    uint64_t size_mib = 1024;
    uint64_t rounds = 24;  // a multiple of 3! = 6: every order of the three sides as often
    uint64_t small_count = 200;
    std::string out;
    if (!bench::ParseFlags(
            argc, argv, "clone_bench [--size-mib N] [--rounds N] [--small-count N] [--out FILE]",
            {{"--size-mib", &size_mib}, {"--rounds", &rounds}, {"--small-count", &small_count}},
            &out) ||
        size_mib == 0 || rounds == 0 || small_count == 0) {
        return 2;
    }
    nas::ApplianceOptions options;  // OPEN_CONFIRM asked of new owners, no delegations
    options.copy.mode = nas::CopyMode::kSync;
    std::string error;
    // The shift turns MiB into bytes: 1024 becomes 1073741824.
    Bench b(options, size_mib << 20, &error);
    if (!b.ready()) {
        std::fprintf(stderr, "clone_bench: set-up failed: %s\n", error.c_str());
        return 1;
    }
    LargeRun large;
    SmallRun small;
    // The steps run in this order and stop at the first failure, so no report is produced from a
    // partial run. Finish comes last because it closes the session both runs use.
    if (!b.Large(rounds, getenv("CLONE_BENCH_VERBOSE") != nullptr, &large) ||
        !b.Small(small_count, &small) || !b.Finish()) {
        return 1;
    }
    return bench::Report(Render(large, small, size_mib, rounds, small_count, argv[0]), out) ? 0 : 1;
}
