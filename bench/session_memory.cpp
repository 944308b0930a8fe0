// Heap and resident memory of the shipped plugin per live datastore session
// (N sessions) and per running background clone (K clones, each on its own
// host thread and session), against separate nas-appliance processes, as
// differences around opening them (the appliance's memory is not ours).
// Prints the figures and, with --out, writes them as a Markdown section;
// exits 1 when a session takes more than --limit-kib (default 16) in all.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "bench_util.h"
#include "nas_host.h"

namespace {

// Bytes the allocator hands out (small blocks and mmapped ones), over every arena.
uint64_t HeapInUse()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

uint64_t Resident()
{
    long pages = 0, rss = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f != nullptr && fscanf(f, "%ld %ld", &pages, &rss) != 2)
        rss = 0;
    if (f != nullptr)
        fclose(f);
    return static_cast<uint64_t>(rss) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Heap in use and resident size at one moment; differences are signed (a
// sanitizer's allocator leaves glibc's figures flat or falling).
struct Memory {
    uint64_t heap = HeapInUse(), rss = Resident();
};
double HeapGrowth(const Memory &a, const Memory &b)
{
    return static_cast<double>(b.heap) - static_cast<double>(a.heap);
}
double RssGrowth(const Memory &a, const Memory &b)
{
    return static_cast<double>(b.rss) - static_cast<double>(a.rss);
}

// Per-session figures; false if a StartSession failed.
bool PerSession(nas_host::Plugin *plugin, const std::string &address, uint64_t sessions,
                double *heap_kib, double *rss_kib)
{
    VixDiskLibNasPluginDataStoreParams ds = bench::Datastore(address);
    std::vector<VixDiskLibNasPluginSessionID> ids(static_cast<size_t>(sessions), 0);
    // One session first, so that what the process sets up once is not counted.
    VixDiskLibNasPluginSessionID warm = 0;
    bool ok = plugin->StartSession(&ds, nullptr, &warm) == VIX_OK;
    Memory before;
    for (auto &id : ids)
        ok = ok && plugin->StartSession(&ds, nullptr, &id) == VIX_OK;
    Memory after;
    for (auto id : ids)
        if (id != 0)
            plugin->EndSession(id);
    if (warm != 0)
        plugin->EndSession(warm);
    double n = static_cast<double>(sessions);
    *heap_kib = HeapGrowth(before, after) / n / 1024;
    *rss_kib = RssGrowth(before, after) / n / 1024;
    return ok;
}

// Host threads, each with its own session, stepping through the phases
// together: the main thread moves `phase` on and waits until every thread
// has finished its step.
class Hosts {
  public:
    Hosts(size_t n, std::function<void(size_t thread, int phase)> step) : step_(step)
    {
        for (size_t i = 0; i < n; ++i)
            threads_.emplace_back([this, i] { Loop(i); });
    }
    ~Hosts()
    {
        Step(kEnd);
        for (auto &t : threads_)
            t.join();
    }
    static constexpr int kEnd = -1;
    // Starts step `phase` on every thread; Wait() waits until all are done.
    void Step(int phase)
    {
        std::lock_guard<std::mutex> lock(mu_);
        phase_ = phase;
        done_ = 0;
        cv_.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return done_ == threads_.size(); });
    }

  private:
    void Loop(size_t i)
    {
        int seen = 0;
        for (;;) {
            int phase;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return phase_ != seen; });
                phase = seen = phase_;
            }
            if (phase == kEnd)
                return;
            step_(i, phase);
            std::lock_guard<std::mutex> lock(mu_);
            ++done_;
            cv_.notify_all();
        }
    }
    std::function<void(size_t, int)> step_;
    std::mutex mu_;
    std::condition_variable cv_;
    int phase_ = 0;
    size_t done_ = 0;
    std::vector<std::thread> threads_;
};

const uint64_t kCloneSource = 64u << 20;

struct CloneFigures {
    double heap_kib, rss_kib;    // per running clone
    double heap_left, rss_left;  // bytes in all, after every clone ended
    double waited;               // seconds until every clone had been polled
};

