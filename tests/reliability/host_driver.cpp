// reliability_host: a host process for the reliability tests, driving a
// plugin .so through the host harness against appliances of another process.
//
//   reliability_host sweep --dst ADDR:DIR --src ADDR:DIR --fail N
//       one round with the N-th allocation failing (the process's first
//       StartSession: cold), then a round without failure
//   reliability_host sweep ... --warm --from N --step S --limit L
//       a round without failure, then for n = N, N+S, ... the round with the
//       n-th allocation failing and a round without, until a round no longer
//       reaches n (or n passes L)
//   reliability_host soak --dst ADDR:DIR --src ADDR:DIR --primitives P --cycles C --clones K
//       P STATX/RESVSPACE on one session, C session start/end cycles and K
//       clones, with descriptors, resident memory and heap at start and end
//
// The sweep needs alloc_shim.so preloaded (it arms the shim around every
// descriptor call only) and uses the shipped plugin; the soak uses the
// test-hooks build for a sleep that returns at once. Each result is one line
// of key=value words; the exit status is 0 when the driver saw no fault.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_shim.h"
#include "appliance_process.h"
#include "nas_host.h"

using reliability::OpenDescriptors;

namespace {

constexpr const char *kDstMount = "/vmfs/volumes/ds1";
constexpr const char *kSrcMount = "/vmfs/volumes/ds2";

struct Datastore {
    std::string address, dir, export_path, mount;
    VixDiskLibNasPluginDataStoreParams params() const
    {
        VixDiskLibNasPluginDataStoreParams ds = {};
        ds.fsType = "NFS";
        ds.fsVersion = 3;
        ds.remoteIP = address.c_str();
        ds.remoteMountPoint = export_path.c_str();
        ds.localMountPoint = mount.c_str();
        return ds;
    }
    std::string Host(const std::string &rel) const { return mount + "/" + rel; }
    std::string Local(const std::string &rel) const { return dir + "/" + rel; }
};

// The shim's controls, found at run time: absent when it is not preloaded.
struct Shim {
    decltype(&alloc_shim_arm) arm = nullptr;
    decltype(&alloc_shim_disarm) disarm = nullptr;
    decltype(&alloc_shim_enter) enter = nullptr;
    decltype(&alloc_shim_leave) leave = nullptr;
    decltype(&alloc_shim_count) count = nullptr;
    decltype(&alloc_shim_failed) failed = nullptr;
    decltype(&alloc_shim_outstanding) outstanding = nullptr;
    decltype(&alloc_shim_no_sleep) no_sleep = nullptr;

    bool Load()
    {
        arm = reinterpret_cast<decltype(arm)>(dlsym(RTLD_DEFAULT, "alloc_shim_arm"));
        disarm = reinterpret_cast<decltype(disarm)>(dlsym(RTLD_DEFAULT, "alloc_shim_disarm"));
        enter = reinterpret_cast<decltype(enter)>(dlsym(RTLD_DEFAULT, "alloc_shim_enter"));
        leave = reinterpret_cast<decltype(leave)>(dlsym(RTLD_DEFAULT, "alloc_shim_leave"));
        count = reinterpret_cast<decltype(count)>(dlsym(RTLD_DEFAULT, "alloc_shim_count"));
        failed = reinterpret_cast<decltype(failed)>(dlsym(RTLD_DEFAULT, "alloc_shim_failed"));
        outstanding =
            reinterpret_cast<decltype(outstanding)>(dlsym(RTLD_DEFAULT, "alloc_shim_outstanding"));
        no_sleep = reinterpret_cast<decltype(no_sleep)>(dlsym(RTLD_DEFAULT, "alloc_shim_no_sleep"));
        return arm && disarm && enter && leave && count && failed && outstanding && no_sleep;
    }
};

Shim g_shim;

// Brackets one descriptor call: only its allocations are counted.
template <typename F> auto Call(F f) -> decltype(f())
{
    g_shim.enter();
    auto r = f();
    g_shim.leave();
    return r;
}

long ResidentKiB()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

size_t HeapInUse()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

long long FileSize(const std::string &path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The harness's progress record with room for every report made ahead:
// its callback runs inside the descriptor call, where the shim counts.
struct Reports : nas_host::Progress {
    explicit Reports(uint64_t update_bytes) : nas_host::Progress(update_bytes)
    {
        reports.reserve(4096);
    }
};

struct Config {
    Datastore dst, src;
    long long small = 0, large = 0, remote = 0;  // sizes of the files the runner made
};

struct RoundResult {
    unsigned long allocations = 0;
    bool failed = false;
    std::vector<std::string> statuses;  // step=code, in order
    std::vector<std::string> problems;
};

std::string Hex(VixError e)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(e));
    return buf;
}

