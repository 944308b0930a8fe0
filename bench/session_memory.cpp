// Heap and resident memory per live datastore session of the shipped plugin:
// N sessions against a separate nas-appliance process, measured as the
// difference around opening them (the appliance's memory is not ours).
// Prints the figures and, with --out, writes them as a Markdown section;
// exits 1 when a session takes more than --limit-kib (default 16) in all.
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "bench_util.h"
#include "loopback.h"
#include "nas_host.h"

namespace {

// Bytes the allocator hands out (small blocks and mmapped ones).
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

}  // namespace

int main(int argc, char **argv)
{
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
    uint64_t sessions = 1000, limit_kib = 16;
    std::string out;
    if (!bench::ParseFlags(
            static_cast<int>(args.size()), args.data(),
            "session_memory [--appliance PATH] [--sessions N] [--limit-kib K] [--out FILE]",
            {{"--sessions", &sessions}, {"--limit-kib", &limit_kib}}, &out) ||
        sessions == 0) {
        return 2;
    }
    const std::string plugin_so = NAS_PLUGIN_SO;

    nas::TempDir dir;
    bench::ApplianceProcess app(appliance, dir.path());
    const std::string &address = app.address();
    if (!app.ready()) {
        fprintf(stderr, "session_memory: %s does not answer\n", appliance.c_str());
        return 1;
    }

    int status = 1;
    std::string error;
    std::unique_ptr<nas_host::Plugin> plugin = nas_host::Plugin::Load(plugin_so, &error);
    if (!plugin || plugin->Init() != VIX_OK) {
        fprintf(stderr, "session_memory: cannot load %s: %s\n", plugin_so.c_str(), error.c_str());
    } else {
        VixDiskLibNasPluginDataStoreParams ds = bench::Datastore(address);
        std::vector<VixDiskLibNasPluginSessionID> ids(static_cast<size_t>(sessions), 0);
        // One session first, so that what the process sets up once is not counted.
        VixDiskLibNasPluginSessionID warm = 0;
        bool ok = plugin->StartSession(&ds, nullptr, &warm) == VIX_OK;
        uint64_t heap0 = HeapInUse(), rss0 = Resident();
        for (auto &id : ids)
            ok = ok && plugin->StartSession(&ds, nullptr, &id) == VIX_OK;
        uint64_t heap1 = HeapInUse(), rss1 = Resident();
        for (auto id : ids)
            if (id != 0)
                plugin->EndSession(id);
        if (warm != 0)
            plugin->EndSession(warm);
        plugin->Done();
        if (!ok) {
            fprintf(stderr, "session_memory: a StartSession failed\n");
        } else {
            double n = static_cast<double>(sessions);
            double heap = static_cast<double>(heap1 - heap0) / n / 1024;
            double rss = static_cast<double>(rss1 > rss0 ? rss1 - rss0 : 0) / n / 1024;
            std::string text = bench::Format(
                "## Memory per live session\n\n"
                "%llu datastore sessions of the shipped plugin (%zu-bit) open at once against a\n"
                "separate nas-appliance process; the growth of this process's heap in use\n"
                "(mallinfo2) and resident size over opening them, per session, after one\n"
                "warm-up session.\n\n"
                "| heap (KiB) | resident (KiB) | in all (KiB) | limit (KiB) |\n|---|---|---|---|\n"
                "| %.2f | %.2f | %.2f | %llu (%s) |\n"
                "\nCommand: `%s --sessions %llu` (`make bench`).\n",
                static_cast<unsigned long long>(sessions), sizeof(void *) * 8, heap, rss,
                heap + rss, static_cast<unsigned long long>(limit_kib),
                heap + rss <= static_cast<double>(limit_kib) ? "met" : "missed", argv[0],
                static_cast<unsigned long long>(sessions));
            if (!bench::Report(text, out))
                status = 1;
            else
                status = heap + rss <= static_cast<double>(limit_kib) ? 0 : 1;
        }
    }
    return status;
}
