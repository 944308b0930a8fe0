// The plugin against the wire it drives: round trips per primitive from the
// appliance's record; STATX, RESVSPACE and a synchronous clone's compounds
// through the shipped plugin against the same request bytes sent with bare
// libtirpc (latency, and with --counts the client's instructions, heap
// allocations and system calls under valgrind and strace); StartSession, a
// lookup and EndSession with 256 live sessions against one. Prints the
// figures and, with --out, writes them as a Markdown section.
//
// `primitive_bench --driver plugin|bare --op statx|resv|clone --address A
// --dir DIR --calls N` is the counted program: it sets up, makes one warm-up
// call and N more (DIR: the appliance's export, where each clone's
// destination is removed before it).
#include <arpa/inet.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "bench_util.h"
#include "loopback.h"
#include "nas_host.h"
#include "nfs4_prot.h"
#include "plugin_wire.h"

namespace {

using bench::BareClient;
using bench::CaptureRequests;
using bench::Clock;
using bench::Format;
using bench::kClone;
using bench::kHostFile;
using bench::kResv;
using bench::kStatx;
using bench::Op;
using bench::PluginSession;
using bench::ReadyFor;

// Both tables are indexed by Op, so their order must follow kStatx, kResv, kClone. The first is
// for the report, the second is what main() parses after --op.
const char *const kOpName[] = {"STATX", "RESVSPACE", "CLONEFILE"};
const char *const kOpArg[] = {"statx", "resv", "clone"};

// --- the counted program -----------------------------------------------------

int Driver(bool plugin, Op op, const std::string &address, const std::string &dir, uint64_t calls)
{
    // The capture runs for either driver, though only the bare one replays it. Its cost is the
    // same whatever `calls` is, so it drops out when Main() subtracts the run with 0 calls.
    bench::Sequence reqs;
    if (!CaptureRequests(NAS_PLUGIN_SO, address, dir, op, &reqs)) {
        fprintf(stderr, "primitive_bench: cannot capture the %s compounds\n", kOpName[op]);
        return 1;
    }
    bool ok = true;
    if (plugin) {
        PluginSession s(NAS_PLUGIN_SO, address);
        ok = s.ready();
        // One call more than asked for. With `calls` 0 the loop still runs once, and on the
        // plugin's side that call includes the mount, so the difference between two runs holds
        // calls on a mounted session only. The first failure ends the loop and makes the exit
        // status 1.
        for (uint64_t i = 0; ok && i < calls + 1; ++i)
            ok = ReadyFor(op, dir) && s.Run(op);
    } else {
        BareClient b(address, reqs);
        ok = b.ready();
        for (uint64_t i = 0; ok && i < calls + 1; ++i)
            ok = ReadyFor(op, dir) && b.Run();
    }
    return ok ? 0 : 1;
}

// Runs argv to its end with stdout and stderr to /dev/null; true on exit 0.
bool RunQuiet(const std::vector<std::string> &argv)
{
    // A failed fork returns -1, which skips the child's branch and fails the pid > 0 test at the
    // end.
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> v;
        // The pointers borrow the strings of argv, which live until execvp replaces the process
        // image. execvp needs the null entry that follows them.
        for (const std::string &a : argv)
            v.push_back(const_cast<char *>(a.c_str()));
        v.push_back(nullptr);
        FILE *null = fopen("/dev/null", "w");
        if (null) {
            dup2(fileno(null), 1);
            dup2(fileno(null), 2);
        }
        execvp(v[0], v.data());
        // Reached only when execvp fails. _exit skips the stdio flush, which would otherwise write
        // out the child's copy of the parent's buffered output a second time.
        _exit(127);
    }
    int st = 0;
    // Death by a signal counts as failure too. valgrind and strace pass on the exit status of the
    // program they run, so a driver that failed under them is seen here.
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string Slurp(const std::string &path)
{
    // A file that cannot be opened gives an empty string, which both parsers below turn into -1.
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A number after `key` in `text`, thousands separators skipped; -1 if none.
double NumberAfter(const std::string &text, const std::string &key)
{
    // The last occurrence counts. For "total heap usage: 1,234 allocs, 1,200 frees" the leading
    // space and the comma are skipped, the space after the 4 ends the number, and the result is
    // 1234: the allocations, not the frees.
    size_t at = text.rfind(key);
    if (at == std::string::npos)
        return -1;
    std::string digits;
    for (size_t i = at + key.size(); i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9')
            digits += c;
        else if (c == ',' || (c == ' ' && digits.empty()))
            continue;
        else
            break;
    }
    return digits.empty() ? -1 : std::stod(digits);
}

// Total system calls in a `strace -c` summary: the calls column of "total".
double StraceTotal(const std::string &text)
{
    // The last " total" is taken and the line cut from its start up to that word. From "100.00
    // 0.012345 4 3086 12 total" the four reads take the percentage, seconds, microseconds per call
    // and calls, giving 3086. The errors column comes after the calls, so it does not matter
    // whether it is filled.
    size_t at = text.rfind(" total");
    if (at == std::string::npos)
        return -1;
    // With no newline before it, rfind gives npos, and npos + 1 wraps to 0, the start of the text.
    size_t start = text.rfind('\n', at);
    std::istringstream line(text.substr(start + 1, at - start));
    std::string pct, secs, per, calls;
    line >> pct >> secs >> per >> calls;
    return calls.empty() ? -1 : std::stod(calls);
}

// Indexes kCounterName, so the two must keep the same order.
enum Counter { kInstr, kAllocs, kSyscalls };
const char *const kCounterName[] = {"client instructions", "heap allocations", "system calls"};

// One counter of the driver for `calls` calls; -1 when it cannot be taken.
double Count(Counter what, const std::string &self, bool plugin, Op op, const std::string &address,
             const std::string &dir, uint64_t calls, const std::string &work)
{
    // The program runs itself again as the counted driver. --driver has to come before --calls,
    // because main() takes --calls as the driver's only once it has seen --driver.
    std::vector<std::string> driver = {self,
                                       "--driver",
                                       plugin ? "plugin" : "bare",
                                       "--op",
                                       kOpArg[op],
                                       "--address",
                                       address,
                                       "--dir",
                                       dir,
                                       "--calls",
                                       std::to_string(calls)};
    std::string file = work + "/count.out";
    // Every count uses the same file name. Removing the old file first means that a tool that
    // writes nothing yields -1 and not the previous count.
    unlink(file.c_str());
    std::vector<std::string> argv;
    if (what == kInstr) {
        argv = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + file};
    } else if (what == kAllocs) {
        argv = {"valgrind", "--tool=memcheck", "--log-file=" + file};
    } else {
        // With -f strace follows threads and child processes as well, so system calls made outside
        // the main thread are in the total.
        argv = {"strace", "-f", "-c", "-o", file};
    }
    argv.insert(argv.end(), driver.begin(), driver.end());
    if (!RunQuiet(argv))
        return -1;
    std::string text = Slurp(file);
    if (what == kInstr) {
        // The key starts with a newline, so it matches only at the beginning of a line. The
        // "totals:" line is the fallback when no "summary:" line gives a number.
        double v = NumberAfter(text, "\nsummary:");
        return v >= 0 ? v : NumberAfter(text, "\ntotals:");
    }
    if (what == kAllocs)
        return NumberAfter(text, "total heap usage:");
    return StraceTotal(text);
}

// --- the measurements --------------------------------------------------------

struct Options {
    // `calls` is per side and round, for the latency of STATX and RESVSPACE and for the session
    // costs; `count_calls` is the N of the counted driver, for all three primitives.
    uint64_t rounds = 20, calls = 1000, count_calls = 200, sessions = 256;
    uint64_t clone_calls = 200;  // per side and round: a clone costs ten round trips
    // Used for latency only. At the defaults a round of clones is 200 x 10 = 2000 round trips per
    // side.
    uint64_t CallsOf(Op op) const { return op == kClone ? clone_calls : calls; }
};

// Round trips of each primitive, from the appliance's record.
std::string RoundTrips(std::vector<std::string> *failures)
{
    // Declared before the appliance and so removed after it: the exported directory outlives its
    // server.
    nas::TempDir dir;
    nastest::WriteFile(dir.path() + "/f.vmdk", std::string(1u << 20, 'f'));
    nas::Appliance app;
    app.AddExport("/vol/ds1", dir.path());
    app.Start();
    std::string address = app.address();
    std::string text = "| primitive | COMPOUNDs | NULL calls | goal |\n|---|---|---|---|\n";
    // The arguments of a row() call are evaluated before its body runs, so a primitive passed as
    // `ok` has finished when the records are read here. The counts must match exactly: fewer
    // COMPOUNDs than wanted is a miss as well.
    auto row = [&](const char *what, size_t want_compounds, uint64_t want_null, bool ok) {
        size_t compounds = app.Records().size();
        uint64_t nulls = app.NullCalls();
        bool met = ok && compounds == want_compounds && nulls == want_null;
        text += Format("| %s | %zu | %llu | %zu + %llu: %s |\n", what, compounds,
                       static_cast<unsigned long long>(nulls), want_compounds,
                       static_cast<unsigned long long>(want_null), met ? "met" : "missed");
        if (!met)
            failures->push_back(Format("round trips of %s", what));
        // Clears for the next row, so that each row holds only the traffic of its own primitive.
        app.ClearRecords();
    };
    for (bool confirm : {true, false}) {
        // The options are set before the session is made, so the whole session, its mount
        // included, runs under one setting of open_confirm.
        nas::ApplianceOptions o;
        o.open_confirm = confirm;
        app.SetOptions(o);
        // Comes before the constructor, because the NULL call that the StartSession row expects is
        // sent while the session is constructed.
        app.ClearRecords();
        PluginSession s(NAS_PLUGIN_SO, address);
        if (confirm)
            row("StartSession", 0, 1, s.ready());
        // Needed when `confirm` is false: no row has cleared the record then.
        app.ClearRecords();
        if (confirm) {
            // Two COMPOUNDs here and one in the next row: the first primitive on a session also
            // mounts, and the mount is not repeated.
            row("first STATX of a session (the mount, then STATX)", 2, 0,
                s.ready() && s.Run(kStatx));
            row("STATX", 1, 0, s.Run(kStatx));
            row("RESVSPACE", 2, 0, s.Run(kResv));
        } else {
            // Gets the mount out of the way, so that the clone row counts the clone alone.
            s.Run(kStatx);  // the mount
            app.ClearRecords();
        }
        // The second pass would otherwise find the clone the first one left.
        unlink((dir.path() + "/c.vmdk").c_str());
        bool ok = s.ready() && s.plugin().Clone(s.id(), kHostFile, "/vmfs/volumes/ds1/c.vmdk", 0,
                                                nullptr, nullptr) == VIX_OK;
        // The appliance's demand for OPEN_CONFIRM costs one COMPOUND: 10 with it, 9 without.
        row(confirm ? "synchronous CLONEFILE, OPEN_CONFIRM asked"
                    : "synchronous CLONEFILE, no OPEN_CONFIRM",
            confirm ? 10 : 9, 0, ok);
    }
    return text;
}

struct Latency {
    bench::Summary plugin, bare, ratio;
};

// Per-call latency of `op` through the plugin and bare, o.CallsOf(op) calls
// per side per round, the sides alternating which goes first. A clone's
// destination is removed before each clone, on both sides and not timed.
bool MeasureLatency(const std::string &address, const std::string &dir, Op op, const Options &o,
                    Latency *out)
{
    // The plugin session and the bare client are each one connection, kept for all rounds. The
    // capture and its analysis are over before any clock starts.
    bench::Sequence reqs;
    if (!CaptureRequests(NAS_PLUGIN_SO, address, dir, op, &reqs))
        return false;
    PluginSession s(NAS_PLUGIN_SO, address);
    BareClient b(address, reqs);
    // One untimed run per side: the plugin's includes the mount, the bare one shows that the
    // patched replay works. The second ReadyFor() removes the clone the plugin has just made,
    // which would fail the bare side's guarded clone.
    if (!s.ready() || !b.ready() || !ReadyFor(op, dir) || !s.Run(op) || !ReadyFor(op, dir) ||
        !b.Run()) {
        return false;
    }
    const uint64_t calls = o.CallsOf(op);
    std::vector<double> p, q, r;
    // Round 0 is extra and its figures are dropped below, which leaves o.rounds samples.
    for (uint64_t round = 0; round < o.rounds + 1; ++round) {
        // Index 0 is the plugin and 1 the bare client, whichever goes first.
        double t[2] = {0, 0};
        for (int side : bench::TurnOrder(static_cast<int>(round), 2)) {
            Clock::duration took{};
            bool ok = true;
            if (op == kClone) {
                // Each clone is timed by itself and the times are added up, because the unlink
                // between two clones must stay off the clock. The other primitives need no such
                // step and are timed as one span.
                for (uint64_t i = 0; ok && i < calls; ++i) {
                    ok = ReadyFor(op, dir);
                    auto start = Clock::now();
                    ok = ok && (side == 0 ? s.Run(op) : b.Run());
                    took += Clock::now() - start;
                }
            } else {
                auto start = Clock::now();
                for (uint64_t i = 0; ok && i < calls; ++i)
                    ok = side == 0 ? s.Run(op) : b.Run();
                took = Clock::now() - start;
            }
            if (!ok)
                return false;
            // The mean over one round: 0.05 s for 1000 calls is 50 us. The medians are taken
            // later, over these per-round means.
            t[side] = bench::Seconds(took) / static_cast<double>(calls);
        }
        if (round == 0)
            continue;  // warm-up
        p.push_back(t[0]);
        q.push_back(t[1]);
        // The ratio is taken within a round, where both sides ran under much the same conditions,
        // so slow drift of the machine largely cancels out. 52 us against 50 us gives 1.04, which
        // misses a goal of 1.03.
        r.push_back(t[0] / t[1]);
    }
    *out = {bench::Summarize(p), bench::Summarize(q), bench::Summarize(r)};
    return true;
}

// StartSession + EndSession, and a STATX (the session looked up by its ID),
// with 1 and with `live` sessions open: per-call seconds over `calls` calls
// per side and round, the two sides alternating which goes first.
struct SessionCost {
    // Index 0 is one live session and 1 is `live` of them; the ratios are [1] over [0], one per
    // round.
    std::vector<double> start_end[2], lookup[2], ratio_start_end, ratio_lookup;
    std::vector<double> start_end_cpu[2];  // the calling thread's user+system time
};

bool SessionCosts(const std::string &address, uint64_t live, const Options &o, SessionCost *out)
{
    // This session stays open throughout and counts as one of the live ones. Its STATX here does
    // the mount, so that the timed lookups do not include it.
    PluginSession base(NAS_PLUGIN_SO, address);
    if (!base.ready() || !base.Run(kStatx))
        return false;
    nas_host::Plugin &pl = base.plugin();
    bool ok = true;
    for (uint64_t round = 0; ok && round < o.rounds + 1; ++round) {
        double se[2] = {0, 0}, lk[2] = {0, 0}, cpu[2] = {0, 0};
        for (int side : bench::TurnOrder(static_cast<int>(round), 2)) {
            // With `live` 256 the second side opens 255 sessions beside the base session. They
            // start before the clock does and end after the last reading, so neither figure
            // contains their cost.
            std::vector<VixDiskLibNasPluginSessionID> others(side == 0 ? 0 : live - 1, 0);
            for (auto &id : others)
                ok = ok && pl.StartSession(base.ds(), nullptr, &id) == VIX_OK;
            // RUSAGE_THREAD covers the calling thread alone; work that other threads do shows up
            // in the elapsed time but not here.
            bench::Cpu c0 = bench::CpuNow(RUSAGE_THREAD);
            auto t0 = Clock::now();
            for (uint64_t i = 0; ok && i < o.calls; ++i) {
                // The pairs run one after another, so at most one session beyond the live ones
                // exists at a time.
                VixDiskLibNasPluginSessionID id = 0;
                ok = pl.StartSession(base.ds(), nullptr, &id) == VIX_OK &&
                     pl.EndSession(id) == VIX_OK;
            }
            auto t1 = Clock::now();
            // Read after t1, so the start/end span is already closed. The reading itself falls
            // into the lookup span, once per o.calls lookups.
            cpu[side] = (bench::CpuNow(RUSAGE_THREAD) - c0).total() / static_cast<double>(o.calls);
            for (uint64_t i = 0; ok && i < o.calls; ++i)
                ok = base.Run(kStatx);
            auto t2 = Clock::now();
            // Runs after a failure as well. Entries still 0 were never started and are passed
            // over.
            for (auto id : others)
                if (id != 0)
                    pl.EndSession(id);
            se[side] = bench::Seconds(t1 - t0) / static_cast<double>(o.calls);
            lk[side] = bench::Seconds(t2 - t1) / static_cast<double>(o.calls);
        }
        if (round == 0)
            continue;  // warm-up
        for (int side = 0; side < 2; ++side) {
            out->start_end[side].push_back(se[side]);
            out->lookup[side].push_back(lk[side]);
            out->start_end_cpu[side].push_back(cpu[side]);
        }
        out->ratio_start_end.push_back(se[1] / se[0]);
        out->ratio_lookup.push_back(lk[1] / lk[0]);
    }
    // After a failure *out may hold samples of the broken round; they are of use only when this is
    // true.
    return ok;
}

// The goal itself still counts as met.
std::string Verdict(double v, double goal) { return v <= goal ? "met" : "missed"; }

int Main(int argc, char **argv, const std::string &self)
{
    Options o;
    uint64_t counts = 1;
    std::string out;
    // Zero is refused for rounds and for the call counts because the counts are divisors later on
    // and the medians need at least one round.
    if (!bench::ParseFlags(argc, argv,
                           "primitive_bench [--rounds R] [--calls N] [--clone-calls N] "
                           "[--counts 0|1] [--count-calls N] [--sessions N] [--out FILE]",
                           {{"--rounds", &o.rounds},
                            {"--calls", &o.calls},
                            {"--clone-calls", &o.clone_calls},
                            {"--counts", &counts},
                            {"--count-calls", &o.count_calls},
                            {"--sessions", &o.sessions}},
                           &out) ||
        o.rounds == 0 || o.calls == 0 || o.clone_calls == 0 || o.count_calls == 0) {
        return 2;
    }
    std::vector<std::string> failures;
    std::string text = "## Round trips per primitive\n\n"
                       "Counted from the record of an in-process appliance (COMPOUNDs) and its\n"
                       "NULL-call counter, through the shipped plugin on one session.\n\n";
    // Comes first and needs no pinning: it counts messages on an appliance of its own inside this
    // process and measures no time.
    text += RoundTrips(&failures);

    std::vector<int> host, peer;
    bench::SplitCpus(&host, &peer);
    nas::TempDir dir;
    // The base names must match those in kHostFile and kHostCloneSource, the paths the plugin is
    // given. No c.vmdk is made, since the guarded clone creates it.
    nastest::WriteFile(dir.path() + "/f.vmdk", std::string(1u << 20, 'f'));
    nastest::WriteFile(dir.path() + "/" + bench::kCloneSourceName,
                       std::string(bench::kCloneSourceBytes, 's'));
    // Declared after the directory it exports, so it is destroyed first. It gets the `peer` CPUs,
    // while PinTo() below puts this process on the `host` ones. Processes forked later for the
    // counters inherit that affinity, as Linux keeps it across fork and exec.
    bench::ApplianceProcess app(NAS_APPLIANCE, dir.path(), peer);
    if (!app.ready() || !bench::PinTo(host)) {
        fprintf(stderr, "primitive_bench: no appliance at %s\n", app.address().c_str());
        return 1;
    }
    // The values at the end follow the order of the conversions in the text: peer CPUs, host CPUs,
    // rounds, calls, clone calls, source size. Several share one type, so the compiler would not
    // notice two of them swapped.
    text +=
        Format("\n## The plugin's overhead against bare libtirpc\n\n"
               "Each primitive through the shipped plugin on a mounted session, against\n"
               "the same COMPOUND bytes (captured from the plugin by a relay) sent by\n"
               "libtirpc's `clnttcp_create` client with the same AUTH_UNIX credential and\n"
               "decoded with the same codec, to a separate nas-appliance process pinned to\n"
               "CPUs %s; both clients on CPUs %s. Latency: %llu rounds of %llu calls per\n"
               "side (%llu clones) after a warm-up round, the sides alternating which goes\n"
               "first; per-call medians, and the per-round ratio with its IQR.\n\n"
               "The clone is a guarded synchronous CLONEFILE of a %zu-byte file within the\n"
               "export: its ten COMPOUNDs (SETCLIENTID to SETATTR) on the session's\n"
               "connection. Its destination is removed before each clone on both sides\n"
               "(not timed). The bare side sends the captured bytes, patched in place\n"
               "where a request carries a value that an earlier reply of the same clone\n"
               "handed out: the client ID (SETCLIENTID_CONFIRM, RENEW, OPEN's owner), the\n"
               "confirm verifier, the stateids of OPEN and OPEN_CONFIRM (OPEN_CONFIRM,\n"
               "CLOSE) and the new file's handle (PUTFH after the OPEN), each taken from\n"
               "the live reply it decodes anyway, as a client must. The offsets are found\n"
               "once, before anything is timed, by decoding each captured request with\n"
               "the generated codec (it must encode back to the same bytes), encoding it\n"
               "again with one such field changed and matching the field's bytes with the\n"
               "values the captured replies handed out. Patching rather than re-encoding\n"
               "keeps the bare side what it is for STATX and RESVSPACE, bytes encoded\n"
               "before the clock starts, so that the plugin's own encoding is part of what\n"
               "is held against it. One more change: the SETCLIENTID client name gets the\n"
               "bare clone's number in its first eight bytes (same length). The plugin\n"
               "starts each clone as a new client (its name holds a random number); a\n"
               "client sending one name each time is the same client again, whose open\n"
               "owner's seqids go on from the previous clone, and the appliance answers\n"
               "its OPEN with seqid 0 NFS4ERR_BAD_SEQID.\n\n"
               "| primitive | plugin (us) | bare (us) | ratio: median (IQR) | goal |\n"
               "|---|---|---|---|---|\n",
               bench::CpuText(peer).c_str(), bench::CpuText(host).c_str(),
               static_cast<unsigned long long>(o.rounds), static_cast<unsigned long long>(o.calls),
               static_cast<unsigned long long>(o.clone_calls), bench::kCloneSourceBytes);
    for (Op op : {kStatx, kResv, kClone}) {
        Latency l;
        if (!MeasureLatency(app.address(), dir.path(), op, o, &l)) {
            fprintf(stderr, "primitive_bench: %s latency failed\n", kOpName[op]);
            return 1;
        }
        // Seconds become microseconds by the factor 1e6. The ratio column is the median of the
        // per-round ratios and not the quotient of the two medians beside it, so the columns need
        // not divide exactly.
        text += Format("| %s | %.1f | %.1f | **%.3f** (IQR %.3f-%.3f) | at most 1.03: %s |\n",
                       kOpName[op], l.plugin.median * 1e6, l.bare.median * 1e6, l.ratio.median,
                       l.ratio.q1, l.ratio.q3, Verdict(l.ratio.median, 1.03).c_str());
    }

    // With --counts 0 this section is left out, and neither valgrind nor strace is needed.
    if (counts) {
        nas::TempDir work;
        const uint64_t n = o.count_calls;
        text +=
            Format("\nPer call, counted as (count with %llu calls - count with 0 calls) / %llu of\n"
                   "the driver `%s --driver plugin|bare --op statx|resv|clone --address A\n"
                   "--dir DIR --calls N` (which sets up and makes one warm-up call first; for\n"
                   "the clone it removes the destination before each, on both sides alike):\n"
                   "instructions from\n"
                   "`valgrind --tool=callgrind` (all client threads), heap allocations from\n"
                   "memcheck's \"total heap usage\", system calls from `strace -f -c` (the\n"
                   "appliance is another process, not traced).\n\n"
                   "| primitive | figure | plugin | bare | ratio or difference | goal |\n"
                   "|---|---|---|---|---|---|\n",
                   static_cast<unsigned long long>(n), static_cast<unsigned long long>(n), argv[0]);
        for (Op op : {kStatx, kResv, kClone}) {
            for (Counter c : {kInstr, kAllocs, kSyscalls}) {
                double v[2];
                for (int side = 0; side < 2; ++side) {
                    // Two runs of the same driver that differ only in N, so setup, capture and
                    // warm-up cancel out. With n = 200, hi = 1,300,000 and lo = 300,000 the result
                    // is 5000 per call.
                    double hi =
                        Count(c, self, side == 0, op, app.address(), dir.path(), n, work.path());
                    double lo =
                        Count(c, self, side == 0, op, app.address(), dir.path(), 0, work.path());
                    // Only a negative result is a failure, since 0 is a possible count. One
                    // counter that cannot be taken ends the benchmark without a report.
                    if (hi < 0 || lo < 0) {
                        fprintf(stderr, "primitive_bench: cannot count %s of %s\n", kCounterName[c],
                                kOpName[op]);
                        return 1;
                    }
                    v[side] = (hi - lo) / static_cast<double>(n);
                }
                std::string cmp, goal;
                // Instructions are compared as a ratio, the other two as a difference, which keeps
                // its meaning even when the bare side's figure is 0. A positive difference means
                // the plugin does more.
                if (c == kInstr) {
                    cmp = Format("%.3f", v[0] / v[1]);
                    goal = "at most 1.2: " + Verdict(v[0] / v[1], 1.2);
                } else if (c == kAllocs) {
                    cmp = Format("%+.1f", v[0] - v[1]);
                    goal =
                        op == kStatx ? "at most +2: " + Verdict(v[0] - v[1], 2.0) : "(none stated)";
                } else {
                    cmp = Format("%+.1f", v[0] - v[1]);
                    // Just as many system calls as the bare side still meet the goal; any excess
                    // misses it.
                    goal =
                        op == kStatx ? "at most +0: " + Verdict(v[0] - v[1], 0.0) : "(none stated)";
                }
                text += Format("| %s | %s | %.1f | %.1f | %s | %s |\n", kOpName[op],
                               kCounterName[c], v[0], v[1], cmp.c_str(), goal.c_str());
            }
        }
    }

    // This stage still uses the pinned process and the same appliance as the latency rounds.
    SessionCost sc;
    if (!SessionCosts(app.address(), o.sessions, o, &sc)) {
        fprintf(stderr, "primitive_bench: session costs failed\n");
        return 1;
    }
    // `side` is the two-element array of a SessionCost member, decayed to a pointer: side[0] is
    // the one-session column, side[1] the many-session one.
    auto cost_row = [&](const char *what, const std::vector<double> *side,
                        const std::vector<double> &ratio) {
        bench::Summary r = bench::Summarize(ratio);
        return Format("| %s | %.1f | %.1f | **%.3f** (IQR %.3f-%.3f) | at most 1.2: %s |\n", what,
                      bench::Median(side[0]) * 1e6, bench::Median(side[1]) * 1e6, r.median, r.q1,
                      r.q3, Verdict(r.median, 1.2).c_str());
    };
    // The six values are sessions, calls, calls, sessions, rounds, sessions, in the order of the
    // text. All are unsigned long long, so only their order ties them to the right words.
    text += Format(
        "\n## Sessions: %llu live against 1\n\n"
        "%llu StartSession+EndSession pairs, then %llu STATX on one session (each\n"
        "call looks its session up by ID), with that session alone and with %llu\n"
        "live in all, on the same appliance process; %llu rounds after a warm-up\n"
        "round, the two sides alternating which goes first.\n\n"
        "| figure | 1 live (us) | %llu live (us) | ratio: median (IQR) | goal |\n"
        "|---|---|---|---|---|\n",
        static_cast<unsigned long long>(o.sessions), static_cast<unsigned long long>(o.calls),
        static_cast<unsigned long long>(o.calls), static_cast<unsigned long long>(o.sessions),
        static_cast<unsigned long long>(o.rounds), static_cast<unsigned long long>(o.sessions));
    text += cost_row("StartSession + EndSession", sc.start_end, sc.ratio_start_end);
    text += cost_row("STATX (session lookup by ID)", sc.lookup, sc.ratio_lookup);
    // Given as plain text without a goal: it helps to read the first row, whose elapsed time also
    // contains waiting for the appliance.
    text +=
        Format("\nThe calling thread's CPU (user+system, getrusage) per StartSession+EndSession\n"
               "pair, medians: %.1f us with 1 live, %.1f us with %llu live: the plugin's own\n"
               "work, with the kernel's for its socket calls; the rest of the pair's time is\n"
               "the appliance's accept and connection thread.\n",
               bench::Median(sc.start_end_cpu[0]) * 1e6, bench::Median(sc.start_end_cpu[1]) * 1e6,
               static_cast<unsigned long long>(o.sessions));
    // Prints the values in force, defaults included, so the run can be repeated even if a default
    // changes.
    text += Format(
        "\nCommand: `%s --rounds %llu --calls %llu --clone-calls %llu --count-calls %llu "
        "--sessions %llu` (`make bench`).\n",
        argv[0], static_cast<unsigned long long>(o.rounds),
        static_cast<unsigned long long>(o.calls), static_cast<unsigned long long>(o.clone_calls),
        static_cast<unsigned long long>(o.count_calls),
        static_cast<unsigned long long>(o.sessions));
    // A missed goal is a figure, not a failure of the benchmark.
    for (const std::string &f : failures)
        fprintf(stderr, "primitive_bench: missed: %s\n", f.c_str());
    // The exit status tells only whether the report could be delivered.
    return bench::Report(text, out) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    // Count() hands this name to execvp, which searches PATH when it holds no slash.
    std::string self = argv[0];
    std::string driver, op = "statx", address, dir;
    uint64_t calls = 0;
    // Starts with argv[0], so that `rest` has the usual shape of an argument vector when Main()
    // parses it.
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 < argc && (a == "--driver" || a == "--op" || a == "--address" || a == "--dir")) {
            (a == "--driver"    ? driver
             : a == "--op"      ? op
             : a == "--address" ? address
                                : dir) = argv[++i];
        } else if (i + 1 < argc && a == "--calls" && !driver.empty()) {
            // The name --calls serves both modes. After --driver it is the driver's N; without
            // one, as in `primitive_bench --calls 500`, it goes to `rest` and sets the calls per
            // round.
            calls = std::strtoull(argv[++i], nullptr, 10);
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (!driver.empty()) {
        // An --op other than "clone" or "resv" means STATX, and a --driver other than "plugin"
        // means the bare client.
        Op which = op == "clone" ? kClone : op == "resv" ? kResv : kStatx;
        return Driver(driver == "plugin", which, address, dir, calls);
    }
    return Main(static_cast<int>(rest.size()), rest.data(), self);
}
