// The plugin against the wire it drives: round trips per primitive from the
// appliance's record; STATX and RESVSPACE through the plugin against the
// same COMPOUND bytes sent by a bare libtirpc client (latency, and client
// instructions, heap allocations and system calls per call under callgrind,
// memcheck and strace, each as (N calls - 0 calls) / N); and STATX
// throughput from 1 to 16 host threads against one appliance, one appliance
// per thread, and bare clients, host and appliances on disjoint CPU sets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "bench_util.h"
#include "loopback.h"
#include "nas_host.h"
#include "nfs_client.h"

namespace {

using bench::Format;

// The path lies under the localMountPoint that Datastore sets, and its last part names the file
// main creates in the exported directory. The mount point, the export and this path have to change
// together.
const char* const kFile = "/vmfs/volumes/ds1/disk.vmdk";

// REQUIRES: `address` outlives the record.
VixDiskLibNasPluginDataStoreParams Datastore(const std::string& address) {
  // Value-initialised, so members not set below are null or zero. remoteIP borrows the characters
  // of `address`, so a temporary string must not be passed if the record is used after the full
  // expression.
  VixDiskLibNasPluginDataStoreParams ds = {};
  ds.fsType = "NFS";
  ds.remoteIP = address.c_str();
  ds.remoteMountPoint = "/vol/ds1";
  ds.localMountPoint = "/vmfs/volumes/ds1";
  return ds;
}

template <typename F>
xdrproc_t AsProc(F f) {
  // The cast goes through void (*)() because the generated xdr_ functions take a typed second
  // argument while xdrproc_t is declared differently; the neutral function type keeps compilers
  // from warning about a cast between mismatched signatures.
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// A bare libtirpc client: clnttcp_create, AUTH_UNIX as the plugin makes it,
// each call the given COMPOUND bytes, each reply decoded and freed.
class Bare {
 public:
  // Failure is not thrown: a malformed address or a refused connection leaves clnt_ null, and
  // callers must test ok() before Call, which uses clnt_ unchecked.
  explicit Bare(const std::string& address) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(nas::kNfsPort);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return;
    // RPC_ANYSOCK makes the library open and connect its own TCP socket, which clnt_destroy then
    // closes. The two zeros at the end of the call ask for default send and receive buffer sizes.
    int fd = RPC_ANYSOCK;
    clnt_ = clnttcp_create(&sa, nas::kProgram, nas::kVersion, &fd, 0, 0);
    if (clnt_ != nullptr) clnt_->cl_auth = authunix_create_default();
  }
  ~Bare() {
    // The decoded arguments are freed before the null test, so they are released even when the
    // connection was never made. This also covers an entry whose decoding stopped half way,
    // because Add zeroed it first.
    for (auto& a : args_) xdr_free(AsProc(xdr_COMPOUND4args), reinterpret_cast<char*>(&a));
    if (clnt_ == nullptr) return;
    // The credentials go first: clnt_destroy does not free cl_auth, and the pointer to them is
    // lost once the handle is gone.
    auth_destroy(clnt_->cl_auth);
    clnt_destroy(clnt_);
  }
  bool ok() const { return clnt_ != nullptr; }
  // Keeps `bytes` decoded, as a client holds its arguments: each call then
  // encodes them with the generated codec, as libtirpc clients do.
  bool Add(const std::string& bytes) {
    // The entry joins args_ before it is decoded, so the destructor frees whatever was allocated
    // even if Add returns false.
    args_.emplace_back();
    COMPOUND4args* a = &args_.back();
    // XDR decoding allocates where it finds a null pointer and writes through a non-null one, so
    // the struct must start zeroed.
    std::memset(a, 0, sizeof *a);
    XDR x;
    // Decoding only reads the buffer, which is why the const can be cast away. The variable-length
    // parts are copied into memory of their own, so `bytes` need not outlive this call.
    xdrmem_create(&x, const_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size()),
                  XDR_DECODE);
    bool ok = xdr_COMPOUND4args(&x, a);
    xdr_destroy(&x);
    return ok;
  }
  // Sends the compounds added, in order; true when each answered NFS4_OK.
  bool Call() {
    // With nothing added the result is false, so an empty request list cannot pass as a very fast
    // success.
    bool ok = !args_.empty();
    for (auto& a : args_) {
      COMPOUND4res res;
      // Zeroed for the decoder, and also for the xdr_free below, which runs even when an earlier
      // failure skipped the call and must then find nothing to release.
      std::memset(&res, 0, sizeof res);
      timeval tv{120, 0};
      // Procedure 1 is COMPOUND. Once one compound fails, the rest of the list is not sent, since
      // `ok` is tested first. A call counts when both the RPC layer and the NFS status report
      // success, within the 120 second timeout.
      ok = ok &&
           clnt_call(clnt_, 1, AsProc(xdr_COMPOUND4args), reinterpret_cast<char*>(&a),
                     AsProc(xdr_COMPOUND4res), reinterpret_cast<char*>(&res), tv) ==
               RPC_SUCCESS &&
           res.status == NFS4_OK;
      xdr_free(AsProc(xdr_COMPOUND4res), reinterpret_cast<char*>(&res));
    }
    return ok;
  }

 private:
  CLIENT* clnt_ = nullptr;
  std::deque<COMPOUND4args> args_;
};

