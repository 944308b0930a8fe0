// The plugin against the wire it drives: round trips per primitive from the
// appliance's record; STATX and RESVSPACE through the shipped plugin against
// the same request bytes sent with bare libtirpc (latency, and with
// --counts the client's instructions, heap allocations and system calls
// under valgrind and strace); StartSession, a lookup and EndSession with 256
// live sessions against one. Prints the figures and, with --out, writes them
// as a Markdown section.
//
// `primitive_bench --driver plugin|bare --op statx|resv --address A --calls N`
// is the counted program: it sets up, makes one warm-up call and N more.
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
#include "rpc_server.h"
#include "xdr_words.h"

namespace {

using bench::Clock;
using bench::Format;

const char kHostFile[] = "/vmfs/volumes/ds1/f.vmdk";

xdrproc_t AsProc(bool_t (*f)(XDR*, void*)) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// The call records a plugin sends, taken on their way to the appliance by a
// relay on its own loopback address (the plugin always dials port 2049).
class Capture {
 public:
  explicit Capture(const std::string& upstream) : upstream_(upstream) {
    listen_fd_ = nas::BindListener("", nas::kNfsPort, &address_);
    if (listen_fd_ >= 0) thread_ = std::thread([this] { Relay(); });
  }
  ~Capture() {
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  const std::string& address() const { return address_; }
  // The records relayed since the last Take().
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }

 private:
  // One client connection at a time, relayed record by record.
  void Relay() {
    int c;
    while ((c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
      nastest::RpcConn up(upstream_);
      std::string rec;
      while (nas::ReadRecord(c, &rec, nas::RpcServer::kMaxRecord)) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          calls_.push_back(rec);
        }
        std::string reply;
        if (!nas::WriteRecord(up.fd(), rec) || !nas::ReadRecord(up.fd(), &reply, 1u << 24) ||
            !nas::WriteRecord(c, reply)) {
          break;
        }
      }
      close(c);
    }
  }
  std::string upstream_, address_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// One captured COMPOUND call, as bare libtirpc sends it again: the
// procedure's argument bytes and the AUTH_UNIX credential it carried.
struct Request {
  std::string args;
  std::string machine;
  uint32_t uid = 0, gid = 0;
  std::vector<gid_t> gids;
};

bool ParseCall(const std::string& record, Request* out) {
  nas::XdrReader r{record.data(), record.size()};
  uint32_t w[6], flavor, verf_flavor;
  std::string cred;
  for (uint32_t& x : w)
    if (!r.U32(&x)) return false;
  if (w[5] != 1 || !r.U32(&flavor) || flavor != 1 || !r.Opaque(&cred) || !r.U32(&verf_flavor) ||
      !r.Opaque(nullptr)) {
    return false;
  }
  out->args.assign(r.p, r.left);
  nas::XdrReader c{cred.data(), cred.size()};
  uint32_t stamp, n, g;
  if (!c.U32(&stamp) || !c.Opaque(&out->machine) || !c.U32(&out->uid) || !c.U32(&out->gid) ||
      !c.U32(&n)) {
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (!c.U32(&g)) return false;
    out->gids.push_back(g);
  }
  return true;
}

bool_t PutArgs(XDR* x, void* p) {
  auto* s = static_cast<std::string*>(p);
  return XDR_PUTBYTES(x, &(*s)[0], static_cast<u_int>(s->size()));
}

bool_t GetResults(XDR* x, void* p) { return xdr_COMPOUND4res(x, static_cast<COMPOUND4res*>(p)); }

// The same COMPOUNDs again through libtirpc's own TCP client.
class BareClient {
 public:
  BareClient(const std::string& address, const std::vector<Request>& reqs) : reqs_(reqs) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(nas::kNfsPort);
    if (reqs_.empty() || inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return;
    int fd = RPC_ANYSOCK;
    clnt_ = clnttcp_create(&sa, nas::kProgram, nas::kVersion, &fd, 0, 0);
    if (!clnt_) return;
    const Request& r = reqs_[0];
    clnt_->cl_auth = authunix_create(const_cast<char*>(r.machine.c_str()), r.uid, r.gid,
                                     static_cast<int>(r.gids.size()),
                                     const_cast<gid_t*>(r.gids.data()));
  }
  ~BareClient() {
    if (!clnt_) return;
    if (clnt_->cl_auth) auth_destroy(clnt_->cl_auth);
    clnt_destroy(clnt_);
  }
  bool ready() const { return clnt_ && clnt_->cl_auth; }
  // Sends every request once, in order; true when each answered NFS4_OK.
  bool Run() {
    bool ok = true;
    for (Request& r : reqs_) {
      COMPOUND4res res;
      std::memset(&res, 0, sizeof res);
      timeval tv{120, 0};
      ok = clnt_call(clnt_, 1, AsProc(PutArgs), reinterpret_cast<char*>(&r.args),
                     AsProc(GetResults), reinterpret_cast<char*>(&res), tv) == RPC_SUCCESS &&
           res.status == NFS4_OK && ok;
      xdr_free(AsProc(GetResults), reinterpret_cast<char*>(&res));
    }
    return ok;
  }

