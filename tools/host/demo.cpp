/*
 * The demo: temporary exports on two appliances, each a nas-appliance
 * process of its own (or embedded, for tests that read their records), a
 * sparse sample disk, the primitives through the plugin with the same
 * display as the subcommands, and a summary of results, bytes, time and
 * round trips.
 */
#include "demo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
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

// One appliance of the demo: embedded in this process, or a nas-appliance
// process of its own that the demo starts with --trace and whose trace it
// reads to count round trips.
class DemoAppliance {
  public:
    DemoAppliance(const char *name, const nas::ApplianceOptions &opts) : name_(name), app_(opts) {}
    ~DemoAppliance() { Stop(); }

    // Exports `dir` as `path` and starts listening on a free loopback
    // address: in this process, or as `program` with the flags of `opts`.
    // False, with a message on stderr, when it cannot.
    bool Start(const std::string &program, const std::string &path, const std::string &dir,
               const nas::ApplianceOptions &opts);
    const std::string &address() const { return address_; }
    // COMPOUNDs and NULL calls received from clients other than the
    // appliance at `other` (whose reads of a copy are not the plugin's).
    uint64_t RoundTrips(const std::string &other);
    void Stop();

  private:
    void ReadTrace();

    const char *name_;
    nas::Appliance app_;  // embedded
    bool embedded_ = true;
    std::string address_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::map<std::string, uint64_t> by_client_;  // from the trace
    uint64_t lines_ = 0;
};

// The nas-appliance of this build: beside nas-host, or in the build tree's
// tools/appliance beside its tools/host.
std::string FindAppliance()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    for (const std::string &candidate :
         {dir + "/nas-appliance", dir + "/../appliance/nas-appliance"})
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    return "";
}

void ListenFailure(const char *name, const std::string &why)
{
    if (why.find("Address already in use") != std::string::npos) {
        fprintf(stderr,
                "nas-host demo: port 2049 is taken on every loopback address tried, so "
                "appliance %s cannot listen: another NFS server is running here (one "
                "bound to 0.0.0.0 or :: takes every address); stop it and run the demo again\n",
                name);
    } else {
        fprintf(stderr, "nas-host demo: appliance %s cannot listen on port 2049: %s\n", name,
                why.c_str());
    }
}

bool DemoAppliance::Start(const std::string &program, const std::string &path,
                          const std::string &dir, const nas::ApplianceOptions &opts)
{
    if (program.empty()) {
        app_.AddExport(path, dir);
        try {
            app_.Start();
        } catch (const std::system_error &e) {
            ListenFailure(name_, e.code().value() == EADDRINUSE ? "Address already in use"
                                                                : e.code().message());
            return false;
        }
        address_ = app_.address();
        return true;
    }
    embedded_ = false;
    std::vector<std::string> args = {
        program,         "--trace",
        "--export",      path + "=" + dir,
        "--copy-mode",   "async",
        "--copy-pacing", "rate=" + std::to_string(opts.copy.bytes_per_second)};
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        fprintf(stderr, "nas-host demo: cannot start %s: %s\n", program.c_str(), strerror(errno));
        return false;
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Its own process group: a Ctrl-C at the terminal is the demo's to
        // handle (it ends the sessions first), and the appliance ends with it.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid_ < 0) {
        close(out[0]);
        close(err[0]);
        fprintf(stderr, "nas-host demo: cannot start %s: %s\n", program.c_str(), strerror(errno));
        return false;
    }
    out_ = out[0];
    // Its first line on standard error names the address, or says why it
    // cannot listen.
    std::string line;
    for (char c; read(err[0], &c, 1) == 1 && c != '\n';)
        line += c;
    const std::string listening = "nas-appliance: listening on ";
    if (line.compare(0, listening.size(), listening) == 0)
        address_ = line.substr(listening.size(), line.find(" port ") - listening.size());
    if (address_.empty()) {
        std::string why = line;
        char buf[512];
        for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
            why.append(buf, static_cast<size_t>(n));
        close(err[0]);
        while (!why.empty() && why.back() == '\n')
            why.pop_back();
        const std::string prefix = "nas-appliance: ";
        if (why.compare(0, prefix.size(), prefix) == 0)
            why.erase(0, prefix.size());
        ListenFailure(name_, why.empty() ? program + " did not start" : why);
        Stop();
        return false;
    }
    close(err[0]);  // the rest is "stopped", which the demo does not show
    reader_ = std::thread([this] { ReadTrace(); });
    return true;
}

void DemoAppliance::ReadTrace()
{
    // "TIME CLIENT:PORT xid=XID ...": the second field names the client.
    std::string line;
    char buf[4096];
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                line += buf[i];
                continue;
            }
            size_t from = line.find(' ');
            size_t to = from == std::string::npos ? from : line.find(' ', from + 1);
            size_t colon = to == std::string::npos ? to : line.rfind(':', to);
            std::lock_guard<std::mutex> lock(mu_);
            ++lines_;
            if (colon != std::string::npos && colon > from) {
                std::string client = line.substr(from + 1, colon - from - 1);
                if (client.size() > 2 && client.front() == '[' && client.back() == ']')
                    client = client.substr(1, client.size() - 2);
                ++by_client_[client];
            }
            line.clear();
        }
    }
}

uint64_t DemoAppliance::RoundTrips(const std::string &other)
{
    if (embedded_) {
        uint64_t n = app_.NullCalls();
        for (const nas::CompoundRecord &r : app_.Records())
            n += r.peer != other;
        return n;
    }
    // The trace comes a little after the replies: until it stands still.
    uint64_t seen = ~uint64_t{0};
    for (int i = 0; i < 20; ++i) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (lines_ == seen)
                break;
            seen = lines_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t n = 0;
    for (const auto &kv : by_client_)
        n += kv.first != other ? kv.second : 0;
    return n;
}