// The same operations as a recorded compound, encoded; empty when it holds
// an operation this benchmark does not rebuild.
std::string Encode(const nas::CompoundRecord& r) {
  // `ops` owns the argument array that the encoder reads below, so it has to live until
  // xdr_COMPOUND4args returns.
  nastest::Ops ops;
  for (const auto& o : r.ops) {
    switch (o.op) {
      case OP_PUTROOTFH: ops.PutRootFh(); break;
      case OP_PUTFH: ops.PutFh(o.fh); break;
      case OP_LOOKUP: ops.Lookup(o.name); break;
      case OP_GETFH: ops.GetFh(); break;
      case OP_GETATTR: ops.GetAttr(o.mask); break;
      case OP_RENEW: ops.Renew(o.clientid); break;
      case OP_SETATTR: {
        stateid4 sid;
        sid.seqid = o.stateid.seqid;
        // The opaque part of an NFSv4 stateid is a fixed 12 bytes, so it is copied whole with no
        // length.
        std::memcpy(sid.other, o.stateid.other.data(), 12);
        ops.SetAttr(o.mask, o.attr_vals, &sid);
        break;
      }
      // One unknown operation gives up the whole compound. Dropping just that operation would
      // yield a shorter request that still encodes, and the comparison would then measure
      // different work. main treats the empty string as a mismatch.
      default: return "";
    }
  }
  // The struct borrows the tag from `r` and the array from `ops`, so it must not be given to
  // xdr_free. The zeroing also leaves the minor version at 0.
  COMPOUND4args a;
  std::memset(&a, 0, sizeof a);
  a.tag.utf8string_len = static_cast<u_int>(r.tag.size());
  a.tag.utf8string_val = const_cast<char*>(r.tag.data());
  a.argarray.argarray_len = static_cast<u_int>(ops.args.size());
  a.argarray.argarray_val = ops.args.data();
  // 64 KiB is the ceiling for one encoded compound. A larger one makes the encoder fail, and the
  // resize below then returns an empty string, the same signal as an unsupported operation.
  std::string out(64u << 10, '\0');
  XDR x;
  xdrmem_create(&x, &out[0], static_cast<u_int>(out.size()), XDR_ENCODE);
  bool ok = xdr_COMPOUND4args(&x, &a);
  // xdr_getpos gives the bytes actually written, which cuts off the unused tail of the buffer.
  out.resize(ok ? xdr_getpos(&x) : 0);
  xdr_destroy(&x);
  return out;
}

// What a compound carries, for checking that the bare side sends the same.
std::string Shape(const nas::CompoundRecord& r) {
  // Two records match when these strings are equal. File handles and attribute values enter by
  // length, not by content. For example, a PUTFH (operation 22) with a 16-byte handle adds " 22
  // 16 0", where the double space is the empty name.
  std::string s = r.tag + Format(" cred %u/%u/%u:", r.cred_flavor, r.uid, r.gid);
  for (const auto& o : r.ops) {
    s += Format(" %u %s %zu %zu", o.op, o.name.c_str(), o.fh.size(), o.attr_vals.size());
    // Mask words are written in hex in their order, so the same bits in another word give another
    // string: a word 0x10 adds " m10".
    for (uint32_t w : o.mask) s += Format(" m%x", w);
  }
  return s;
}

// --- CPU sets ------------------------------------------------------------------

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  // Starting from the process's own affinity mask keeps the split within the CPUs this process was
  // given, for instance by taskset or a container. An error yields an empty list.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// The calling thread onto `cpus`; threads it starts later inherit them.
void PinTo(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  // The result is not checked. With an empty `cpus` the kernel rejects the empty mask, so the
  // thread keeps the affinity it had.
  sched_setaffinity(0, sizeof set, &set);
}

std::string CpuText(const std::vector<int>& cpus) {
  if (cpus.empty()) return "";
  // Shows the first and last entries, so {0, 1, 2, 3} becomes "0-3" and {5} becomes "5".
  return cpus.size() == 1 ? Format("%d", cpus[0]) : Format("%d-%d", cpus.front(), cpus.back());
}

// --- one client process: the object of callgrind, memcheck and strace ----------

// `wire_bench --client plugin|bare ADDRESS FILE --calls N`:
// N calls of the primitive whose compounds FILE holds (the plugin side
// takes the primitive from FILE's first line).
int ClientMain(const std::string& side, const std::string& address, uint64_t calls,
               const std::string& requests) {
  // The file is a line with the primitive's name, then for each compound its length in decimal, a
  // newline and that many raw bytes. main writes it; both sides have to keep to this layout.
  std::ifstream in(requests, std::ios::binary);
  std::string prim;
  std::getline(in, prim);
  std::vector<std::string> bodies;
  // The body is binary and may contain newlines or digits, so its end comes from the length. The
  // get() consumes exactly the one newline after the number, leaving the stream at the first body
  // byte. The loop ends when no further number can be read.
  for (size_t len; in >> len && in.get() == '\n';) {
    std::string b(len, '\0');
    in.read(&b[0], static_cast<std::streamsize>(len));
    bodies.push_back(b);
  }
  bool ok = true;
  if (side == "bare") {
    Bare b(address);
    ok = b.ok();
    for (const auto& body : bodies) ok = ok && b.Add(body);
    // With N = 0 the process still connects, decodes the requests and tears down. PerCall
    // subtracts that run, so these costs drop out of the per-call figure.
    for (uint64_t i = 0; ok && i < calls; ++i) ok = b.Call();
  } else {
    std::string error;
    auto plugin = nas_host::Plugin::Load(NAS_PLUGIN_SO, &error);
    VixDiskLibNasPluginSessionID id = 0;
    auto ds = Datastore(address);
    // The order is fixed: load, Init, then StartSession. The && chain stops at the first failure,
    // which leaves `id` at 0 so that no session is ended below.
    ok = plugin && plugin->Init() == VIX_OK && plugin->StartSession(&ds, nullptr, &id) == VIX_OK;
    VixDiskLibNasPluginStatXResult st;
    nas_host::Progress progress;
    // The first STATX or RESVSPACE on a session may also mount, as the separate first-STATX row in
    // main's table shows. That work is absent from the run with 0 calls, so it stays in the
    // difference, spread over N.
    for (uint64_t i = 0; ok && i < calls; ++i) {
      ok = (prim == "STATX" ? plugin->Statx(id, kFile, &st)
                            : plugin->ResvSpace(id, kFile, &progress)) == VIX_OK;
    }
    if (id != 0) plugin->EndSession(id);
    if (plugin) plugin->Done();
  }
  // The exit code is how Run, and through it ToolCount, learns that a call failed; a count from a
  // failed run is thrown away.
  return ok ? 0 : 1;
}