 private:
  std::vector<Request> reqs_;
  CLIENT* clnt_ = nullptr;
};

enum Op { kStatx, kResv };
const char* const kOpName[] = {"STATX", "RESVSPACE"};

// The shipped plugin with one session on an appliance.
class PluginSession {
 public:
  explicit PluginSession(const std::string& address) : address_(address) {
    std::string error;
    plugin_ = nas_host::Plugin::Load(NAS_PLUGIN_SO, &error);
    if (!plugin_ || plugin_->Init() != VIX_OK) {
      fprintf(stderr, "primitive_bench: cannot load %s: %s\n", NAS_PLUGIN_SO, error.c_str());
      plugin_.reset();
      return;
    }
    ds_ = bench::Datastore(address_);
    if (plugin_->StartSession(&ds_, nullptr, &id_) != VIX_OK) id_ = 0;
  }
  ~PluginSession() {
    if (id_ != 0) plugin_->EndSession(id_);
    if (plugin_) plugin_->Done();
  }
  bool ready() const { return id_ != 0; }
  nas_host::Plugin& plugin() { return *plugin_; }
  VixDiskLibNasPluginDataStoreParams* ds() { return &ds_; }
  VixDiskLibNasPluginSessionID id() const { return id_; }
  bool Run(Op op) {
    if (op == kStatx) {
      VixDiskLibNasPluginStatXResult out = {};
      return plugin_->Statx(id_, kHostFile, &out) == VIX_OK;
    }
    nas_host::Progress progress;
    return plugin_->ResvSpace(id_, kHostFile, &progress) == VIX_OK;
  }

