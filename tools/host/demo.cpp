/*
 * The demo: temporary exports on two embedded appliances, a sparse sample
 * disk, the primitives through the plugin with the same display as the
 * subcommands, and a summary of results, bytes, time and round trips.
 */
#include "demo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "appliance.h"
#include "commands.h"
#include "progress_view.h"
#include "vix_names.h"

namespace nas_host {

namespace {

// Sizes of the real demo and of --quick.
struct Sizes {
    uint64_t disk;        // the sample disk's size (sparse)
    // The extents start a quarter of the disk apart, so this must stay at or below disk / 4 or
    // they would overlap.
    uint64_t extent;      // each of its four written extents
    uint64_t thin;        // the file whose space is reserved
    double copy_seconds;  // what the appliance's pace makes a clone last
};
// The four extents write 4 x 16 MiB = 64 MiB of a 4 GiB disk; the rest stays a hole.
constexpr Sizes kFull = {4ULL << 30, 16ULL << 20, 256ULL << 20, 4.0};
// Here 4 x 1 MiB = 4 MiB of 64 MiB is written.
constexpr Sizes kQuick = {64ULL << 20, 1ULL << 20, 4ULL << 20, 1.0};

// One row of the summary. run() in RunDemo fills it after the step's body has returned; has_bytes
// decides whether the bytes column shows a figure or "-".
struct Step {
    std::string what;
    VixError status = VIX_OK;
    uint64_t bytes = 0;
    double seconds = 0;
    uint64_t round_trips = 0;
    bool has_bytes = false;
};

// Round trips so far: COMPOUNDs and NULL calls received by the appliances.
uint64_t RoundTrips(const std::vector<nas::Appliance *> &apps)
{
    // The counts only make sense as differences: run() reads this sum before and after a step and
    // keeps the growth.
    uint64_t n = 0;
    for (const nas::Appliance *a : apps)
        n += a->Records().size() + a->NullCalls();
    return n;
}

// A sparse file of `size` bytes with four written extents spread over it.
// Returns false (and says why on stderr) when it cannot be made.
bool MakeSampleDisk(const std::string &path, uint64_t size, uint64_t extent)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "nas-host demo: cannot create %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    // ftruncate sets the length without writing data, so whatever the loop below leaves alone
    // remains a hole.
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    // A 1 MiB pattern of A to Z, free of zero bytes. 26 does not divide 1 MiB: the last index,
    // 1048575, gives remainder 21 and so 'V', and the next chunk starts again at 'A'.
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>('A' + i % 26);
    for (int e = 0; e < 4 && ok; ++e) {
        // Extent e starts at e quarters of the disk. For 4 GiB that is 0, 1, 2 and 3 GiB; for 64
        // MiB it is 0, 16, 32 and 48 MiB.
        uint64_t at = size / 4 * e;
        for (uint64_t done = 0; done < extent && ok;) {
            // The last piece is cut to what is left of the extent. A 16 MiB extent takes 16 full
            // chunks when no write comes up short.
            size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), extent - done));
            ssize_t w = pwrite(fd, chunk.data(), n, static_cast<off_t>(at + done));
            ok = w > 0;
            // A short write advances by the bytes really written, so the next pass continues there
            // and leaves no gap.
            done += ok ? static_cast<uint64_t>(w) : 0;
        }
    }
    if (!ok)
        fprintf(stderr, "nas-host demo: cannot write %s: %s\n", path.c_str(), strerror(errno));
    close(fd);
    return ok;
}

// Makes a file that is one single hole: it has a length but no data, which leaves the RESVSPACE
// step something to reserve. Returns false, with a message, on failure.
bool MakeSparse(const std::string &path, uint64_t size)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (!ok)
        fprintf(stderr, "nas-host demo: cannot create %s: %s\n", path.c_str(), strerror(errno));
    // The descriptor can be open even though ftruncate failed, so closing depends on fd and not on
    // ok.
    if (fd >= 0)
        close(fd);
    return ok;
}

// Starts `app` on a free loopback address; false with a message when port
// 2049 is taken on every address tried.
bool StartAppliance(nas::Appliance *app, const char *name)
{
    try {
        // Start reports failure by throwing. Only std::system_error is turned into a message and
        // false here; other exceptions pass through to the caller.
        app->Start();
    } catch (const std::system_error &e) {
        if (e.code().value() == EADDRINUSE) {
            fprintf(stderr,
                    "nas-host demo: port 2049 is taken on every loopback address tried, so "
                    "appliance %s cannot listen: another NFS server is running here (one "
                    "bound to 0.0.0.0 or :: takes every address); stop it and run the demo again\n",
                    name);
        } else {
            fprintf(stderr, "nas-host demo: appliance %s cannot listen on port 2049: %s\n", name,
                    e.code().message().c_str());
        }
        return false;
    }
    return true;
}

