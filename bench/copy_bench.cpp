// Same-appliance COPY of a large file against copy_file_range of the same
// file on the same filesystem, in one run: warmed up, alternating, medians.
// Prints the figures and, with --out, writes them as Markdown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "appliance.h"
#include "nfs_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool MakeSource(const std::string& path, uint64_t size) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  std::vector<uint64_t> buf((8u << 20) / 8);
  std::mt19937_64 gen(42);
  for (uint64_t off = 0; off < size;) {
    for (auto& w : buf) w = gen();
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size() * 8, size - off));
    if (pwrite(fd, buf.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) {
      close(fd);
      return false;
    }
    off += n;
  }
  fsync(fd);
  close(fd);
  return true;
}

// A new, empty destination file (a fresh inode, so that no run inherits the
// block layout or writeback state of an earlier one).
bool Empty(const std::string& path) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The baseline: copy_file_range of the whole file, as a program would do it.
bool Baseline(const std::string& src, const std::string& dst) {
  int in = open(src.c_str(), O_RDONLY);
  int out = open(dst.c_str(), O_WRONLY);
  bool ok = in >= 0 && out >= 0;
  struct stat st;
  if (ok) ok = fstat(in, &st) == 0;
  for (off_t left = ok ? st.st_size : 0; ok && left > 0;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n <= 0) ok = false;
    left -= n;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size = 1ull << 30;
  int rounds = 8;  // even, so that each side goes first equally often
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) size = std::stoull(argv[++i]) << 20;
    else if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
    else if (a == "--out" && i + 1 < argc) out = argv[++i];
    else {
      std::fprintf(stderr, "usage: copy_bench [--size-mib N] [--rounds N] [--out FILE]\n");
      return 2;
    }
  }
  nas::TempDir dir;  // /tmp: the same filesystem as the build tree here
  const std::string src = dir.path() + "/src.vmdk";
  const std::string dst_copy = dir.path() + "/copy.vmdk";
  const std::string dst_base = dir.path() + "/base.vmdk";
  if (!MakeSource(src, size) || !Empty(dst_copy) || !Empty(dst_base)) {
    std::perror("copy_bench: preparing files");
    return 1;
  }
  nas::Appliance app;
  app.AddExport("/vol/ds1", dir.path());
  app.Start();
  nastest::Client client(app.address());
  uint64_t clientid = 0;
  std::string src_fh;
  if (!client.SetupClient(&clientid) || client.GetHandle("/vol/ds1/src.vmdk", &src_fh) != NFS4_OK) {
    std::fprintf(stderr, "copy_bench: appliance set-up failed\n");
    return 1;
  }
  // The plugin's COPY compound, same appliance, synchronous.
  auto copy = [&]() {
    nastest::Ops ops;
    ops.Renew(clientid).PutFh(src_fh).SaveFh().Path("/vol/ds1/copy.vmdk")
        .Copy({nastest::NetAddr(app.address())}, 4).GetFh();
    auto r = client.Compound("COPY", ops);
    return r->ok && r->status() == NFS4_OK;
  };
  std::vector<double> t_copy, t_base;
  for (int round = -2; round < rounds; ++round) {  // rounds -2 and -1 warm up
    for (int side = 0; side < 2; ++side) {
      bool copy_side = (round + side) % 2 == 0;  // alternate which side goes first
      const std::string& dst = copy_side ? dst_copy : dst_base;
      // Emptying the destination and writing back what the other side left
      // dirty are not timed, so that neither side pays for the other.
      if (!Empty(dst)) return 1;
      sync();
      auto start = Clock::now();
      bool ok = copy_side ? copy() : Baseline(src, dst);
      double s = Seconds(Clock::now() - start);
      if (!ok) {
        std::fprintf(stderr, "copy_bench: %s failed\n", copy_side ? "COPY" : "copy_file_range");
        return 1;
      }
      if (round >= 0) (copy_side ? t_copy : t_base).push_back(s);
      if (getenv("COPY_BENCH_VERBOSE")) std::fprintf(stderr, "%s %.3f\n", copy_side ? "copy" : "base", s);
    }
  }
  struct stat a, b;
  if (stat(dst_copy.c_str(), &a) != 0 || stat(dst_base.c_str(), &b) != 0 ||
      static_cast<uint64_t>(a.st_size) != size || a.st_size != b.st_size) {
    std::fprintf(stderr, "copy_bench: copies have the wrong size\n");
    return 1;
  }
  app.Stop();
  double mc = Median(t_copy), mb = Median(t_base), ratio = mc / mb;
  double mib = static_cast<double>(size) / (1 << 20);
  char text[2048];
  std::snprintf(text, sizeof text,
                "## Same-appliance COPY vs copy_file_range\n\n"
                "File: %.0f MiB of data (no holes), page-cached, on the filesystem of /tmp.\n"
                "%d rounds after two warm-up rounds, the two sides alternating which goes\n"
                "first; before each side its destination is made anew and sync() run (not\n"
                "timed). Medians.\n\n"
                "| side | median (s) | MiB/s |\n|---|---|---|\n"
                "| COPY through the appliance (one COMPOUND over loopback TCP) | %.3f | %.0f |\n"
                "| copy_file_range loop (baseline) | %.3f | %.0f |\n\n"
                "Ratio COPY / baseline: **%.3f** (goal: at most 1.1)\n",
                mib, rounds, mc, mib / mc, mb, mib / mb, ratio);
  std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text),
                "\nCommand: `%s --size-mib %llu --rounds %d` (`make bench`).\n", argv[0],
                static_cast<unsigned long long>(size >> 20), rounds);
  std::fputs(text, stdout);
  if (!out.empty()) {
    std::ofstream f(out, std::ios::trunc);
    f << "# Benchmark results\n\nWritten by `make bench` (bench/run.sh).\n\n" << text;
  }
  return ratio <= 1.1 ? 0 : 3;
}