 private:
  std::string address_;
  std::unique_ptr<nas_host::Plugin> plugin_;
  VixDiskLibNasPluginDataStoreParams ds_ = {};
  VixDiskLibNasPluginSessionID id_ = 0;
};

// The COMPOUNDs one `op` sends on a session that has mounted already.
bool CaptureRequests(const std::string& address, Op op, std::vector<Request>* out) {
  Capture cap(address);
  if (cap.address().empty()) return false;
  PluginSession s(cap.address());
  if (!s.ready() || !s.Run(op)) return false;  // the mount comes first
  cap.Take();
  if (!s.Run(op)) return false;
  for (const std::string& rec : cap.Take()) {
    Request r;
    if (!ParseCall(rec, &r)) return false;
    out->push_back(r);
  }
  return !out->empty();
}

// --- the counted program -----------------------------------------------------

int Driver(bool plugin, Op op, const std::string& address, uint64_t calls) {
  std::vector<Request> reqs;
  if (!CaptureRequests(address, op, &reqs)) {
    fprintf(stderr, "primitive_bench: cannot capture the %s compounds\n", kOpName[op]);
    return 1;
  }
  bool ok = true;
  if (plugin) {
    PluginSession s(address);
    ok = s.ready() && s.Run(op);
    for (uint64_t i = 0; ok && i < calls; ++i) ok = s.Run(op);
  } else {
    BareClient b(address, reqs);
    ok = b.ready() && b.Run();
    for (uint64_t i = 0; ok && i < calls; ++i) ok = b.Run();
  }
  return ok ? 0 : 1;
}

// Runs argv to its end with stdout and stderr to /dev/null; true on exit 0.
bool RunQuiet(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> v;
    for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    FILE* null = fopen("/dev/null", "w");
    if (null) {
      dup2(fileno(null), 1);
      dup2(fileno(null), 2);
    }
    execvp(v[0], v.data());
    _exit(127);
  }
  int st = 0;
  return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A number after `key` in `text`, thousands separators skipped; -1 if none.
double NumberAfter(const std::string& text, const std::string& key) {
  size_t at = text.rfind(key);
  if (at == std::string::npos) return -1;
  std::string digits;
  for (size_t i = at + key.size(); i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') digits += c;
    else if (c == ',' || (c == ' ' && digits.empty())) continue;
    else break;
  }
  return digits.empty() ? -1 : std::stod(digits);
}

// Total system calls in a `strace -c` summary: the calls column of "total".
double StraceTotal(const std::string& text) {
  size_t at = text.rfind(" total");
  if (at == std::string::npos) return -1;
  size_t start = text.rfind('\n', at);
  std::istringstream line(text.substr(start + 1, at - start));
  std::string pct, secs, per, calls;
  line >> pct >> secs >> per >> calls;
  return calls.empty() ? -1 : std::stod(calls);
}

enum Counter { kInstr, kAllocs, kSyscalls };
const char* const kCounterName[] = {"client instructions", "heap allocations", "system calls"};

// One counter of the driver for `calls` calls; -1 when it cannot be taken.
double Count(Counter what, const std::string& self, bool plugin, Op op, const std::string& address,
             uint64_t calls, const std::string& work) {
  std::vector<std::string> driver = {self, "--driver", plugin ? "plugin" : "bare", "--op",
                                     op == kStatx ? "statx" : "resv", "--address", address,
                                     "--calls", std::to_string(calls)};
  std::string file = work + "/count.out";
  unlink(file.c_str());
  std::vector<std::string> argv;
  if (what == kInstr) {
    argv = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + file};
  } else if (what == kAllocs) {
    argv = {"valgrind", "--tool=memcheck", "--log-file=" + file};
  } else {
    argv = {"strace", "-f", "-c", "-o", file};
  }
  argv.insert(argv.end(), driver.begin(), driver.end());
  if (!RunQuiet(argv)) return -1;
  std::string text = Slurp(file);
  if (what == kInstr) {
    double v = NumberAfter(text, "\nsummary:");
    return v >= 0 ? v : NumberAfter(text, "\ntotals:");
  }
  if (what == kAllocs) return NumberAfter(text, "total heap usage:");
  return StraceTotal(text);
}

// --- the measurements --------------------------------------------------------

struct Options {
  uint64_t rounds = 20, calls = 1000, count_calls = 200, sessions = 256;
};