// StartSession, STATX, RESVSPACE, a synchronous clone, a background clone,
// a clone across datastores and EndSession, with allocation `fail_at`
// failing (0: none). Without a failure every step must succeed; with one,
// every step must store a status and whatever succeeded must be right.
RoundResult Round(nas_host::Plugin &plugin, const Config &c, unsigned long fail_at, int round)
{
    RoundResult r;
    auto status = [&](const char *step, VixError rc) {
        r.statuses.push_back(std::string(step) + "=" + Hex(rc));
        if (rc == nas_host::kStatusUnset)
            r.problems.push_back(std::string(step) + ": no status stored");
        else if (fail_at == 0 && rc != VIX_OK)
            r.problems.push_back(std::string(step) + ": failed without an allocation failure");
        return rc == VIX_OK;
    };
    // Every string is made before the calls: only the plugin's allocations count.
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(round);
    const std::string small = c.dst.Host("small");
    VixDiskLibNasPluginDataStoreParams dst = c.dst.params();
    VixDiskLibNasPluginDataStoreParams src = c.src.params();
    struct Clone {
        const char *step;
        std::string src;
        const VixDiskLibNasPluginDataStoreParams *src_ds;
        long long size;
        std::string dst_rel, dst;
    } clones[] = {
        {"clone_sync", c.dst.Host("small"), nullptr, c.small, "", ""},
        {"clone_background", c.dst.Host("large"), nullptr, c.large, "", ""},
        {"clone_across", c.src.Host("remote"), &src, c.remote, "", ""},
    };
    for (Clone &cl : clones) {
        cl.dst_rel = std::string(cl.step) + "-" + tag;
        cl.dst = c.dst.Host(cl.dst_rel);
    }

    g_shim.arm(fail_at);
    VixDiskLibNasPluginSessionID id = 0;
    VixError rc = Call([&] { return plugin.StartSession(&dst, nullptr, &id); });
    if (status("start", rc)) {
        VixDiskLibNasPluginStatXResult out = {};
        out.totalBytes = 1;
        rc = Call([&] { return plugin.Statx(id, small.c_str(), &out); });
        if (status("statx", rc) ? out.totalBytes != static_cast<uint64_t>(c.small)
                                : out.totalBytes != 1)
            r.problems.push_back("statx: wrong or touched size " + std::to_string(out.totalBytes));

        Reports resv(0);
        rc = Call([&] { return plugin.ResvSpace(id, small.c_str(), &resv); });
        status("resvspace", rc);
        if (resv.reports.size() > 1 ||
            (resv.reports.size() == 1 && resv.reports[0] != static_cast<uint64_t>(c.small)))
            r.problems.push_back("resvspace: wrong report");

        for (const Clone &cl : clones) {
            Reports progress(1);
            VixDiskLibNasPluginCloneFileFlags flags =
                cl.src_ds != nullptr ? VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID : 0;
            rc = Call([&] {
                return plugin.Clone(id, cl.src.c_str(), cl.dst.c_str(), flags, cl.src_ds,
                                    &progress);
            });
            if (status(cl.step, rc) && FileSize(c.dst.Local(cl.dst_rel)) != cl.size)
                r.problems.push_back(std::string(cl.step) + ": copy of the wrong size");
            unlink(c.dst.Local(cl.dst_rel).c_str());
        }
        rc = Call([&] { return plugin.EndSession(id); });
        if (rc != VIX_OK)
            r.problems.push_back("end: " + Hex(rc));
    }
    r.allocations = g_shim.count();
    r.failed = g_shim.failed() != 0;
    g_shim.disarm();
    return r;
}

std::string Join(const std::vector<std::string> &v, char sep)
{
    std::string out;
    for (const std::string &s : v)
        out += (out.empty() ? "" : std::string(1, sep)) + s;
    return out;
}

void Print(const char *what, unsigned long n, const RoundResult &r, long outstanding, int fds,
           const std::vector<std::string> &problems)
{
    printf("%s n=%lu reached=%lu failed=%d outstanding=%ld fds=%d statuses=%s problems=%s\n", what,
           n, r.allocations, r.failed ? 1 : 0, outstanding, fds, Join(r.statuses, ',').c_str(),
           problems.empty() ? "none" : Join(problems, ';').c_str());
    fflush(stdout);
}