// Runs `argv` and waits; true when it exits 0.
bool Run(const std::vector<std::string>& argv) {
  // The child's argument vector points into the strings of `argv`, which stay valid because fork
  // copies the address space and exec replaces it.
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    // Tool and client output is dropped so that it does not mix with the benchmark's own. The
    // counts are read from the log file instead.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(a[0], a.data());
    // Reached when exec fails. _exit skips the exit handlers and stdio buffers inherited from the
    // parent, which would otherwise run or be flushed twice; 127 makes Run return false.
    _exit(127);
  }
  int status = 0;
  // The pid test must come first: after a failed fork, waitpid(-1) would wait for any child,
  // including the appliance process that main starts.
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One count of a client run under a tool: callgrind's instructions, memcheck's
// allocations, or strace's system calls (every thread); -1 when it failed.
double ToolCount(const std::string& tool, const std::vector<std::string>& client,
                 const std::string& work) {
  // The three tools share this one log path, so runs in the same work directory must not overlap.
  std::string log = work + "/tool.out";
  std::vector<std::string> argv;
  if (tool == "callgrind") {
    argv = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + log};
  } else if (tool == "memcheck") {
    argv = {"valgrind", "--tool=memcheck", "--log-file=" + log};
  } else {
    argv = {"strace", "-f", "-c", "-o", log};
  }
  argv.insert(argv.end(), client.begin(), client.end());
  // Removing the previous log means a tool that writes nothing yields an empty text and -1, not
  // the count of the run before.
  unlink(log.c_str());
  if (!Run(argv)) return -1;
  std::string text = Slurp(log);
  unsigned long long n = 0;
  if (tool == "callgrind") {
    // The newline in the search text anchors the match to the start of a line.
    size_t at = text.find("\nsummary: ");
    if (at == std::string::npos || sscanf(text.c_str() + at, "\nsummary: %llu", &n) != 1) return -1;
  } else if (tool == "memcheck") {
    size_t at = text.find("total heap usage: ");
    if (at == std::string::npos) return -1;
    // 18 is the length of "total heap usage: ". memcheck groups digits with commas, so "1,234
    // allocs" becomes "1234 allocs" and sscanf stops at the space with 1234.
    std::string rest = text.substr(at + 18, 40);
    rest.erase(std::remove(rest.begin(), rest.end(), ','), rest.end());
    if (sscanf(rest.c_str(), "%llu", &n) != 1) return -1;
  } else {
    // The totals row closes strace's table, so the search runs from the end. Time share, seconds
    // and microseconds per call are parsed just to reach the fourth column, the number of calls.
    // If no newline precedes the row, npos + 1 wraps to 0 and parsing starts at the beginning.
    size_t at = text.rfind("total");
    size_t line = text.rfind('\n', at);
    double pct, secs;
    unsigned long long usecs;
    if (at == std::string::npos ||
        sscanf(text.c_str() + line + 1, "%lf %lf %llu %llu", &pct, &secs, &usecs, &n) != 4)
      return -1;
  }
  return static_cast<double>(n);
}

// (count with N calls - count with none) / N.
double PerCall(const std::string& tool, std::vector<std::string> client, uint64_t n,
               const std::string& work) {
  // `client` is taken by value because it is extended here. The two words complete the seven
  // arguments main requires after --client is seen.
  client.push_back("--calls");
  client.push_back(std::to_string(n));
  double with = ToolCount(tool, client, work);
  // Just the number changes between the runs, so start-up work is the same in both. For example,
  // 10,400 system calls with N = 2,000 against 2,400 with none give (10,400 - 2,400) / 2,000 = 4
  // per call.
  client.back() = "0";
  double without = ToolCount(tool, client, work);
  if (with < 0 || without < 0) return -1;
  return (with - without) / static_cast<double>(n);
}

bool Have(const char* program) {
  // `command -v` is a shell built-in, so it needs sh; its exit status tells whether the program is
  // on the PATH.
  return Run({"sh", "-c", std::string("command -v ") + program});
}

// --- scale -------------------------------------------------------------------