// Round trips of each primitive, from the appliance's record.
std::string RoundTrips(std::vector<std::string>* failures) {
  nas::TempDir dir;
  nastest::WriteFile(dir.path() + "/f.vmdk", std::string(1u << 20, 'f'));
  nas::Appliance app;
  app.AddExport("/vol/ds1", dir.path());
  app.Start();
  std::string address = app.address();
  std::string text =
      "| primitive | COMPOUNDs | NULL calls | goal |\n|---|---|---|---|\n";
  auto row = [&](const char* what, size_t want_compounds, uint64_t want_null, bool ok) {
    size_t compounds = app.Records().size();
    uint64_t nulls = app.NullCalls();
    bool met = ok && compounds == want_compounds && nulls == want_null;
    text += Format("| %s | %zu | %llu | %zu + %llu: %s |\n", what, compounds,
                   static_cast<unsigned long long>(nulls), want_compounds,
                   static_cast<unsigned long long>(want_null), met ? "met" : "missed");
    if (!met) failures->push_back(Format("round trips of %s", what));
    app.ClearRecords();
  };
  for (bool confirm : {true, false}) {
    nas::ApplianceOptions o;
    o.open_confirm = confirm;
    app.SetOptions(o);
    app.ClearRecords();
    PluginSession s(address);
    if (confirm) row("StartSession", 0, 1, s.ready());
    app.ClearRecords();
    if (confirm) {
      row("first STATX of a session (the mount, then STATX)", 2, 0, s.ready() && s.Run(kStatx));
      row("STATX", 1, 0, s.Run(kStatx));
      row("RESVSPACE", 2, 0, s.Run(kResv));
    } else {
      s.Run(kStatx);  // the mount
      app.ClearRecords();
    }
    unlink((dir.path() + "/c.vmdk").c_str());
    bool ok = s.ready() && s.plugin().Clone(s.id(), kHostFile, "/vmfs/volumes/ds1/c.vmdk", 0,
                                            nullptr, nullptr) == VIX_OK;
    row(confirm ? "synchronous CLONEFILE, OPEN_CONFIRM asked" : "synchronous CLONEFILE, no OPEN_CONFIRM",
        confirm ? 10 : 9, 0, ok);
  }
  return text;
}

struct Latency {
  bench::Summary plugin, bare, ratio;
};

// Per-call latency of `op` through the plugin and bare, `calls` calls per
// side per round, the sides alternating which goes first.
bool MeasureLatency(const std::string& address, Op op, const Options& o, Latency* out) {
  std::vector<Request> reqs;
  if (!CaptureRequests(address, op, &reqs)) return false;
  PluginSession s(address);
  BareClient b(address, reqs);
  if (!s.ready() || !b.ready() || !s.Run(op) || !b.Run()) return false;
  std::vector<double> p, q, r;
  for (uint64_t round = 0; round < o.rounds + 1; ++round) {
    double t[2] = {0, 0};
    for (int side : bench::TurnOrder(static_cast<int>(round), 2)) {
      auto start = Clock::now();
      bool ok = true;
      for (uint64_t i = 0; ok && i < o.calls; ++i) ok = side == 0 ? s.Run(op) : b.Run();
      if (!ok) return false;
      t[side] = bench::Seconds(Clock::now() - start) / static_cast<double>(o.calls);
    }
    if (round == 0) continue;  // warm-up
    p.push_back(t[0]);
    q.push_back(t[1]);
    r.push_back(t[0] / t[1]);
  }
  *out = {bench::Summarize(p), bench::Summarize(q), bench::Summarize(r)};
  return true;
}

// StartSession + EndSession, and a STATX (the session looked up by its ID),
// with `live` other sessions open: per-call seconds over `calls` calls.
bool SessionCosts(const std::string& address, uint64_t live, uint64_t calls, double* start_end,
                  double* lookup) {
  PluginSession base(address);
  if (!base.ready() || !base.Run(kStatx)) return false;
  nas_host::Plugin& pl = base.plugin();
  std::vector<VixDiskLibNasPluginSessionID> others(live, 0);
  bool ok = true;
  for (auto& id : others) ok = ok && pl.StartSession(base.ds(), nullptr, &id) == VIX_OK;
  auto t0 = Clock::now();
  for (uint64_t i = 0; ok && i < calls; ++i) {
    VixDiskLibNasPluginSessionID id = 0;
    ok = pl.StartSession(base.ds(), nullptr, &id) == VIX_OK && pl.EndSession(id) == VIX_OK;
  }
  auto t1 = Clock::now();
  for (uint64_t i = 0; ok && i < calls; ++i) ok = base.Run(kStatx);
  auto t2 = Clock::now();
  for (auto id : others)
    if (id != 0) pl.EndSession(id);
  *start_end = bench::Seconds(t1 - t0) / static_cast<double>(calls);
  *lookup = bench::Seconds(t2 - t1) / static_cast<double>(calls);
  return ok;
}