void DemoAppliance::Stop()
{
    if (embedded_) {
        app_.Stop();
        return;
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (reader_.joinable())
        reader_.join();
    if (out_ >= 0)
        close(out_);
    out_ = -1;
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

int RunDemo(const DemoOptions &options)
{
    const Sizes &size = options.quick ? kQuick : kFull;
    const std::string mount1 = "/vmfs/volumes/ds1", mount2 = "/vmfs/volumes/ds2";
    auto demo_start = std::chrono::steady_clock::now();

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
    opts.copy.bytes_per_second = static_cast<uint64_t>(size.disk / size.copy_seconds);
    std::string program;
    if (!options.embedded) {
        program = FindAppliance();
        if (program.empty()) {
            fprintf(stderr,
                    "nas-host demo: no nas-appliance beside nas-host; build it with "
                    "`make demo` or `cmake --build build/release --target nas-appliance`\n");
            return kExitSetup;
        }
    }
    DemoAppliance app1("A", opts), app2("B", opts);
    if (!app1.Start(program, "/vol/ds1", dir1->path(), opts) ||
        !app2.Start(program, "/vol/ds2", dir2->path(), opts))
        return kExitSetup;
    // Round trips so far: what the plugin sent the appliances (not their
    // reads from each other).
    auto round_trips = [&] {
        return app1.RoundTrips(app2.address()) + app2.RoundTrips(app1.address());
    };

    std::string plugin_path = options.plugin.empty() ? DefaultPluginPath() : options.plugin;
    std::unique_ptr<Plugin> plugin = LoadPlugin(plugin_path);
    if (!plugin)
        return kExitPlugin;

    printf("nas-host demo: the plugin %s, loaded as the host loads it\n", plugin_path.c_str());
    const char *kind = options.embedded ? "embedded appliance" : "appliance (nas-appliance)";
    printf("  %s A on %s port 2049 exports /vol/ds1 (%s); the host mounts it at %s\n", kind,
           app1.address().c_str(), dir1->path().c_str(), mount1.c_str());
    printf("  %s B on %s port 2049 exports /vol/ds2 (%s); the host mounts it at %s\n", kind,
           app2.address().c_str(), dir2->path().c_str(), mount2.c_str());
    printf("  sample disk %s/disk.vmdk: %s, sparse, %s of it written; background copies "
           "paced at %s/s\n\n",
           mount1.c_str(), HumanBytes(size.disk).c_str(), HumanBytes(4 * size.extent).c_str(),
           HumanBytes(opts.copy.bytes_per_second).c_str());
    fflush(stdout);

    Host host(plugin.get(), false);
    std::vector<Step> steps;
    // Ctrl-C stops the demo after its step (a clone is cancelled), so that
    // the sessions end and the temporary exports are removed.
    InterruptScope interrupts(kInterruptBetweenSteps);
    // Runs one step, timing it and counting its round trips.
    auto run = [&](const std::string &what, const std::function<StepResult()> &body,
                   bool has_bytes) {
        if (Interrupted())
            return StepResult();
        printf("[%zu] %s\n", steps.size() + 1, what.c_str());
        fflush(stdout);
        Step s;
        s.what = what;
        s.has_bytes = has_bytes;
        uint64_t trips = round_trips();
        auto start = std::chrono::steady_clock::now();
        StepResult r = body();
        s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        s.status = r.status;
        s.bytes = r.bytes;
        s.round_trips = round_trips() - trips;
        steps.push_back(s);
        return r;
    };

    Datastore ds1({app1.address(), "/vol/ds1", mount1}, "NFS");
    Datastore ds2({app2.address(), "/vol/ds2", mount2}, "NFS");
    const std::string disk = mount1 + "/disk.vmdk", clone = mount1 + "/disk-clone.vmdk";
    const std::string thin = mount1 + "/thin.vmdk", remote = mount2 + "/disk.vmdk";
    VixDiskLibNasPluginSessionID id1 = 0, id2 = 0;
    uint64_t disk_size = size.disk;

    // A StartSession step: its status, the session in *id.
    auto start = [&](const Datastore &ds, VixDiskLibNasPluginSessionID *id) {
        return [&host, &ds, id] {
            StepResult r;
            r.status = host.Open(ds, 0, id);
            return r;
        };
    };
    run("StartSession on ds1 (appliance A)", start(ds1, &id1), false);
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
        run(
            "CLONEFILE disk.vmdk -> disk-clone.vmdk",
            [&] { return host.Clone(id1, disk, clone, 0, nullptr, 1u << 20, disk_size); }, true);
        run(
            "STATX disk-clone.vmdk", [&] { return host.Statx(id1, clone); }, true);
        run(
            "RESVSPACE thin.vmdk", [&] { return host.Reserve(id1, thin, size.thin); }, true);
        run("StartSession on ds2 (appliance B)", start(ds2, &id2), false);
        if (id2 != 0) {
            // Appliance B reads the file from appliance A over the network.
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
    if (interrupted)
        end_sessions();
    else if (id1 != 0)
        run("EndSession on both datastores", end_sessions, false);
    bool panicked = FinishPlugin(plugin.get());
    PrintSummary(
        steps,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - demo_start).count());
    app1.Stop();
    app2.Stop();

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
    printf("\nnas-host demo: %s; the temporary exports are removed.\n",
           interrupted              ? "stopped by Ctrl-C"
           : exit_status == kExitOk ? "every step answered VIX_OK"
                                    : "a step failed (see above)");
    return exit_status;
}

}  // namespace nas_host
