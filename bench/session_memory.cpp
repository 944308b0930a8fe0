// Heap and resident memory per live datastore session of the shipped plugin:
// N sessions against a separate nas-appliance process, measured as the
// difference around opening them (the appliance's memory is not ours).
// Prints the figures; with --out appends them as Markdown; exits 1 when a
// session takes more than --limit-kib (default 16).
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

bool Listening(const std::string& address) {
  sockaddr_storage ss;
  socklen_t len;
  if (!nas::SocketAddress(address, nas::kNfsPort, &ss, &len)) return false;
  int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  if (s >= 0) close(s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string appliance, plugin_so, out;
  int sessions = 1000;
  double limit_kib = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--appliance") appliance = argv[i + 1];
    else if (flag == "--plugin") plugin_so = argv[i + 1];
    else if (flag == "--sessions") sessions = atoi(argv[i + 1]);
    else if (flag == "--limit-kib") limit_kib = atof(argv[i + 1]);
    else if (flag == "--out") out = argv[i + 1];
  }
  if (appliance.empty() || plugin_so.empty() || sessions <= 0) {
    fprintf(stderr,
            "usage: session_memory --appliance NAS_APPLIANCE --plugin SO [--sessions N] "
            "[--limit-kib K] [--out FILE]\n");
    return 2;
  }

  nas::TempDir dir;
  std::string address = nas::LoopbackAllocator::Next();
  std::string exp = "/vol/ds1=" + dir.path();
  pid_t child = fork();
  if (child == 0) {
    execl(appliance.c_str(), appliance.c_str(), "--listen", address.c_str(), "--export",
          exp.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 100 && !Listening(address); i++)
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
    VixDiskLibNasPluginSessionID warm = 0;
    bool ok = plugin->StartSession(&ds, nullptr, &warm) == VIX_OK;
    uint64_t heap0 = HeapInUse(), rss0 = Resident();
    for (auto& id : ids) ok = ok && plugin->StartSession(&ds, nullptr, &id) == VIX_OK;
    uint64_t heap1 = HeapInUse(), rss1 = Resident();
    for (auto id : ids)
      if (id != 0) plugin->EndSession(id);
    if (warm != 0) plugin->EndSession(warm);
    plugin->Done();
    if (!ok) {
      fprintf(stderr, "session_memory: a StartSession failed\n");
    } else {
      double heap = static_cast<double>(heap1 - heap0) / sessions / 1024;
      double rss = static_cast<double>(rss1 > rss0 ? rss1 - rss0 : 0) / sessions / 1024;
      char line[512];
      snprintf(line, sizeof line,
               "| %d sessions (%zu-bit) | heap %.2f KiB | resident %.2f KiB | limit %.0f KiB |\n",
               sessions, sizeof(void*) * 8, heap, rss, limit_kib);
      fputs(line, stdout);
      if (!out.empty()) {
        FILE* f = fopen(out.c_str(), "a");
        if (f != nullptr) {
          fputs("\n## Memory per live session (session_memory)\n\n"
                "| sessions | heap | resident | limit |\n|---|---|---|---|\n", f);
          fputs(line, f);
          fclose(f);
        }
      }
      status = heap + rss <= limit_kib ? 0 : 1;
    }
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return status;
}