// Calls per second of `threads` host threads for `ms` milliseconds, each on
// its own session (plugin) or CLIENT (bare) to addresses[i % size].
double Throughput(nas_host::Plugin* plugin, bool bare, const std::vector<std::string>& bodies,
                  const std::vector<std::string>& addresses, int threads, uint64_t ms) {
  std::atomic<uint64_t> total{0};
  // Threads set up their connection, count themselves in `ready` and spin on `go`, so connecting
  // is not timed and they start together. `stop` ends the loops.
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0}, failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop changes it while threads start. The other captures
    // are references to locals, which holds because each thread is joined before the function
    // returns.
    ts.emplace_back([&, t] {
      const std::string& address = addresses[static_cast<size_t>(t) % addresses.size()];
      std::unique_ptr<Bare> b;
      VixDiskLibNasPluginSessionID id = 0;
      auto ds = Datastore(address);
      bool ok;
      if (bare) {
        b.reset(new Bare(address));
        ok = b->ok();
        for (const auto& body : bodies) ok = ok && b->Add(body);
      } else {
        ok = plugin->StartSession(&ds, nullptr, &id) == VIX_OK;
      }
      VixDiskLibNasPluginStatXResult st;
      // Counted even when the set-up failed. Otherwise the main thread would wait for `ready` to
      // reach `threads` without end.
      ++ready;
      while (!go) std::this_thread::yield();
      uint64_t n = 0;
      while (ok && !stop) {
        ok = bare ? b->Call() : plugin->Statx(id, kFile, &st) == VIX_OK;
        // Adds 1 for a successful call and 0 for a failed one. The count is local and joins
        // `total` once at the end, so the threads do not contend for a shared counter while being
        // measured.
        n += ok;
      }
      if (!ok) ++failed;
      if (id != 0) plugin->EndSession(id);
      total += n;
    });
  }
  while (ready < threads) std::this_thread::yield();
  auto start = bench::Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop = true;
  // The clock is read before the joins, so closing the sessions is not timed. A call in flight
  // when `stop` is set still counts, which is at most one per thread.
  double secs = bench::Seconds(bench::Clock::now() - start);
  for (auto& t : ts) t.join();
  // A single failed thread voids the figure, since the others would have run with less
  // competition.
  if (failed) return -1;
  return static_cast<double>(total) / secs;
}