std::string Verdict(double v, double goal) { return v <= goal ? "met" : "missed"; }

int Main(int argc, char** argv, const std::string& self) {
  Options o;
  uint64_t counts = 1;
  std::string out;
  if (!bench::ParseFlags(argc, argv,
                         "primitive_bench [--rounds R] [--calls N] [--counts 0|1] "
                         "[--count-calls N] [--sessions N] [--out FILE]",
                         {{"--rounds", &o.rounds},
                          {"--calls", &o.calls},
                          {"--counts", &counts},
                          {"--count-calls", &o.count_calls},
                          {"--sessions", &o.sessions}},
                         &out) ||
      o.rounds == 0 || o.calls == 0 || o.count_calls == 0) {
    return 2;
  }
  std::vector<std::string> failures;
  std::string text = "## Round trips per primitive\n\n"
                     "Counted from the record of an in-process appliance (COMPOUNDs) and its\n"
                     "NULL-call counter, through the shipped plugin on one session.\n\n";
  text += RoundTrips(&failures);

  std::vector<int> host, peer;
  bench::SplitCpus(&host, &peer);
  nas::TempDir dir;
  nastest::WriteFile(dir.path() + "/f.vmdk", std::string(1u << 20, 'f'));
  bench::ApplianceProcess app(NAS_APPLIANCE, dir.path(), peer);
  if (!app.ready() || !bench::PinTo(host)) {
    fprintf(stderr, "primitive_bench: no appliance at %s\n", app.address().c_str());
    return 1;
  }
  text += Format(
      "\n## The plugin's overhead against bare libtirpc\n\n"
      "Each primitive through the shipped plugin on a mounted session, against\n"
      "the same COMPOUND bytes (captured from the plugin by a relay) sent by\n"
      "libtirpc's `clnttcp_create` client with the same AUTH_UNIX credential and\n"
      "decoded with the same codec, to a separate nas-appliance process pinned to\n"
      "CPUs %s; both clients on CPUs %s. Latency: %llu rounds of %llu calls per\n"
      "side after a warm-up round, the sides alternating which goes first;\n"
      "per-call medians, and the per-round ratio with its IQR.\n\n"
      "| primitive | plugin (us) | bare (us) | ratio: median (IQR) | goal |\n"
      "|---|---|---|---|---|\n",
      bench::CpuText(peer).c_str(), bench::CpuText(host).c_str(),
      static_cast<unsigned long long>(o.rounds), static_cast<unsigned long long>(o.calls));
  for (Op op : {kStatx, kResv}) {
    Latency l;
    if (!MeasureLatency(app.address(), op, o, &l)) {
      fprintf(stderr, "primitive_bench: %s latency failed\n", kOpName[op]);
      return 1;
    }
    text += Format("| %s | %.1f | %.1f | **%.3f** (IQR %.3f-%.3f) | at most 1.03: %s |\n",
                   kOpName[op], l.plugin.median * 1e6, l.bare.median * 1e6, l.ratio.median,
                   l.ratio.q1, l.ratio.q3, Verdict(l.ratio.median, 1.03).c_str());
  }

  if (counts) {
    nas::TempDir work;
    const uint64_t n = o.count_calls;
    text += Format(
        "\nPer call, counted as (count with %llu calls - count with 0 calls) / %llu of\n"
        "the driver `%s --driver plugin|bare --op statx|resv --address A --calls N`\n"
        "(which sets up and makes one warm-up call first): instructions from\n"
        "`valgrind --tool=callgrind` (all client threads), heap allocations from\n"
        "memcheck's \"total heap usage\", system calls from `strace -f -c` (the\n"
        "appliance is another process, not traced).\n\n"
        "| primitive | figure | plugin | bare | ratio or difference | goal |\n"
        "|---|---|---|---|---|---|\n",
        static_cast<unsigned long long>(n), static_cast<unsigned long long>(n), argv[0]);
    for (Op op : {kStatx, kResv}) {
      for (Counter c : {kInstr, kAllocs, kSyscalls}) {
        double v[2];
        for (int side = 0; side < 2; ++side) {
          double hi = Count(c, self, side == 0, op, app.address(), n, work.path());
          double lo = Count(c, self, side == 0, op, app.address(), 0, work.path());
          if (hi < 0 || lo < 0) {
            fprintf(stderr, "primitive_bench: cannot count %s of %s\n", kCounterName[c],
                    kOpName[op]);
            return 1;
          }
          v[side] = (hi - lo) / static_cast<double>(n);
        }
        std::string cmp, goal;
        if (c == kInstr) {
          cmp = Format("%.3f", v[0] / v[1]);
          goal = "at most 1.2: " + Verdict(v[0] / v[1], 1.2);
        } else if (c == kAllocs) {
          cmp = Format("%+.1f", v[0] - v[1]);
          goal = op == kStatx ? "at most +2: " + Verdict(v[0] - v[1], 2.0) : "(none stated)";
        } else {
          cmp = Format("%+.1f", v[0] - v[1]);
          goal = op == kStatx ? "at most +0: " + Verdict(v[0] - v[1], 0.0) : "(none stated)";
        }
        text += Format("| %s | %s | %.1f | %.1f | %s | %s |\n", kOpName[op], kCounterName[c],
                       v[0], v[1], cmp.c_str(), goal.c_str());
      }
    }
  }

  double se1, lk1, seN, lkN;
  uint64_t per = o.calls;
  if (!SessionCosts(app.address(), 0, per, &se1, &lk1) ||
      !SessionCosts(app.address(), o.sessions - 1, per, &seN, &lkN)) {
    fprintf(stderr, "primitive_bench: session costs failed\n");
    return 1;
  }
  text += Format(
      "\n## Sessions: %llu live against 1\n\n"
      "%llu StartSession+EndSession pairs, then %llu STATX (each looks its\n"
      "session up by ID), with 1 and with %llu live sessions, same appliance.\n\n"
      "| figure | 1 live (us) | %llu live (us) | ratio | goal |\n|---|---|---|---|---|\n"
      "| StartSession + EndSession | %.1f | %.1f | %.3f | at most 1.2: %s |\n"
      "| STATX (lookup by ID) | %.1f | %.1f | %.3f | at most 1.2: %s |\n",
      static_cast<unsigned long long>(o.sessions), static_cast<unsigned long long>(per),
      static_cast<unsigned long long>(per), static_cast<unsigned long long>(o.sessions),
      static_cast<unsigned long long>(o.sessions), se1 * 1e6, seN * 1e6, seN / se1,
      Verdict(seN / se1, 1.2).c_str(), lk1 * 1e6, lkN * 1e6, lkN / lk1,
      Verdict(lkN / lk1, 1.2).c_str());
  text += Format("\nCommand: `%s --rounds %llu --calls %llu --count-calls %llu --sessions %llu` "
                 "(`make bench`).\n",
                 argv[0], static_cast<unsigned long long>(o.rounds),
                 static_cast<unsigned long long>(o.calls),
                 static_cast<unsigned long long>(o.count_calls),
                 static_cast<unsigned long long>(o.sessions));
  // A missed goal is a figure, not a failure of the benchmark.
  for (const std::string& f : failures) fprintf(stderr, "primitive_bench: missed: %s\n", f.c_str());
  return bench::Report(text, out) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string driver, op = "statx", address;
  uint64_t calls = 0;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 < argc && (a == "--driver" || a == "--op" || a == "--address")) {
      (a == "--driver" ? driver : a == "--op" ? op : address) = argv[++i];
    } else if (i + 1 < argc && a == "--calls" && !driver.empty()) {
      calls = std::strtoull(argv[++i], nullptr, 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!driver.empty()) return Driver(driver == "plugin", op == "resv" ? kResv : kStatx, address, calls);
  return Main(static_cast<int>(rest.size()), rest.data(), self);
}
