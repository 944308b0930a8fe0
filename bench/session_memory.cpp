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

#include <algorithm>
#include <atomic>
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
uint64_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

uint64_t Resident() {
  long pages = 0, rss = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f != nullptr && fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
  if (f != nullptr) fclose(f);
  return static_cast<uint64_t>(rss) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Heap growth per clone while `n` background clones run at once, one on
// each of the first n sessions; each is cancelled once it has reported.
double RunningClones(nas_host::Plugin* plugin, const std::vector<VixDiskLibNasPluginSessionID>& ids,
                     uint64_t n, const std::string& dir, bool* ok) {
  n = std::min<uint64_t>(n, ids.size());
  if (n == 0 || !bench::MakeSource(dir + "/clone_src.vmdk", 64u << 20)) return 0;
  std::vector<std::unique_ptr<nas_host::Progress>> progress;
  std::atomic<uint64_t> reported{0};
  std::atomic<bool> stop{false};
  for (uint64_t i = 0; i < n; ++i) {
    progress.emplace_back(new nas_host::Progress(1));
    progress.back()->reports.reserve(256);
    progress.back()->answer = [&](size_t k, uint64_t) {
      if (k == 0) ++reported;
      return !stop;
    };
  }
  uint64_t before = HeapInUse();
  std::vector<std::thread> threads;
  for (uint64_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      std::string dst = "/vmfs/volumes/ds1/clone" + std::to_string(i) + ".vmdk";
      plugin->Clone(ids[i], "/vmfs/volumes/ds1/clone_src.vmdk", dst.c_str(), 0, nullptr,
                    progress[i].get());
    });
  }
  // Bounded: 64 polls of a second each at the most.
  for (int i = 0; i < 7000 && reported < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  uint64_t during = HeapInUse();
  *ok = *ok && reported == n;
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(during > before ? during - before : 0) / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  // Without glibc's per-thread cache of freed blocks, which mallinfo2 counts
  // as in use, so that the heap after the sessions end shows what they left.
  const char* tunables = getenv("GLIBC_TUNABLES");
  if (tunables == nullptr || std::strstr(tunables, "tcache_count=0") == nullptr) {
    setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
    execv("/proc/self/exe", argv);
  }
  // The appliance may be another build's (a 32-bit one cannot hold a
  // thousand connection threads); taken out before the numeric flags.
  std::string appliance = NAS_APPLIANCE;
  std::vector<char*> args;
  for (int i = 0; i < argc; i++) {
    if (i + 1 < argc && std::strcmp(argv[i], "--appliance") == 0) {
      appliance = argv[++i];
      continue;
    }
    args.push_back(argv[i]);
  }
  uint64_t sessions = 1000, limit_kib = 16, clones = 16;
  std::string out;
  if (!bench::ParseFlags(static_cast<int>(args.size()), args.data(),
                         "session_memory [--appliance PATH] [--sessions N] [--limit-kib K] [--clones N] [--out FILE]",
                         {{"--sessions", &sessions}, {"--limit-kib", &limit_kib}, {"--clones", &clones}},
                         &out) ||
      sessions == 0) {
    return 2;
  }
  const std::string plugin_so = NAS_PLUGIN_SO;

  nas::TempDir dir;
  std::string address = nas::LoopbackAllocator::Next();
  std::string exp = "/vol/ds1=" + dir.path();
  pid_t child = fork();
  if (child == 0) {
    // Background copies that move 1 MiB per poll, so that clones stay running.
    execl(appliance.c_str(), appliance.c_str(), "--listen", address.c_str(), "--export",
          exp.c_str(), "--copy-mode", "async", "--copy-pacing", "per-poll=1M",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 100 && !bench::Listening(address); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  int status = 1;
  std::string error;
  std::unique_ptr<nas_host::Plugin> plugin = nas_host::Plugin::Load(plugin_so, &error);
  if (!plugin || plugin->Init() != VIX_OK) {
    fprintf(stderr, "session_memory: cannot load %s: %s\n", plugin_so.c_str(), error.c_str());
  } else {
    VixDiskLibNasPluginDataStoreParams ds = {};
    ds.fsType = "NFS";
    ds.remoteIP = address.c_str();
    ds.remoteMountPoint = "/vol/ds1";
    ds.localMountPoint = "/vmfs/volumes/ds1";
    std::vector<VixDiskLibNasPluginSessionID> ids(static_cast<size_t>(sessions), 0);
    // One session first, so that what the process sets up once is not counted.
    // One more started and ended, so that what the first end sets up once
    // (in libc and libtirpc) is not counted as left behind.
    VixDiskLibNasPluginSessionID warm = 0, once = 0;
    bool ok = plugin->StartSession(&ds, nullptr, &once) == VIX_OK &&
              plugin->EndSession(once) == VIX_OK &&
              plugin->StartSession(&ds, nullptr, &warm) == VIX_OK;
    uint64_t heap0 = HeapInUse(), rss0 = Resident();
    for (auto& id : ids) ok = ok && plugin->StartSession(&ds, nullptr, &id) == VIX_OK;
    uint64_t heap1 = HeapInUse(), rss1 = Resident();
    for (auto& id : ids) {
      if (id != 0) plugin->EndSession(id);
      id = 0;
    }
    // What the ended sessions left behind.
    int64_t left = static_cast<int64_t>(HeapInUse()) - static_cast<int64_t>(heap0);
    // Fresh sessions for the clones, each on a thread of its own.
    ids.resize(std::min<uint64_t>(clones, sessions));
    for (auto& id : ids) ok = ok && plugin->StartSession(&ds, nullptr, &id) == VIX_OK;
    double per_clone = ok ? RunningClones(plugin.get(), ids, clones, dir.path(), &ok) : 0;
    for (auto id : ids)
      if (id != 0) plugin->EndSession(id);
    if (warm != 0) plugin->EndSession(warm);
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
          "(mallinfo2, glibc's thread cache off) and resident size over opening them, per\n"
          "session, after two warm-up sessions (one of them ended).\n\n"
          "| heap (KiB) | resident (KiB) | in all (KiB) | limit (KiB) |\n|---|---|---|---|\n"
          "| %.2f | %.2f | %.2f | %llu (%s) |\n\n"
          "Heap in use after those sessions ended, against before the first of them was\n"
          "opened: **%lld bytes** (goal: nothing left).\n\n"
          "Per running background clone: %llu clones at once, one per session, each held\n"
          "running by the appliance (1 MiB per poll of a 64 MiB file) until it has reported\n"
          "progress, then cancelled; the growth of the heap in use while they run, per clone:\n"
          "**%.2f KiB** (the host harness's own threads and records excluded as far as they\n"
          "allocate before the measurement).\n"
          "\nCommand: `%s --sessions %llu --clones %llu` (`make bench`).\n",
          static_cast<unsigned long long>(sessions), sizeof(void*) * 8, heap, rss, heap + rss,
          static_cast<unsigned long long>(limit_kib),
          heap + rss <= static_cast<double>(limit_kib) ? "met" : "missed",
          static_cast<long long>(left), static_cast<unsigned long long>(clones), per_clone / 1024,
          argv[0], static_cast<unsigned long long>(sessions),
          static_cast<unsigned long long>(clones));
      if (!bench::Report(text, out)) status = 1;
      else status = heap + rss <= static_cast<double>(limit_kib) && left <= 0 ? 0 : 1;
    }
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return status;
}