bool ParseDatastore(const std::string &arg, Datastore *ds, const char *export_path,
                    const char *mount)
{
    size_t colon = arg.find(':');
    if (colon == std::string::npos)
        return false;
    ds->address = arg.substr(0, colon);
    ds->dir = arg.substr(colon + 1);
    ds->export_path = export_path;
    ds->mount = mount;
    return true;
}

int Sweep(const Config &c, unsigned long fail_at, bool warm, unsigned long from, unsigned long step,
          unsigned long limit)
{
    if (!g_shim.Load()) {
        fprintf(stderr, "reliability_host: alloc_shim.so is not preloaded\n");
        return 2;
    }
    g_shim.no_sleep(1);
    std::string error;
    std::unique_ptr<nas_host::Plugin> plugin = nas_host::Plugin::Load(NAS_PLUGIN_SO, &error);
    if (!plugin || plugin->Init() != VIX_OK) {
        fprintf(stderr, "reliability_host: %s\n", error.c_str());
        return 2;
    }
    int faults = 0;
    int round = 0;
    if (!warm) {
        // Cold: the failing round is the process's first StartSession.
        int fds = OpenDescriptors();
        RoundResult r = Round(*plugin, c, fail_at, round++);
        RoundResult clean = Round(*plugin, c, 0, round++);
        std::vector<std::string> problems = r.problems;
        for (const std::string &p : clean.problems)
            problems.push_back("next round: " + p);
        if (OpenDescriptors() != fds)
            problems.push_back("descriptors " + std::to_string(fds) + " -> " +
                               std::to_string(OpenDescriptors()));
        Print("cold", fail_at, r, g_shim.outstanding(), OpenDescriptors(), problems);
        faults = problems.empty() ? 0 : 1;
    } else {
        RoundResult first = Round(*plugin, c, 0, round++);
        long base = g_shim.outstanding();
        int fds = OpenDescriptors();
        Print("warm-base", 0, first, base, fds, first.problems);
        faults += first.problems.empty() ? 0 : 1;
        for (unsigned long n = from; n <= limit; n += step) {
            RoundResult r = Round(*plugin, c, n, round++);
            if (r.allocations < n) {
                printf("warm-end n=%lu reached=%lu\n", n, r.allocations);
                break;
            }
            std::vector<std::string> problems = r.problems;
            long after_fail = g_shim.outstanding();
            if (after_fail != base)
                problems.push_back("left " + std::to_string(after_fail - base) + " blocks");
            RoundResult clean = Round(*plugin, c, 0, round++);
            for (const std::string &p : clean.problems)
                problems.push_back("next round: " + p);
            if (g_shim.outstanding() != base)
                problems.push_back("after the next round " +
                                   std::to_string(g_shim.outstanding() - base) + " blocks");
            if (OpenDescriptors() != fds)
                problems.push_back("descriptors " + std::to_string(fds) + " -> " +
                                   std::to_string(OpenDescriptors()));
            Print("warm", n, r, g_shim.outstanding(), OpenDescriptors(), problems);
            faults += problems.empty() ? 0 : 1;
        }
    }
    plugin->Done();
    return faults == 0 ? 0 : 1;
}

unsigned int NoSleep(unsigned int) { return 0; }

void PrintFigures(const char *when)
{
    printf("%s fds=%d rss_kib=%ld heap=%zu\n", when, OpenDescriptors(), ResidentKiB(), HeapInUse());
    fflush(stdout);
}