// K background clones at once, measured while each is polled. Phases of the
// host threads: 1 a session and a warm-up clone of a small file (finished),
// 2 the measured clone, cancelled once measured.
bool PerClone(nas_host::Plugin *plugin, const std::string &address, const std::string &dir,
              size_t clones, CloneFigures *out)
{
    // Made here, after the sessions' figures: the files' buffer grows the
    // main thread's heap, and that would take in the sessions' growth.
    if (!bench::MakeSource(dir + "/s.vmdk", kCloneSource) ||
        !bench::MakeSource(dir + "/w.vmdk", 4096)) {
        return false;
    }
    const std::string ds_dir = "/vmfs/volumes/ds1/";
    VixDiskLibNasPluginDataStoreParams ds = bench::Datastore(address);
    std::vector<VixDiskLibNasPluginSessionID> ids(clones, 0);
    std::vector<VixError> warm(clones, VIX_OK), status(clones, VIX_OK);
    std::atomic<size_t> polled{0};
    std::atomic<bool> cancel{false};
    std::vector<std::unique_ptr<nas_host::Progress>> progress;
    for (size_t i = 0; i < clones; ++i) {
        // A report after each poll (1 MiB each); set up before the baseline
        // so that the host's bookkeeping allocates nothing while measured.
        progress.emplace_back(new nas_host::Progress(64 << 10));
        progress.back()->reports.reserve(64);
        progress.back()->answer = [&polled, &cancel](size_t n, uint64_t) {
            if (n == 0)
                polled.fetch_add(1);
            return !cancel.load();
        };
    }
    Hosts hosts(clones, [&](size_t i, int phase) {
        std::string name = ds_dir + "c" + std::to_string(i) + ".vmdk";
        if (phase == 1) {
            warm[i] = plugin->StartSession(&ds, nullptr, &ids[i]);
            if (warm[i] == VIX_OK)
                warm[i] = plugin->Clone(ids[i], (ds_dir + "w.vmdk").c_str(), name.c_str(), 0,
                                        nullptr, nullptr);
            unlink((dir + "/c" + std::to_string(i) + ".vmdk").c_str());
        } else {
            status[i] = plugin->Clone(ids[i], (ds_dir + "s.vmdk").c_str(), name.c_str(), 0, nullptr,
                                      progress[i].get());
        }
    });
    hosts.Step(1);
    hosts.Wait();
    bool ok = true;
    for (VixError e : warm)
        ok = ok && e == VIX_OK;
    Memory base;
    auto start = bench::Clock::now();
    hosts.Step(2);
    // Each clone has had its first poll answered once its callback has run;
    // the threads are then in the plugin's one-second wait until the next.
    while (ok && polled.load() < clones && bench::Clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out->waited = bench::Seconds(bench::Clock::now() - start);
    ok = ok && polled.load() == clones;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Memory running;
    cancel = true;
    hosts.Wait();
    Memory after;
    for (size_t i = 0; i < clones; ++i) {
        ok = ok && status[i] == VIX_E_CANCELLED;
        if (ids[i] != 0)
            plugin->EndSession(ids[i]);
    }
    double k = static_cast<double>(clones);
    out->heap_kib = HeapGrowth(base, running) / k / 1024;
    out->rss_kib = RssGrowth(base, running) / k / 1024;
    out->heap_left = HeapGrowth(base, after);
    out->rss_left = RssGrowth(base, after);
    return ok;
}

// mallinfo2 counts the blocks that glibc's per-thread cache keeps after
// free() as in use, so that a figure of the host threads' heap would hold
// whatever the clones freed last. The program runs again without that
// cache (a tunable read when a process starts).
void WithoutThreadCache(char **argv)
{
    const char *kOff = "glibc.malloc.tcache_count=0";
    const char *now = getenv("GLIBC_TUNABLES");
    if (now != nullptr && std::strstr(now, kOff) != nullptr)
        return;
    std::string tunables = now != nullptr && *now != '\0' ? std::string(now) + ":" + kOff : kOff;
    setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
    execv("/proc/self/exe", argv);
    perror("session_memory: cannot run again without the thread cache");
}

}  // namespace

