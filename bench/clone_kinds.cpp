// Clones of each kind through the shipped plugin against the local copy of
// the same file in the same run: synchronous and background clones and a
// clone across two appliances against copy_file_range, per file size; a
// sparse file's clone against a hole-aware copy, with the blocks each uses.
// Prints the figures and, with --out, writes them as a Markdown section.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "nas_host.h"

namespace {

using bench::Format;

// The round loops start at -kWarmup, so a round with a negative number runs in full but adds
// nothing to the figures.
constexpr int kWarmup = 1;

// The result keeps pointers into `address`, `exp` and `mount` and copies none of them, so all
// three must outlive it. Fields not set here stay zero.
VixDiskLibNasPluginDataStoreParams Datastore(const std::string& address, const char* exp,
                                             const char* mount) {
  VixDiskLibNasPluginDataStoreParams ds = {};
  ds.fsType = "NFS";
  ds.remoteIP = address.c_str();
  ds.remoteMountPoint = exp;
  ds.localMountPoint = mount;
  return ds;
}

// The hole-aware local copy: copy_file_range per data extent found with
// SEEK_DATA / SEEK_HOLE, the destination truncated to the source's size.
bool HoleAwareCopy(const std::string& src, const std::string& dst) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  struct stat st;
  // Giving the destination its full size first makes it one hole. The loop then writes data
  // extents only, and a hole at the end of the source needs no further step.
  bool ok = in >= 0 && out >= 0 && fstat(in, &st) == 0 && ftruncate(out, st.st_size) == 0;
  off_t pos = 0;
  while (ok && pos < st.st_size) {
    off_t data = lseek(in, pos, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    off_t hole = lseek(in, data, SEEK_HOLE);
    // This catches a failed SEEK_HOLE (-1) and guarantees that `pos` moves forward. For data
    // running to the end of the file, SEEK_HOLE returns the file size, which ends the outer loop.
    ok = hole > data;
    for (off_t at = data; ok && at < hole;) {
      // copy_file_range advances the offsets it is given, so it gets copies and `at` moves by `n`.
      // With explicit offsets the descriptors' own positions don't matter, and the lseek calls
      // above can't disturb the copy.
      loff_t from = at, to = at;
      ssize_t n = copy_file_range(in, &from, out, &to, static_cast<size_t>(hole - at), 0);
      // Zero counts as failure too: a source that ended early would otherwise keep this loop going
      // without progress.
      ok = n > 0;
      at += n;
    }
    pos = hole;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

// A sparse file of `size` bytes holding `data` bytes of random data in 16
// extents spread over it, written back to disk.
bool MakeSparse(const std::string& path, uint64_t size, uint64_t data) {
  std::string chunk_path = path + ".chunk";
  // With the defaults, 64 MiB of data gives pieces of 4 MiB, placed every 4096 / 16 = 256 MiB.
  // Holes remain between the extents only while a piece is smaller than that spacing.
  uint64_t piece = data / 16;
  if (!bench::MakeSource(chunk_path, piece)) return false;
  int in = open(chunk_path.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0 && ftruncate(out, static_cast<off_t>(size)) == 0;
  for (uint64_t i = 0; ok && i < 16; ++i) {
    // `from` restarts at 0 for each extent, so all 16 hold the same random chunk and only one
    // piece has to be generated.
    loff_t from = 0, to = static_cast<loff_t>(i * (size / 16));
    for (uint64_t left = piece; ok && left > 0;) {
      ssize_t n = copy_file_range(in, &from, out, &to, left, 0);
      ok = n > 0;
      left -= static_cast<uint64_t>(n);
    }
  }
  ok = ok && fsync(out) == 0;
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  unlink(chunk_path.c_str());
  return ok;
}

// st_blocks counts units of 512 bytes whatever the filesystem's block size, so this is the space
// allocated, not the file's length. A file that can't be examined gives 0.
uint64_t Blocks(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// The values index kNames and the per-side arrays in main, and number the destination files
// (dst0.vmdk to dst3.vmdk). kSides must stay last, as it is the count.
enum Side { kSync, kBackground, kAcross, kLocal, kSides };
const char* const kNames[kSides] = {"synchronous clone", "background clone",
                                    "clone across two appliances", "copy_file_range (baseline)"};

// Members are destroyed in reverse order, so the plugin goes before the appliances and the
// appliances before the directories they export; keep the declarations in this order. `src_ds`
// points into `src_address`, so that string must not change once `src_ds` is filled.
struct Setup {
  nas::TempDir dir, dir2;
  nas::Appliance app, src_app;
  std::unique_ptr<nas_host::Plugin> plugin;
  std::string address, src_address;
  VixDiskLibNasPluginSessionID id = 0;
  VixDiskLibNasPluginDataStoreParams src_ds{};
};

// One side: its destination removed and everything written back (not
// timed), then the copy, compared with its source when `check`. Returns
// the seconds, or -1 on failure.
double Turn(Setup* s, int side, const std::string& name, bool sparse, bool check) {
  const std::string dst_name = Format("dst%d.vmdk", side);
  const std::string dst = s->dir.path() + "/" + dst_name;
  unlink(dst.c_str());
  // Dirty pages left by the side before would otherwise be written back during this side's timed
  // span.
  sync();
  nas::CopyPolicy policy;
  if (side == kBackground) {
    policy.mode = nas::CopyMode::kAsync;
    policy.pacing = nas::CopyPacing::kFree;
  }
  // Set on every turn, so that the background policy does not carry over to the side that runs
  // next.
  s->app.SetCopyPolicy(policy);
  const std::string to = "/vmfs/volumes/ds1/" + dst_name;
  auto start = bench::Clock::now();
  bool ok;
  if (side == kLocal) {
    const std::string src = s->dir.path() + "/" + name;
    // Making the empty destination falls inside the timed span, since the clones also have to
    // create theirs. HoleAwareCopy creates its own file.
    ok = sparse ? HoleAwareCopy(src, dst) : bench::Empty(dst) && bench::CopyFileRange(src, dst);
  } else if (side == kAcross) {
    ok = s->plugin->Clone(s->id, ("/vmfs/volumes/ds2/" + name).c_str(), to.c_str(),
                          VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID, &s->src_ds,
                          nullptr) == VIX_OK;
  } else {
    VixError rc = s->plugin->Clone(s->id, ("/vmfs/volumes/ds1/" + name).c_str(), to.c_str(), 0,
                                   nullptr, nullptr);
    ok = rc == VIX_OK;
    if (!ok) fprintf(stderr, "clone_kinds: %s: error %llu\n", kNames[side], static_cast<unsigned long long>(rc));
  }
  // The clock stops before the comparison, so checking the content never adds to the reported
  // time.
  double secs = bench::Seconds(bench::Clock::now() - start);
  if (ok && check && !bench::SameContent(s->dir.path() + "/" + name, dst)) {
    fprintf(stderr, "clone_kinds: %s: the copy differs from its source\n", kNames[side]);
    ok = false;
  }
  // Gone at once but for the sparse clone, whose blocks are counted: four
  // copies of 4 GiB kept at once have filled a shared disk.
  if (!(sparse && side == kSync)) unlink(dst.c_str());
  // A measured time is not negative, so callers test for a result below 0.
  return ok ? secs : -1;
}

}  // namespace

// Exits with 2 on bad flags and 1 when set-up, a copy or the report fails. A missed goal appears
// only in the text and leaves the status at 0.
int main(int argc, char** argv) {
  uint64_t size_mib = 1024, big_mib = 4096, sparse_data_mib = 64, rounds = 4;
  std::string out;
  if (!bench::ParseFlags(argc, argv,
                         "clone_kinds [--size-mib N] [--big-mib N] [--sparse-data-mib N] "
                         "[--rounds N] [--out FILE]",
                         {{"--size-mib", &size_mib},
                          {"--big-mib", &big_mib},
                          {"--sparse-data-mib", &sparse_data_mib},
                          {"--rounds", &rounds}},
                         &out) ||
      size_mib == 0 || rounds == 0 || sparse_data_mib == 0) {
    return 2;
  }
  Setup s;
  s.app.AddExport("/vol/ds1", s.dir.path());
  s.src_app.AddExport("/vol/ds2", s.dir2.path());
  s.app.Start();
  s.src_app.Start();
  // The addresses are kept in `s` because the datastore parameters point into them.
  s.address = s.app.address();
  s.src_address = s.src_app.address();
  s.src_ds = Datastore(s.src_address, "/vol/ds2", "/vmfs/volumes/ds2");
  std::string error;
  s.plugin = nas_host::Plugin::Load(NAS_PLUGIN_SO, &error);
  auto ds = Datastore(s.address, "/vol/ds1", "/vmfs/volumes/ds1");
  if (!s.plugin || s.plugin->Init() != VIX_OK || s.plugin->StartSession(&ds, nullptr, &s.id) != VIX_OK) {
    fprintf(stderr, "clone_kinds: set-up failed: %s\n", error.c_str());
    return 1;
  }
  std::vector<uint64_t> sizes = {size_mib};
  // A big size of 0, or one equal to the first, leaves a single pass.
  if (big_mib != 0 && big_mib != size_mib) sizes.push_back(big_mib);
  std::string text = Format(
      "## Clones of each kind\n\n"
      "Through the shipped plugin on in-process appliances (the files on the filesystem of\n"
      "/tmp), against copy_file_range of the same file in the same run. Background: the\n"
      "appliance copies in the background as fast as it can and the plugin polls once a\n"
      "second. Across: the source on a second appliance, which the destination pulls from.\n"
      "%llu rounds after %d warm-up round(s), the sides taking turns in every order; before\n"
      "each side its destination is removed and sync() run (not timed). Medians.\n\n"
      "| file | side | median (s) | min-max (s) | ratio to the baseline, per round | goal |\n"
      "|---|---|---|---|---|---|\n",
      static_cast<unsigned long long>(rounds), kWarmup);
  int status = 0;
  for (uint64_t mib : sizes) {
    const std::string name = Format("src%llu.vmdk", static_cast<unsigned long long>(mib));
    // Both directories get the same content: the clone across two appliances reads the copy in
    // `dir2`, yet Turn compares every result with the one in `dir`.
    if (!bench::MakeSource(s.dir.path() + "/" + name, mib << 20) ||
        !bench::Empty(s.dir2.path() + "/" + name) ||
        !bench::CopyFileRange(s.dir.path() + "/" + name, s.dir2.path() + "/" + name)) {
      fprintf(stderr, "clone_kinds: cannot make the %llu MiB source\n",
              static_cast<unsigned long long>(mib));
      return 1;
    }
    std::vector<double> secs[kSides], ratio[kSides];
    // With 4 rounds `r` runs from -1 to 3, and only the last, where r + 1 == 4, compares content.
    // Adding kWarmup keeps the number given to TurnOrder from going below 0.
    for (int r = -kWarmup; r < static_cast<int>(rounds); ++r) {
      double t[kSides];
      for (int side : bench::TurnOrder(r + kWarmup, kSides)) {
        t[side] = Turn(&s, side, name, false, r + 1 == static_cast<int>(rounds));
        if (t[side] < 0) {
          fprintf(stderr, "clone_kinds: %s of %llu MiB failed\n", kNames[side],
                  static_cast<unsigned long long>(mib));
          return 1;
        }
      }
      if (r < 0) continue;
      // Ratios wait until all sides of the round have run, since the baseline may come last in the
      // order. Dividing within a round keeps drift between rounds out of the ratio.
      for (int side = 0; side < kSides; ++side) {
        secs[side].push_back(t[side]);
        ratio[side].push_back(t[side] / t[kLocal]);
      }
    }
    double base = bench::Median(secs[kLocal]);
    for (int side = 0; side < kSides; ++side) {
      bench::Summary m = bench::Summarize(secs[side]);
      std::string goal;
      if (side == kSync) goal = bench::Median(ratio[side]) <= 1.05 ? "at most 1.05: met" : "at most 1.05: missed";
      if (side == kAcross) goal = bench::Median(ratio[side]) <= 1.2 ? "at most 1.2: met" : "at most 1.2: missed";
      // Judged in seconds, not as a ratio: polling once a second can notice the end up to a second
      // late. A baseline of 2 s allows 1.05 * 2 + 1 = 3.1 s.
      if (side == kBackground) {
        bool met = m.median <= 1.05 * base + 1.0;
        goal = Format("at most 1.05 x baseline + 1 s (%.3f s): %s", 1.05 * base + 1.0, met ? "met" : "missed");
      }
      text += Format("| %llu MiB | %s | %.3f | %.3f-%.3f | %s | %s |\n",
                     static_cast<unsigned long long>(mib), kNames[side], m.median, m.min, m.max,
                     side == kLocal ? "1" : bench::MedianIqr(ratio[side], 1, 3).c_str(), goal.c_str());
    }
    // Sources go before the next size is made, so the files of two sizes never need disk space
    // together.
    unlink((s.dir.path() + "/" + name).c_str());
    unlink((s.dir2.path() + "/" + name).c_str());
    for (int side = 0; side < kSides; ++side) unlink((s.dir.path() + Format("/dst%d.vmdk", side)).c_str());
  }

  // The sparse file: the synchronous clone against the hole-aware copy.
  uint64_t sparse_mib = big_mib != 0 ? big_mib : size_mib;
  const std::string sparse = "sparse.vmdk";
  if (!MakeSparse(s.dir.path() + "/" + sparse, sparse_mib << 20, sparse_data_mib << 20)) {
    fprintf(stderr, "clone_kinds: cannot make the sparse source: %s\n", strerror(errno));
    return 1;
  }
  std::vector<double> sc, sl, sr;
  for (int r = -kWarmup; r < static_cast<int>(rounds); ++r) {
    double t[kSides];
    for (int k : bench::TurnOrder(r + kWarmup, 2)) {
      // TurnOrder yields 0 and 1 here, which are not Side values: 1 has to become kLocal. Only
      // those two entries of `t` are filled.
      int side = k == 0 ? kSync : kLocal;
      t[side] = Turn(&s, side, sparse, true, r + 1 == static_cast<int>(rounds));
      if (t[side] < 0) {
        fprintf(stderr, "clone_kinds: the sparse %s failed\n", kNames[side]);
        return 1;
      }
    }
    if (r < 0) continue;
    sc.push_back(t[kSync]);
    sl.push_back(t[kLocal]);
    sr.push_back(t[kSync] / t[kLocal]);
  }
  uint64_t src_blocks = Blocks(s.dir.path() + "/" + sparse);
  // Turn leaves the sparse synchronous clone in place, so this is the one from the last round. The
  // local copy uses another file name and can't have replaced it.
  uint64_t clone_blocks = Blocks(s.dir.path() + Format("/dst%d.vmdk", kSync));
  double ratio = bench::Median(sr);
  // A clone that wrote the holes out as zeros would show here: with the defaults about 4096 / 64 =
  // 64, against a goal of 1.1.
  double used = src_blocks ? static_cast<double>(clone_blocks) / static_cast<double>(src_blocks) : 0;
  text += Format(
      "\nSparse: a %llu MiB file holding %llu MiB of data in 16 extents; the synchronous clone\n"
      "against a hole-aware copy (SEEK_DATA/SEEK_HOLE, copy_file_range per extent), %llu rounds.\n\n"
      "| figure | value | goal |\n|---|---|---|\n"
      "| clone, median (s) | %.3f | |\n| hole-aware copy, median (s) | %.3f | |\n"
      "| clone / hole-aware copy, per round | **%.3f** (%s) | at most 1.2: %s |\n"
      "| blocks used, clone / source | **%.3f** (%llu / %llu KiB) | at most 1.1: %s |\n",
      static_cast<unsigned long long>(sparse_mib), static_cast<unsigned long long>(sparse_data_mib),
      static_cast<unsigned long long>(rounds), bench::Median(sc), bench::Median(sl), ratio,
      bench::MedianIqr(sr, 1, 3).c_str(), ratio <= 1.2 ? "met" : "missed", used,
      static_cast<unsigned long long>(clone_blocks >> 10),
      static_cast<unsigned long long>(src_blocks >> 10), used <= 1.1 ? "met" : "missed");
  text += Format("\nCommand: `%s --size-mib %llu --big-mib %llu --sparse-data-mib %llu --rounds %llu` "
                 "(`make bench`).\n",
                 argv[0], static_cast<unsigned long long>(size_mib),
                 static_cast<unsigned long long>(big_mib),
                 static_cast<unsigned long long>(sparse_data_mib),
                 static_cast<unsigned long long>(rounds));
  // The session ends before the plugin is shut down, and both happen while the appliances in `s`
  // still exist.
  s.plugin->EndSession(s.id);
  s.plugin->Done();
  if (!bench::Report(text, out)) status = 1;
  return status;
}