int Soak(const Config &c, long primitives, long cycles, long clones)
{
    std::string error;
    std::unique_ptr<nas_host::Plugin> plugin =
        nas_host::Plugin::LoadWithHooks(NAS_PLUGIN_TESTHOOKS_SO, &error);
    if (!plugin || plugin->Init() != VIX_OK) {
        fprintf(stderr, "reliability_host: %s\n", error.c_str());
        return 2;
    }
    *plugin->hooks()->th_sleep = NoSleep;
    VixDiskLibNasPluginDataStoreParams dst = c.dst.params();
    VixDiskLibNasPluginDataStoreParams src = c.src.params();
    long faults = 0;
    const std::string small = c.dst.Host("small");

    auto clone = [&](VixDiskLibNasPluginSessionID id, long i) {
        int kind = static_cast<int>(i % 3);  // synchronous, background, across datastores
        std::string from =
            kind == 2 ? c.src.Host("remote") : c.dst.Host(kind == 0 ? "small" : "large");
        long long size = kind == 2 ? c.remote : kind == 0 ? c.small : c.large;
        Reports progress(1);
        VixError rc =
            plugin->Clone(id, from.c_str(), c.dst.Host("soak-clone").c_str(),
                          kind == 2 ? VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID : 0,
                          kind == 2 ? &src : nullptr, &progress);
        bool ok = rc == VIX_OK && FileSize(c.dst.Local("soak-clone")) == size;
        unlink(c.dst.Local("soak-clone").c_str());
        return ok;
    };
    // One session: the primitives, the start/end cycles of other sessions,
    // the clones, with the figures after each.
    auto phases = [&](long p, long cy, long cl, bool figures) {
        VixDiskLibNasPluginSessionID id = 0;
        if (plugin->StartSession(&dst, nullptr, &id) != VIX_OK) {
            faults++;
            return;
        }
        VixDiskLibNasPluginStatXResult out = {};
        for (long i = 0; i < p; i++) {
            VixError rc;
            if (i % 2 == 0) {
                out.totalBytes = 0;
                rc = plugin->Statx(id, small.c_str(), &out);
                if (rc == VIX_OK && out.totalBytes != static_cast<uint64_t>(c.small))
                    rc = VIX_E_FAIL;
            } else {
                Reports resv(0);
                rc = plugin->ResvSpace(id, small.c_str(), &resv);
            }
            faults += rc != VIX_OK;
        }
        if (figures)
            PrintFigures("primitives");
        for (long i = 0; i < cy; i++) {
            VixDiskLibNasPluginSessionID other = 0;
            VixError rc = plugin->StartSession(i % 2 ? &src : &dst, nullptr, &other);
            faults += rc != VIX_OK;
            if (rc == VIX_OK)
                faults += plugin->EndSession(other) != VIX_OK;
        }
        if (figures)
            PrintFigures("cycles");
        for (long i = 0; i < cl; i++)
            faults += !clone(id, i);
        faults += plugin->EndSession(id) != VIX_OK;
    };
    // A small pass first: the libraries' one-time and lazily grown state
    // (a few KiB that do not grow with the counts) is then behind the start
    // figures, so that start and end differ only by what the soak added.
    phases(10, 10, 6, false);
    PrintFigures("warm");  // allocates the output's buffer
    PrintFigures("start");
    phases(primitives, cycles, clones, true);
    PrintFigures("end");
    printf("faults=%ld\n", faults);
    plugin->Done();
    return faults == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: reliability_host sweep|soak ...\n");
        return 2;
    }
    std::string mode = argv[1];
    Config c;
    unsigned long fail_at = 0, from = 1, step = 1, limit = 100000;
    long primitives = 0, cycles = 0, clones = 0;
    bool warm = false;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : "";
        bool ok = true;
        if (a == "--warm") {
            warm = true;
            continue;
        }
        if (a == "--dst")
            ok = ParseDatastore(v, &c.dst, "/vol/ds1", kDstMount);
        else if (a == "--src")
            ok = ParseDatastore(v, &c.src, "/vol/ds2", kSrcMount);
        else if (a == "--fail")
            fail_at = strtoul(v, nullptr, 10);
        else if (a == "--from")
            from = strtoul(v, nullptr, 10);
        else if (a == "--step")
            step = strtoul(v, nullptr, 10);
        else if (a == "--limit")
            limit = strtoul(v, nullptr, 10);
        else if (a == "--primitives")
            primitives = strtol(v, nullptr, 10);
        else if (a == "--cycles")
            cycles = strtol(v, nullptr, 10);
        else if (a == "--clones")
            clones = strtol(v, nullptr, 10);
        else
            ok = false;
        if (!ok) {
            fprintf(stderr, "reliability_host: bad argument %s\n", a.c_str());
            return 2;
        }
        i++;
    }
    c.small = FileSize(c.dst.Local("small"));
    c.large = FileSize(c.dst.Local("large"));
    c.remote = FileSize(c.src.Local("remote"));
    if (c.small <= 0 || c.large <= 0 || c.remote <= 0 || step == 0) {
        fprintf(stderr,
                "reliability_host: the runner's files (small, large, remote) are missing\n");
        return 2;
    }
    if (mode == "sweep")
        return Sweep(c, fail_at, warm, from, step, limit);
    if (mode == "soak")
        return Soak(c, primitives, cycles, clones);
    fprintf(stderr, "reliability_host: unknown mode %s\n", mode.c_str());
    return 2;
}