int main(int argc, char **argv)
{
    WithoutThreadCache(argv);
    // The appliance may be another build's (a 32-bit one cannot hold a
    // thousand connection threads); taken out before the numeric flags.
    std::string appliance = NAS_APPLIANCE;
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (i + 1 < argc && std::strcmp(argv[i], "--appliance") == 0) {
            appliance = argv[++i];
            continue;
        }
        args.push_back(argv[i]);
    }
    uint64_t sessions = 1000, limit_kib = 16, clones = 16;
    std::string out;
    if (!bench::ParseFlags(
            static_cast<int>(args.size()), args.data(),
            "session_memory [--appliance PATH] [--sessions N] [--limit-kib K] "
            "[--clones K] [--out FILE]",
            {{"--sessions", &sessions}, {"--limit-kib", &limit_kib}, {"--clones", &clones}},
            &out) ||
        sessions == 0) {
        return 2;
    }
    const std::string plugin_so = NAS_PLUGIN_SO;

    nas::TempDir dir, clone_dir;
    bench::ApplianceProcess app(appliance, dir.path());
    // Background copies that move 1 MiB per COPY_STATUS: a clone of the
    // kCloneSource file runs until it is cancelled.
    bench::ApplianceProcess clone_app(appliance, clone_dir.path(), {},
                                      {"--copy-mode", "async", "--copy-pacing", "per-poll=1M"});
    if (!app.ready() || !clone_app.ready()) {
        fprintf(stderr, "session_memory: %s does not answer\n", appliance.c_str());
        return 1;
    }

    std::string error;
    std::unique_ptr<nas_host::Plugin> plugin = nas_host::Plugin::Load(plugin_so, &error);
    if (!plugin || plugin->Init() != VIX_OK) {
        fprintf(stderr, "session_memory: cannot load %s: %s\n", plugin_so.c_str(), error.c_str());
        return 1;
    }
    double heap = 0, rss = 0;
    CloneFigures c = {};
    bool ok = PerSession(plugin.get(), app.address(), sessions, &heap, &rss);
    if (!ok)
        fprintf(stderr, "session_memory: a StartSession failed\n");
    bool clones_ok = ok && (clones == 0 || PerClone(plugin.get(), clone_app.address(),
                                                    clone_dir.path(), clones, &c));
    if (ok && !clones_ok)
        fprintf(stderr, "session_memory: a background clone failed or was not cancelled\n");
    plugin->Done();
    if (!clones_ok)
        return 1;

    bool met = heap + rss <= static_cast<double>(limit_kib);
    std::string text = bench::Format(
        "## Memory per live session\n\n"
        "%llu datastore sessions of the shipped plugin (%zu-bit) open at once against a\n"
        "separate nas-appliance process; the growth of this process's heap in use\n"
        "(mallinfo2) and resident size over opening them, per session, after one\n"
        "warm-up session.\n\n"
        "| heap (KiB) | resident (KiB) | in all (KiB) | limit (KiB) |\n|---|---|---|---|\n"
        "| %.2f | %.2f | %.2f | %llu (%s) |\n",
        static_cast<unsigned long long>(sessions), sizeof(void *) * 8, heap, rss, heap + rss,
        static_cast<unsigned long long>(limit_kib), met ? "met" : "missed");
    if (clones > 0) {
        text += bench::Format(
            "\n## Memory per running background clone\n\n"
            "%llu clones at once, each on its own host thread and its own datastore\n"
            "session, of a %llu MiB file on a separate nas-appliance process that\n"
            "copies in the background, 1 MiB per COPY_STATUS (`--copy-mode async\n"
            "--copy-pacing per-poll=1M`), so that each clone runs until it is\n"
            "cancelled. The threads and sessions are made first, and each has cloned a\n"
            "4 KiB file to its end (a warm-up: the mount, the allocator's arena of the\n"
            "thread and the stack pages the clone uses); then the baseline. Measured\n"
            "once every clone's progress callback has run (its first poll answered;\n"
            "%.2f s after the start) and 0.1 s later, while the threads wait in the\n"
            "plugin's one-second pause between polls; then every clone is cancelled\n"
            "through its callback (COPY_ABORT, VIX_E_CANCELLED) and measured again\n"
            "with the threads and sessions still there. Counted: this process's heap in\n"
            "use (mallinfo2, all arenas; glibc's per-thread cache is off, since it would\n"
            "count freed blocks as in use) and resident size: what the plugin holds for\n"
            "a running clone between its polls (the background copy's record; a poll's\n"
            "call buffers, its own and libtirpc's, live only during that poll) and the\n"
            "pages it touches. Not counted: the host threads' stacks and their\n"
            "sessions, which are the host's and were there before.\n\n"
            "| figure | heap | resident | goal |\n|---|---|---|---|\n"
            "| per running clone (KiB) | %.2f | %.2f | (none stated) |\n"
            "| left after every clone ended, in all (bytes) | %+.0f | %+.0f | nothing left per "
            "clone "
            "(under one 16-byte block each): %s |\n"
            "\nA few bytes either way in all are the allocator's bookkeeping (one-time\n"
            "state of the libraries, a bin split differently), not a clone's: anything a\n"
            "clone kept would be at least one block per clone. The leak checks are\n"
            "memcheck's, over the clone tests (`ctest -L valgrind`).\n",
            static_cast<unsigned long long>(clones),
            static_cast<unsigned long long>(kCloneSource >> 20), c.waited, c.heap_kib, c.rss_kib,
            c.heap_left, c.rss_left,
            c.heap_left < 16.0 * static_cast<double>(clones) ? "met" : "missed");
    }
    text += bench::Format("\nCommand: `%s --sessions %llu --clones %llu` (`make bench`).\n",
                          argv[0], static_cast<unsigned long long>(sessions),
                          static_cast<unsigned long long>(clones));
    if (!bench::Report(text, out))
        return 1;
    return met ? 0 : 1;
}