// Prints one row per recorded step, then the totals. The status texts vary in length, so a first
// pass over the steps finds the column widths before anything is printed.
void PrintSummary(const std::vector<Step> &steps, double total_seconds)
{
    // The starting widths are the lengths of the headings "step" and "result", so the columns
    // never get narrower than those.
    int what_w = 4, result_w = 6;
    for (const Step &s : steps) {
        what_w = std::max(what_w, static_cast<int>(s.what.size()));
        result_w = std::max(result_w, static_cast<int>(VixErrorText(s.status).size()));
    }
    printf("\nSummary\n");
    printf("  %-2s  %-*s  %-*s  %10s  %7s  %11s\n", "#", what_w, "step", result_w, "result",
           "bytes", "time", "round trips");
    uint64_t trips = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        trips += s.round_trips;
        // "%5.1f s" fills seven columns, the same as the heading's "%7s"; a change to one needs
        // the other.
        printf("  %-2zu  %-*s  %-*s  %10s  %5.1f s  %11llu\n", i + 1, what_w, s.what.c_str(),
               result_w, VixErrorText(s.status).c_str(),
               s.has_bytes ? HumanBytes(s.bytes).c_str() : "-", s.seconds,
               static_cast<unsigned long long>(s.round_trips));
    }
    // The total time is the wall clock handed in, not the sum of the rows, so it also covers the
    // setup and the work between steps.
    printf("  %-2s  %-*s  %-*s  %10s  %5.1f s  %11llu\n", "", what_w, "total", result_w, "", "",
           total_seconds, static_cast<unsigned long long>(trips));
}

}  // namespace