// Per-call medians (seconds) of StartSession, of SupportStatus on the
// oldest session (the lookup: the far end of a list walked from the newest)
// and of EndSession, with `live` sessions open; -1 when a call failed.
struct SessionCosts {
  double start = -1, lookup = -1, end = -1;
  double start_cpu = -1;  // the calling thread's CPU in StartSession
  double bare_null = -1;  // a bare connection's connect, NULL call and close
};
SessionCosts CostsWith(nas_host::Plugin* plugin, const VixDiskLibNasPluginDataStoreParams& ds,
                       int live, int reps) {
  SessionCosts c;
  std::vector<VixDiskLibNasPluginSessionID> held;
  bool ok = true;
  // An id is stored even when its start failed, as 0, and the release loop at the end skips it.
  // `live` must be at least 1 because held[0] is used below; main rejects 0.
  for (int i = 0; ok && i < live; ++i) {
    VixDiskLibNasPluginSessionID id = 0;
    ok = plugin->StartSession(&ds, nullptr, &id) == VIX_OK;
    held.push_back(id);
  }
  // One lookup is too short for the clock to time well, so 1,000 are timed as a block and divided.
  const int lookups = 1000;
  std::vector<double> s, l, e, sc, n;
  for (int r = 0; ok && r < reps; ++r) {
    VixDiskLibNasPluginSessionID id = 0;
    // The CPU time is read outside the t0 to t1 interval, so getrusage does not add to the wall
    // time of StartSession. RUSAGE_THREAD leaves out the work of other threads.
    bench::Cpu c0 = bench::CpuNow(RUSAGE_THREAD);
    auto t0 = bench::Clock::now();
    ok = plugin->StartSession(&ds, nullptr, &id) == VIX_OK;
    auto t1 = bench::Clock::now();
    sc.push_back((bench::CpuNow(RUSAGE_THREAD) - c0).total());
    for (int k = 0; ok && k < lookups; ++k)
      ok = plugin->SupportStatus(held[0], VIXDISKLIB_NASPLUGIN_PRIM_STATX) == VIX_OK;
    auto t2 = bench::Clock::now();
    ok = ok && plugin->EndSession(id) == VIX_OK;
    auto t3 = bench::Clock::now();
    auto t4 = bench::Clock::now();
    {
      // The braces end the client's lifetime before the clock is read again, so closing the
      // connection is part of the baseline.
      nastest::Client bare(ds.remoteIP);
      nastest::ReplyHeader h;
      ok = ok && bare.Null(&h);
    }
    n.push_back(bench::Seconds(bench::Clock::now() - t4));
    s.push_back(bench::Seconds(t1 - t0));
    l.push_back(bench::Seconds(t2 - t1) / lookups);
    e.push_back(bench::Seconds(t3 - t2));
  }
  for (auto id : held)
    if (id != 0) plugin->EndSession(id);
  // The initialisers are positional and must follow the field order of SessionCosts. After a
  // failure `c` keeps its -1 defaults, which main detects through `start`.
  if (ok) c = SessionCosts{bench::Median(s), bench::Median(l), bench::Median(e), bench::Median(sc),
                          bench::Median(n)};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before ParseFlags because this form has positional arguments. argv[5] is the word
  // --calls that PerCall appends, and argv[6] is the count.
  if (argc > 1 && std::strcmp(argv[1], "--client") == 0) {
    if (argc != 7) return 2;
    return ClientMain(argv[2], argv[3], std::strtoull(argv[6], nullptr, 10), argv[4]);
  }
  uint64_t calls = 2000, rounds = 12, per_round = 200, scale_ms = 1000, max_threads = 16,
           tools = 1, live = 256;
  std::string out;
  if (!bench::ParseFlags(argc, argv,
                         "wire_bench [--calls N] [--rounds R] [--per-round K] [--scale-ms MS] "
                         "[--max-threads T] [--live S] [--tools 0|1] [--out FILE]",
                         {{"--calls", &calls},
                          {"--rounds", &rounds},
                          {"--per-round", &per_round},
                          {"--scale-ms", &scale_ms},
                          {"--max-threads", &max_threads},
                          {"--live", &live},
                          {"--tools", &tools}},
                         &out) ||
      calls == 0 || rounds == 0 || per_round == 0 || live == 0) {
    return 2;
  }
  // The link is resolved to a real path here because valgrind or strace would otherwise be handed
  // /proc/self/exe, which names whichever process opens it. readlink adds no terminator, hence the
  // assign with a length.
  std::string self = "/proc/self/exe";
  char path[4096];
  ssize_t len = readlink(self.c_str(), path, sizeof path - 1);
  if (len > 0) self.assign(path, static_cast<size_t>(len));

  // Disjoint CPU sets: the host's first half, the appliances' the rest.
  std::vector<int> all = AllowedCpus();
  // The odd CPU goes to the host side: 5 CPUs split into 3 and 2, and a single CPU into 1 and 0,
  // the case the fallback below handles.
  std::vector<int> host_cpus(all.begin(), all.begin() + (all.size() + 1) / 2);
  std::vector<int> app_cpus(all.begin() + (all.size() + 1) / 2, all.end());
  if (app_cpus.empty()) app_cpus = host_cpus;  // one CPU: shared, and said so

  nas::TempDir dir, work;
  if (!bench::MakeSource(dir.path() + "/disk.vmdk", 1u << 20)) return 1;
  std::string error;
  auto plugin = nas_host::Plugin::Load(NAS_PLUGIN_SO, &error);
  if (!plugin || plugin->Init() != VIX_OK) {
    fprintf(stderr, "wire_bench: cannot load the plugin: %s\n", error.c_str());
    return 1;
  }
  // A missed goal is just reported in the text. The status turns 1 when a scale figure comes out
  // negative or the report fails.
  int status = 0;
  std::string text = "## The plugin against the wire\n\n";

  // --- round trips, and the compounds the bare side replays ----------------
  PinTo(app_cpus);
  nas::Appliance app;
  app.AddExport("/vol/ds1", dir.path());
  app.Start();
  // The main thread moves to the host CPUs only after Start, because threads take their affinity
  // from the thread that creates them. Moving earlier would put the appliance's threads on the
  // host's CPUs.
  PinTo(host_cpus);
  std::vector<std::string> addresses = {app.address()};
  // Datastore keeps a pointer into the string, so the address needs a named object that outlives
  // `ds`.
  const std::string app_address = app.address();
  auto ds = Datastore(app_address);
  struct Trips {
    const char* what;
    size_t compounds = 0;
    uint64_t nulls = 0;
    size_t goal;
    std::vector<nas::CompoundRecord> recs;
  };
  // The order is the order of execution: the first row opens the session the others use, the
  // second takes the mount so that the third shows a plain STATX, and the last closes it. `prims`
  // below picks rows 2 and 3 by index.
  std::vector<Trips> trips = {{"StartSession", 0, 0, 1, {}},
                              {"STATX (the first of a session: the mount, then the call)", 0, 0, 2, {}},
                              {"STATX", 0, 0, 1, {}},
                              {"RESVSPACE", 0, 0, 2, {}},
                              {"EndSession", 0, 0, 0, {}}};
  VixDiskLibNasPluginSessionID id = 0;
  VixDiskLibNasPluginStatXResult st;
  nas_host::Progress progress;
  bool ok = true;
  for (auto& t : trips) {
    // Clearing before each primitive makes the record read afterwards belong to that primitive
    // alone.
    app.ClearRecords();
    std::string w = t.what;
    if (w == "StartSession") ok = ok && plugin->StartSession(&ds, nullptr, &id) == VIX_OK;
    else if (w == "RESVSPACE") ok = ok && plugin->ResvSpace(id, kFile, &progress) == VIX_OK;
    else if (w == "EndSession") ok = ok && plugin->EndSession(id) == VIX_OK;
    else ok = ok && plugin->Statx(id, kFile, &st) == VIX_OK;
    t.recs = app.Records();
    t.compounds = t.recs.size();
    t.nulls = app.NullCalls();
  }
  text += "Round trips per primitive, from the appliance's record (COMPOUNDs and NULL calls):\n\n"
          "| primitive | COMPOUNDs | NULL calls | round trips | goal |\n|---|---|---|---|---|\n";
  for (const auto& t : trips) {
    // COMPOUNDs and NULL calls each cost one round trip, so a session start that sends one NULL
    // and no COMPOUND counts as 1.
    size_t rt = t.compounds + t.nulls;
    std::string tags;
    for (const auto& r : t.recs) tags += (tags.empty() ? "" : ", ") + r.tag;
    text += Format("| %s%s%s%s | %zu | %llu | %zu | %zu: %s |\n", t.what,
                   tags.empty() ? "" : " (", tags.c_str(), tags.empty() ? "" : ")", t.compounds,
                   static_cast<unsigned long long>(t.nulls), rt, t.goal,
                   rt == t.goal ? "met" : "missed");
  }
  text += "\nThe synchronous clone's round trips are in the clone section (its record).\n\n";

  // The bare side's requests: each primitive's compounds rebuilt from the
  // record, sent once, and checked to arrive as the plugin's did.
  struct Prim {
    const char* name;
    const Trips* t;
    std::string file;
    std::vector<std::string> bodies;
  };
  // These pointers lead into `trips`, which must not grow or be reordered from here on. Row 2 is
  // used for STATX, not row 1, so the mount's compounds stay out of the bare side's work.
  std::vector<Prim> prims = {{"STATX", &trips[2], work.path() + "/statx.req", {}},
                             {"RESVSPACE", &trips[3], work.path() + "/resv.req", {}}};
  for (auto& p : prims) {
    std::ofstream f(p.file, std::ios::binary);
    f << p.name << "\n";
    for (const auto& r : p.t->recs) {
      std::string body = Encode(r);
      // `r` belongs to the copy held in `trips`, so clearing the appliance's record leaves it
      // intact. The record must be empty for the size() == 1 test to show that exactly this one
      // compound arrived.
      app.ClearRecords();
      Bare once(app.address());
      bool same = !body.empty() && once.ok() && once.Add(body) && once.Call() &&
                  app.Records().size() == 1 && Shape(app.Records()[0]) == Shape(r);
      if (!same) {
        fprintf(stderr, "wire_bench: the bare %s compound %s differs\n", p.name, r.tag.c_str());
        // The loop carries on so that each differing compound is named before main gives up.
        ok = false;
      }
      p.bodies.push_back(body);
      f << body.size() << "\n" << body;
    }
  }
  if (!ok) {
    fprintf(stderr, "wire_bench: the plugin's primitives failed\n");
    return 1;
  }

  // --- overhead: latency (in process) and the tools' counts (a client process)
  auto other = nas::LoopbackAllocator::Next();
  // The appliance for the latency and count figures runs as its own process, so its work shares
  // neither the heap nor the locks of the plugin being timed.
  pid_t child = fork();
  if (child == 0) {
    // The affinity survives exec, so pinning the child here also holds for the appliance program
    // and its threads.
    PinTo(app_cpus);
    std::string exp = "/vol/ds1=" + dir.path();
    execl(NAS_APPLIANCE, NAS_APPLIANCE, "--listen", other.c_str(), "--export", exp.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Waits up to 100 x 50 ms = 5 seconds for the server to accept connections. If it never does,
  // the loop just ends and the calls that follow report the failure.
  for (int i = 0; i < 100 && !bench::Listening(other); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // Live sessions: 1 against many, alternating, each figure a median.
  {
    auto pds = Datastore(other);
    std::vector<double> r_start, r_lookup, r_end, r_null, cpu_one, cpu_many;
    SessionCosts one, many_live;
    for (uint64_t r = 0; ok && r < rounds; ++r) {
      for (int side : bench::TurnOrder(static_cast<int>(r), 2)) {
        (side == 0 ? one : many_live) =
            CostsWith(plugin.get(), pds, side == 0 ? 1 : static_cast<int>(live), 20);
      }
      ok = one.start > 0 && many_live.start > 0;
      if (!ok) break;
      // Each ratio pairs two figures of the same round, so slow drift of the machine affects both
      // and largely cancels. For example, 60 us with many sessions against 50 us with one gives
      // 1.2, which still meets the goal.
      r_start.push_back(many_live.start / one.start);
      // The bare connection involves no plugin code, so its ratio shows how much of a change comes
      // from the server and the network stack.
      r_null.push_back(many_live.bare_null / one.bare_null);
      cpu_one.push_back(one.start_cpu);
      cpu_many.push_back(many_live.start_cpu);
      r_lookup.push_back(many_live.lookup / one.lookup);
      r_end.push_back(many_live.end / one.end);
    }
    if (ok) {
      text += Format("Cost with %llu live sessions against 1 (to the appliance process; per round the medians\n"
                     "of 20 calls, of 1,000 lookups for SupportStatus; %llu rounds, the two alternating):\n\n"
                     "| call | %llu live / 1 live, median of the rounds | goal |\n|---|---|---|\n",
                     static_cast<unsigned long long>(live), static_cast<unsigned long long>(rounds),
                     static_cast<unsigned long long>(live));
      const char* names[3] = {"StartSession", "lookup (SupportStatus on the oldest session)", "EndSession"};
      std::vector<double>* rs[3] = {&r_start, &r_lookup, &r_end};
      for (int k = 0; k < 3; ++k) {
        double m = bench::Median(*rs[k]);
        text += Format("| %s | **%.3f** (per round: %s) | at most 1.2: %s |\n", names[k], m,
                       bench::MedianIqr(*rs[k], 1, 3).c_str(), m <= 1.2 ? "met" : "missed");
      }
      text += Format("| (baseline) a bare connection's connect, NULL call and close | %.3f (per round: %s) | |\n",
                     bench::Median(r_null), bench::MedianIqr(r_null, 1, 3).c_str());
      text += Format("\nThe calling thread's CPU per StartSession (getrusage), medians: %s us with 1\n"
                     "live session, %s us with %llu.\n\n",
                     bench::MedianIqr(cpu_one, 1e6, 0).c_str(), bench::MedianIqr(cpu_many, 1e6, 0).c_str(),
                     static_cast<unsigned long long>(live));
    }
  }

  text += Format(
      "Overhead: each primitive through the plugin (a session on the shipped .so) against the\n"
      "same COMPOUND bytes sent by a bare libtirpc client (`clnttcp_create`, AUTH_UNIX from\n"
      "`authunix_create_default` as the plugin's; the arguments, decoded once from the bytes\n"
      "the plugin sent, encoded by the generated codec on each call, each reply decoded and\n"
      "freed), to a separate nas-appliance process on CPUs %s, the clients on\n"
      "CPUs %s. Latency: %llu rounds of %llu calls per side, the sides alternating which\n"
      "goes first; medians of the per-call means and of the per-round ratios. Counts:\n"
      "(N calls - 0 calls) / N with N = %llu, each a separate client process: instructions\n"
      "from `valgrind --tool=callgrind` (all threads, user space), heap allocations from\n"
      "memcheck's `total heap usage`, system calls from `strace -f -c`.\n\n"
      "| primitive | side | latency (us) | instructions | allocations | system calls |\n"
      "|---|---|---|---|---|---|\n",
      CpuText(app_cpus).c_str(), CpuText(host_cpus).c_str(),
      static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(per_round),
      static_cast<unsigned long long>(calls));
  // The loop below fills two tables at once. Goal rows are collected here and appended after it,
  // since a Markdown table cannot be interleaved with another.
  std::string goals =
      "\n| primitive | figure | plugin / bare | goal |\n|---|---|---|---|\n";
  bool tools_ok = tools && Have("valgrind") && Have("strace");
  {
    VixDiskLibNasPluginSessionID sid = 0;
    auto ods = Datastore(other);
    ok = plugin->StartSession(&ods, nullptr, &sid) == VIX_OK;
    for (auto& p : prims) {
      Bare bare(other);
      ok = ok && bare.ok();
      for (const auto& b : p.bodies) ok = ok && bare.Add(b);
      std::vector<double> lp, lb, ratio;
      auto plugin_side = [&] {
        bool r = true;
        for (uint64_t i = 0; r && i < per_round; ++i)
          r = (std::strcmp(p.name, "STATX") == 0 ? plugin->Statx(sid, kFile, &st)
                                                 : plugin->ResvSpace(sid, kFile, &progress)) ==
              VIX_OK;
        return r;
      };
      auto bare_side = [&] {
        bool r = true;
        for (uint64_t i = 0; r && i < per_round; ++i) r = bare.Call();
        return r;
      };
      // The two extra rounds are run and discarded. They absorb the session's first-use mount and
      // cold caches, so `rounds` samples remain per side.
      for (uint64_t r = 0; ok && r < rounds + 2; ++r) {
        // Indexed by side, not by turn, so t[0] is the plugin's mean and t[1] the bare client's
        // whichever of them ran first.
        double t[2];
        for (int side : bench::TurnOrder(static_cast<int>(r), 2)) {
          auto s = bench::Clock::now();
          ok = ok && (side == 0 ? plugin_side() : bare_side());
          t[side] = bench::Seconds(bench::Clock::now() - s) / static_cast<double>(per_round);
        }
        if (r < 2) continue;  // warm-up
        lp.push_back(t[0]);
        lb.push_back(t[1]);
        ratio.push_back(t[0] / t[1]);
      }
      // Leaves the loop without returning, so the session is still ended and the child process
      // stopped before main exits with an error.
      if (!ok) break;
      // -1 marks a count that was not taken; `cell` prints it as a dash.
      double counts[2][3] = {{-1, -1, -1}, {-1, -1, -1}};
      const char* tool_names[3] = {"callgrind", "memcheck", "strace"};
      for (int side = 0; tools_ok && side < 2; ++side) {
        std::vector<std::string> client = {self, "--client", side == 0 ? "plugin" : "bare",
                                           other, p.file};
        for (int k = 0; k < 3; ++k) counts[side][k] = PerCall(tool_names[k], client, calls, work.path());
      }
      auto cell = [](double v, int digits) {
        return v < 0 ? std::string("-") : Format("%.*f", digits, v);
      };
      for (int side = 0; side < 2; ++side) {
        text += Format("| %s | %s | %s | %s | %s | %s |\n", p.name,
                       side == 0 ? "plugin" : "bare libtirpc",
                       bench::MedianIqr(side == 0 ? lp : lb, 1e6, 1).c_str(),
                       cell(counts[side][0], 0).c_str(), cell(counts[side][1], 2).c_str(),
                       cell(counts[side][2], 2).c_str());
      }
      double lat = bench::Median(ratio);
      goals += Format("| %s | latency | **%.3f** (per round: %s) | at most 1.03: %s |\n", p.name,
                      lat, bench::MedianIqr(ratio, 1, 3).c_str(), lat <= 1.03 ? "met" : "missed");
      // The bare count must be above zero because it is the divisor; this also skips the row when
      // either count is missing.
      if (counts[0][0] >= 0 && counts[1][0] > 0) {
        double ri = counts[0][0] / counts[1][0];
        goals += Format("| %s | instructions | **%.3f** | at most 1.2: %s |\n", p.name, ri,
                        ri <= 1.2 ? "met" : "missed");
      }
      // The added 0.01 in both limits leaves room for one-off costs that the 0-call run does not
      // contain: 20 extra allocations spread over 2,000 calls come to 0.01 per call.
      if (std::strcmp(p.name, "STATX") == 0 && counts[0][1] >= 0 && counts[1][1] >= 0) {
        goals += Format("| STATX | allocations | %.2f against %.2f | at most the bare's + 2: %s |\n",
                        counts[0][1], counts[1][1],
                        counts[0][1] <= counts[1][1] + 2.01 ? "met" : "missed");
        goals += Format("| STATX | system calls | %.2f against %.2f | no more than the bare's: %s |\n",
                        counts[0][2], counts[1][2],
                        counts[0][2] <= counts[1][2] + 0.01 ? "met" : "missed");
      }
    }
    if (sid != 0) plugin->EndSession(sid);
  }
  kill(child, SIGTERM);
  // Waiting reaps the child and makes sure the server is gone before the scale figures are taken
  // on the same CPUs.
  waitpid(child, nullptr, 0);
  if (!ok) {
    fprintf(stderr, "wire_bench: a timed call failed\n");
    return 1;
  }
  text += goals;
  if (!tools_ok) text += "\n(The counts were not taken: --tools 0, or valgrind or strace missing.)\n";

  // --- scale -------------------------------------------------------------
  std::vector<int> levels;
  // Powers of two up to the limit: 16 gives 1, 2, 4, 8, 16, while 12 stops at 8. The last level,
  // not max_threads, sets the number of appliances and the headings of the final table.
  for (int t = 1; t <= static_cast<int>(max_threads); t *= 2) levels.push_back(t);
  std::vector<std::unique_ptr<nas::Appliance>> many;
  PinTo(app_cpus);
  std::vector<std::string> each;
  for (int t = 0; t < levels.back(); ++t) {
    many.emplace_back(new nas::Appliance);
    many.back()->AddExport("/vol/ds1", dir.path());
    many.back()->Start();
    each.push_back(many.back()->address());
  }
  PinTo(host_cpus);
  text += Format(
      "\nScale: STATX calls per second, %llu ms per figure, median of 3 rounds; each host\n"
      "thread on its own session (bare: its own CLIENT sending the STATX bytes); host\n"
      "threads on CPUs %s (%zu), every appliance (in this process) on CPUs %s.\n\n"
      "| threads | plugin, one appliance | plugin, one appliance per thread | bare, one appliance |\n"
      "|---|---|---|---|\n",
      static_cast<unsigned long long>(scale_ms), CpuText(host_cpus).c_str(), host_cpus.size(),
      CpuText(app_cpus).c_str());
  double one1 = 0, per1 = 0, oneN = 0, perN = 0, bareN = 0;
  for (int t : levels) {
    std::vector<double> a, b, c;
    // The three set-ups take turns within a round, so a disturbance on the machine does not fall
    // on one column alone.
    for (int r = 0; r < 3; ++r) {
      a.push_back(Throughput(plugin.get(), false, {}, addresses, t, scale_ms));
      b.push_back(Throughput(plugin.get(), false, {}, each, t, scale_ms));
      c.push_back(Throughput(plugin.get(), true, prims[0].bodies, addresses, t, scale_ms));
    }
    double ma = bench::Median(a), mb = bench::Median(b), mc = bench::Median(c);
    if (ma < 0 || mb < 0 || mc < 0) status = 1;
    if (t == 1) one1 = ma, per1 = mb;
    // Overwritten at each level, so after the loop these hold the figures of the highest thread
    // count. one1 and per1 keep those of the first level, which is 1.
    oneN = ma, perN = mb, bareN = mc;
    text += Format("| %d | %.0f | %.0f | %.0f |\n", t, ma, mb, mc);
  }
  // More threads than host CPUs cannot be expected to scale further, hence the minimum: 16 threads
  // on 4 host CPUs need 0.8 x 4 = 3.2 times the single-thread rate, and on 32 CPUs 12.8 times.
  double want = 0.8 * static_cast<double>(std::min<size_t>(levels.back(), host_cpus.size()));
  text += Format(
      "\n| figure | value | goal |\n|---|---|---|\n"
      "| %d threads / 1 thread, one appliance per thread | **%.2f** | at least %.1f (0.8 x min(%d, %zu host CPUs)): %s |\n"
      "| %d threads, plugin / bare, one appliance | **%.3f** | at least 0.8: %s |\n"
      "| %d threads / 1 thread, one appliance | %.2f | (no goal) |\n",
      levels.back(), perN / per1, want, levels.back(), host_cpus.size(),
      perN / per1 >= want ? "met" : "missed", levels.back(), oneN / bareN,
      oneN / bareN >= 0.8 ? "met" : "missed", levels.back(), oneN / one1);
  many.clear();
  app.Stop();
  plugin->Done();

  text += Format("\nCommand: `%s --calls %llu --rounds %llu --per-round %llu --scale-ms %llu "
                 "--max-threads %llu --live %llu` (`make bench`).\n",
                 argv[0], static_cast<unsigned long long>(calls),
                 static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(per_round),
                 static_cast<unsigned long long>(scale_ms),
                 static_cast<unsigned long long>(max_threads),
                 static_cast<unsigned long long>(live));
  if (!bench::Report(text, out)) status = 1;
  return status;
}
