// What the benchmarks share: timing and summaries of samples, the files they
// copy, the copy_file_range baseline, the bare same-appliance COPY compound,
// the order in which the sides take turns, and the command line.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "appliance.h"
#include "nfs_client.h"
#include "vixDiskLibNasPlugin.h"

namespace bench {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d);

// Median, quartiles and extremes of a sample. REQUIRES: v is not empty.
struct Summary {
    double median, q1, q3, min, max;
};
Summary Summarize(std::vector<double> v);
double Median(std::vector<double> v);
// "median (IQR q1-q3)" of a sample scaled by `scale`, with `digits` decimals.
std::string MedianIqr(const std::vector<double> &v, double scale, int digits = 0);

// CPU seconds (user, system) of the calling thread or of the whole process.
struct Cpu {
    double user = 0, sys = 0;
    double total() const { return user + sys; }
};
Cpu CpuNow(int who);  // RUSAGE_THREAD or RUSAGE_SELF
Cpu operator-(const Cpu &a, const Cpu &b);

// printf into a std::string.
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A file of `size` random bytes (no holes), written back to disk so that no
// timed side pays for its writeback. False (errno set) on failure.
bool MakeSource(const std::string &path, uint64_t size);
// Where the benchmark's files go (nas::TempDir's base: $TMPDIR, else /tmp)
// and the type of its filesystem: "the filesystem of /tmp (ext4)".
std::string FilesText();
// A new, empty destination file: a fresh inode, so that no side inherits the
// block layout or writeback state of an earlier one.
bool Empty(const std::string &path);
// The physical baseline: copy_file_range of the whole file, looped as a
// program must (one call moves less than 2 GiB). dst must exist.
bool CopyFileRange(const std::string &src, const std::string &dst);
// A sparse file of `size` bytes holding `extents` extents of `extent` random
// bytes, evenly spaced, the rest holes; written back to disk. False (errno
// set) on failure.
bool MakeSparse(const std::string &path, uint64_t size, uint64_t extents, uint64_t extent);
// The hole-aware baseline: copy_file_range of each data extent found with
// SEEK_DATA/SEEK_HOLE, the destination truncated to the source's size, so
// that holes stay holes. dst must exist.
bool HoleAwareCopy(const std::string &src, const std::string &dst);
// Bytes of disk a file takes (st_blocks * 512); 0 if it cannot be read.
uint64_t BlocksUsed(const std::string &path);
// Whether two local files hold the same bytes.
bool SameContent(const std::string &a, const std::string &b);

// The order in which `sides` sides take their turns in round `round` (>= 0):
// successive rounds walk through every permutation, so that over sides!
// rounds each side goes first, and before each other side, equally often.
std::vector<int> TurnOrder(int round, int sides);

// The plugin's same-appliance COPY compound (RENEW, PUTFH source, SAVEFH,
// PUTROOTFH and LOOKUPs of the destination, COPY, GETFH), sent by the raw
// test client on its own connection: the copy without any orchestration.
// Paths are the appliance's ("/vol/ds1/src.vmdk"); the destination must exist
// whenever Run is called.
class BareCopy {
  public:
    BareCopy(const nas::Appliance &app, const std::string &src, const std::string &dst);
    // Whether the client ID and the source's handle were set up.
    bool ready() const { return ready_; }
    // One synchronous COPY; true when the compound answered NFS4_OK.
    bool Run();

  private:
    nastest::Client client_;
    std::vector<nas::Location> sources_;
    std::string dst_;
    std::string src_fh_;
    uint64_t clientid_ = 0;
    bool ready_ = false;
};

// CPUs this process may run on, in order.
std::vector<int> AllowedCpus();
// The allowed CPUs split into two disjoint sets, the host's (first half) and
// the appliances' (the rest); with a single CPU both are that CPU.
void SplitCpus(std::vector<int> *host, std::vector<int> *appliance);
// Pins the calling thread (and the threads it starts later) to `cpus`.
bool PinTo(const std::vector<int> &cpus);
// "0-6" style text of a CPU set.
std::string CpuText(const std::vector<int> &cpus);
// CPU seconds (user + system) the process `pid` has used so far; -1 if it
// cannot be read.
double ProcessCpuSeconds(pid_t pid);

// A nas-appliance process exporting `dir` as /vol/ds1 on a fresh loopback
// address, pinned to `cpus` (empty: not pinned), with `flags` after its
// --listen and --export; ended on destruction.
class ApplianceProcess {
  public:
    ApplianceProcess(const std::string &program, const std::string &dir,
                     const std::vector<int> &cpus = {}, const std::vector<std::string> &flags = {});
    ~ApplianceProcess();
    ApplianceProcess(const ApplianceProcess &) = delete;
    ApplianceProcess &operator=(const ApplianceProcess &) = delete;
    // Whether it answers on port 2049 of address().
    bool ready() const { return ready_; }
    const std::string &address() const { return address_; }
    pid_t pid() const { return pid_; }

  private:
    std::string address_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The datastore parameters of the export `path` at `address`, mounted at
// `mount`; `address` must outlive the result.
VixDiskLibNasPluginDataStoreParams Datastore(const std::string &address,
                                             const char *path = "/vol/ds1",
                                             const char *mount = "/vmfs/volumes/ds1");

// "--name N" options with unsigned values, and "--out FILE". Returns false
// after printing `usage` on anything else.
struct Flag {
    const char *name;
    uint64_t *value;
};
bool ParseFlags(int argc, char **argv, const char *usage, std::initializer_list<Flag> flags,
                std::string *out);

// Prints a benchmark's Markdown section and, when `out` is not empty, writes
// it there (bench/run.sh puts the sections together). False if it cannot.
bool Report(const std::string &text, const std::string &out);

}  // namespace bench