// Works in a fixed order: sample files, appliances, plugin, steps, end of sessions, end of plugin,
// summary, stop of appliances. A failure before the steps returns kExitSetup or kExitPlugin at
// once; a failed step is recorded and judged at the end.
int RunDemo(const DemoOptions &options)
{
    const Sizes &size = options.quick ? kQuick : kFull;
    const std::string mount1 = "/vmfs/volumes/ds1", mount2 = "/vmfs/volumes/ds2";
    auto demo_start = std::chrono::steady_clock::now();

    // Declared before the appliances, because locals are destroyed in reverse order: the exported
    // directories must outlive the servers that export them. The pointers let the directories be
    // built inside the try block and live beyond it.
    std::unique_ptr<nas::TempDir> dir1, dir2;
    try {
        dir1.reset(new nas::TempDir());
        dir2.reset(new nas::TempDir());
    } catch (const std::exception &e) {
        fprintf(stderr, "nas-host demo: cannot make a temporary export: %s\n", e.what());
        return kExitSetup;
    }
    if (!MakeSampleDisk(dir1->path() + "/disk.vmdk", size.disk, size.extent) ||
        !MakeSparse(dir1->path() + "/thin.vmdk", size.thin))
        return kExitSetup;

    // Background copies paced so that a clone takes a few seconds.
    nas::ApplianceOptions opts;
    opts.copy.mode = nas::CopyMode::kAsync;
    opts.copy.pacing = nas::CopyPacing::kRate;
    // The pace follows the disk's full size, holes included: 4 GiB over 4.0 s gives 1 GiB/s, and
    // the quick 64 MiB over 1.0 s gives 64 MiB/s.
    opts.copy.bytes_per_second = static_cast<uint64_t>(size.disk / size.copy_seconds);
    nas::Appliance app1(opts), app2(opts);
    app1.AddExport("/vol/ds1", dir1->path());
    app2.AddExport("/vol/ds2", dir2->path());
    // B is started only if A is listening. The addresses are read further down, after both have
    // started.
    if (!StartAppliance(&app1, "A") || !StartAppliance(&app2, "B"))
        return kExitSetup;
    std::vector<nas::Appliance *> apps = {&app1, &app2};

    std::string plugin_path = options.plugin.empty() ? DefaultPluginPath() : options.plugin;
    std::unique_ptr<Plugin> plugin = LoadPlugin(plugin_path);
    if (!plugin)
        return kExitPlugin;

    printf("nas-host demo: the plugin %s, loaded as the host loads it\n", plugin_path.c_str());
    printf("  appliance A on %s port 2049 exports /vol/ds1 (%s); the host mounts it at %s\n",
           app1.address().c_str(), dir1->path().c_str(), mount1.c_str());
    printf("  appliance B on %s port 2049 exports /vol/ds2 (%s); the host mounts it at %s\n",
           app2.address().c_str(), dir2->path().c_str(), mount2.c_str());
    printf("  sample disk %s/disk.vmdk: %s, sparse, %s of it written; background copies "
           "paced at %s/s\n\n",
           mount1.c_str(), HumanBytes(size.disk).c_str(), HumanBytes(4 * size.extent).c_str(),
           HumanBytes(opts.copy.bytes_per_second).c_str());
    // Pushes the introduction out before the steps begin, so that it does not sit in the buffer
    // behind anything written to stderr.
    fflush(stdout);

    Host host(plugin.get(), false);
    std::vector<Step> steps;
    // Ctrl-C stops the demo after its step (a clone is cancelled), so that
    // the sessions end and the temporary exports are removed.
    InterruptScope interrupts(kInterruptBetweenSteps);
    // Runs one step, timing it and counting its round trips.
    auto run = [&](const std::string &what, const std::function<StepResult()> &body,
                   bool has_bytes) {
        // Once interrupted, the remaining run() calls fall through: no body runs, no row is added,
        // and the caller gets a default StepResult.
        if (Interrupted())
            return StepResult();
        printf("[%zu] %s\n", steps.size() + 1, what.c_str());
        fflush(stdout);
        Step s;
        s.what = what;
        s.has_bytes = has_bytes;
        // The appliances' counts keep growing, so the value before the body is subtracted from the
        // value after it.
        uint64_t trips = RoundTrips(apps);
        auto start = std::chrono::steady_clock::now();
        StepResult r = body();
        s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        s.status = r.status;
        s.bytes = r.bytes;
        s.round_trips = RoundTrips(apps) - trips;
        steps.push_back(s);
        return r;
    };

    Datastore ds1({app1.address(), "/vol/ds1", mount1}, "NFS");
    Datastore ds2({app2.address(), "/vol/ds2", mount2}, "NFS");
    const std::string disk = mount1 + "/disk.vmdk", clone = mount1 + "/disk-clone.vmdk";
    const std::string thin = mount1 + "/thin.vmdk", remote = mount2 + "/disk.vmdk";
    // Zero stands for "no session" in the tests below, so both must start at zero.
    VixDiskLibNasPluginSessionID id1 = 0, id2 = 0;
    // The size handed to the clones; the first STATX replaces it with the size the plugin reports,
    // and if that step fails this value stays.
    uint64_t disk_size = size.disk;

    // A StartSession step: its status, the session in *id.
    auto start = [&](const Datastore &ds, VixDiskLibNasPluginSessionID *id) {
        // The lambda refers to host and the datastore and keeps a copy of the id pointer, so all
        // of them must outlive the run() call that uses it.
        return [&host, &ds, id] {
            StepResult r;
            r.status = host.Open(ds, 0, id);
            return r;
        };
    };
    run("StartSession on ds1 (appliance A)", start(ds1, &id1), false);
    // Every later step needs the session on ds1, the cross-datastore clone included, since it
    // copies from there.
    if (id1 != 0) {
        run(
            "SupportStatus of the three primitives",
            [&] {
                return host.Support(id1, {VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE,
                                          VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE,
                                          VIXDISKLIB_NASPLUGIN_PRIM_STATX});
            },
            false);
        StepResult st = run(
            "STATX disk.vmdk (mounts the export first)", [&] { return host.Statx(id1, disk); },
            true);
        if (st.status == VIX_OK)
            disk_size = st.statx.totalBytes;
        // Source and clone are both on ds1, so no source datastore is named.
        run(
            "CLONEFILE disk.vmdk -> disk-clone.vmdk",
            [&] { return host.Clone(id1, disk, clone, 0, nullptr, 1u << 20, disk_size); }, true);
        run(
            "STATX disk-clone.vmdk", [&] { return host.Statx(id1, clone); }, true);
        run(
            "RESVSPACE thin.vmdk", [&] { return host.Reserve(id1, thin, size.thin); }, true);
        run("StartSession on ds2 (appliance B)", start(ds2, &id2), false);
        if (id2 != 0) {
            // The session is the destination's, on ds2; passing ds1 tells where the source file
            // lives.
            run(
                "CLONEFILE ds1 disk.vmdk -> ds2 disk.vmdk",
                [&] { return host.Clone(id2, disk, remote, 0, &ds1, 1u << 20, disk_size); }, true);
            run(
                "STATX ds2 disk.vmdk", [&] { return host.Statx(id2, remote); }, true);
        }
    }
    // Also after Ctrl-C: no session may outlive the demo.
    bool interrupted = Interrupted();
    auto end_sessions = [&] {
        if (id1 != 0)
            host.Close(id1);
        if (id2 != 0)
            host.Close(id2);
        return StepResult();
    };
    // Called directly, because run() would refuse the body after an interrupt and leave the
    // sessions open.
    if (interrupted)
        end_sessions();
    else if (id1 != 0)
        run("EndSession on both datastores", end_sessions, false);
    bool panicked = FinishPlugin(plugin.get());
    PrintSummary(
        steps,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - demo_start).count());
    // The appliances stop only after the sessions and the plugin have ended, since ending them may
    // still need a server that answers.
    app1.Stop();
    app2.Stop();

    // The first failed step decides the status. A panic counts only if all steps passed, and an
    // interrupt only if neither of those set a status, so a clone that ends with an error after
    // Ctrl-C gives that error's status.
    int exit_status = kExitOk;
    for (const Step &s : steps) {
        if (s.status != VIX_OK) {
            exit_status = ExitStatusFor(s.status);
            break;
        }
    }
    if (exit_status == kExitOk && panicked)
        exit_status = kExitPlugin;
    if (interrupted && exit_status == kExitOk)
        exit_status = kExitCancelled;
    // The interrupt is tested first, so the line says "stopped by Ctrl-C" even when a cancelled
    // step set the exit status.
    printf("\nnas-host demo: %s; the temporary exports are removed.\n",
           interrupted              ? "stopped by Ctrl-C"
           : exit_status == kExitOk ? "every step answered VIX_OK"
                                    : "a step failed (see above)");
    return exit_status;
}

}  // namespace nas_host
