// A clone through the shipped plugin in each of its three shapes against
// copy_file_range of the same file on the same filesystem: synchronous on
// one appliance, in the appliance's background (the plugin polling once a
// second), and across two appliances (the destination's appliance pulling
// from the source's); for each file size asked. Prints the figures and,
// with --out, writes them as a Markdown section.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "bench_util.h"
#include "plugin_wire.h"

namespace {

enum Mode { kSync, kBackground, kAcross };
const char *const kModeName[] = {"synchronous", "background", "across two appliances"};

struct ModeRun {
    std::vector<double> clone, base, ratio;
    std::vector<double> polls;  // COPY_STATUS compounds per clone
};

// One source for every shape: the same file under two directories (hard
// links), the first exported by the destination's appliance, the second by
// the source's appliance of the clone across two.
struct Source {
    nas::TempDir dst_dir, src_dir;
    bool Make(uint64_t size)
    {
        return bench::MakeSource(src_dir.path() + "/src.vmdk", size) &&
               link((src_dir.path() + "/src.vmdk").c_str(),
                    (dst_dir.path() + "/src.vmdk").c_str()) == 0;
    }
};

// `rounds` timed rounds after one warm-up, clone and baseline alternating
// which goes first; false if a clone failed or a warm-up result differs.
bool RunMode(Mode mode, const Source &files, uint64_t rounds, ModeRun *run)
{
    const std::string &dir = files.dst_dir.path();
    const std::string src = dir + "/src.vmdk";
    const std::string clone = dir + "/clone.vmdk", copy = dir + "/copy.vmdk";
    nas::ApplianceOptions o;
    if (mode == kBackground) {
        o.copy.mode = nas::CopyMode::kAsync;
        o.copy.pacing = nas::CopyPacing::kFree;
    }
    nas::Appliance dst_app(o), src_app(o);
    dst_app.AddExport("/vol/ds1", dir);
    dst_app.Start();
    std::string src_address;
    VixDiskLibNasPluginDataStoreParams src_ds = {};
    VixDiskLibNasPluginCloneFileFlags flags = 0;
    std::string from = "/vmfs/volumes/ds1/src.vmdk";
    if (mode == kAcross) {
        src_app.AddExport("/vol/ds2", files.src_dir.path());
        src_app.Start();
        src_address = src_app.address();
        src_ds = bench::Datastore(src_address, "/vol/ds2", "/vmfs/volumes/ds2");
        flags = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID;
        from = "/vmfs/volumes/ds2/src.vmdk";
    }
    bench::PluginSession s(NAS_PLUGIN_SO, dst_app.address());
    if (!s.ready())
        return false;
    const std::string to = "/vmfs/volumes/ds1/clone.vmdk";
    for (uint64_t round = 0; round < rounds + 1; ++round) {
        double took[2] = {0, 0}, polls = 0;
        for (int side : bench::TurnOrder(static_cast<int>(round), 2)) {
            // Not timed: both earlier results removed, so that neither side
            // pays for the other's writeback or finds the page cache full of
            // it (two 4 GiB results and the source do not fit beside the
            // rest), and the clone makes its own destination.
            unlink(clone.c_str());
            unlink(copy.c_str());
            if (side == 1 && !bench::Empty(copy))
                return false;
            sync();
            if (side == 0)
                dst_app.ClearRecords();
            auto start = bench::Clock::now();
            bool ok = side == 0
                          ? s.plugin().Clone(s.id(), from.c_str(), to.c_str(), flags,
                                             mode == kAcross ? &src_ds : nullptr, nullptr) == VIX_OK
                          : bench::CopyFileRange(src, copy);
            took[side] = bench::Seconds(bench::Clock::now() - start);
            if (!ok) {
                fprintf(stderr, "clone_modes_bench: %s failed\n",
                        side == 0 ? "CLONEFILE" : "copy_file_range");
                return false;
            }
            // Compared in the warm-up round, before the next side removes it.
            if (round == 0 && !bench::SameContent(src, side == 0 ? clone : copy)) {
                fprintf(stderr, "clone_modes_bench: the %s differs from its source\n",
                        side == 0 ? "clone" : "copy");
                return false;
            }
            for (const nas::CompoundRecord &r :
                 side == 0 ? dst_app.Records() : std::vector<nas::CompoundRecord>())
                for (const nas::OpRecord &op : r.ops)
                    polls += op.op == OP_COPY_STATUS;
        }
        if (round == 0)
            continue;  // warm-up
        run->polls.push_back(polls);
        run->clone.push_back(took[0]);
        run->base.push_back(took[1]);
        run->ratio.push_back(took[0] / took[1]);
    }
    unlink(clone.c_str());
    unlink(copy.c_str());
    return true;
}

// "1024,4096" into its numbers; false on anything else or a zero.
bool ParseList(const char *text, std::vector<uint64_t> *out)
{
    out->clear();
    for (const char *p = text; *p != '\0';) {
        char *end = nullptr;
        uint64_t v = std::strtoull(p, &end, 10);
        if (end == p || v == 0 || (*end != ',' && *end != '\0'))
            return false;
        out->push_back(v);
        p = *end == ',' ? end + 1 : end;
    }
    return !out->empty();
}

std::string ListText(const std::vector<uint64_t> &v)
{
    std::string s;
    for (uint64_t x : v)
        s += (s.empty() ? "" : ",") + std::to_string(x);
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    // Lists, one number of rounds per size (or one for all); taken out
    // before the other flags.
    std::vector<uint64_t> sizes = {1024}, rounds = {6};
    std::vector<char *> args;
    bool lists_ok = true;
    for (int i = 0; i < argc; i++) {
        bool size = std::strcmp(argv[i], "--size-mib") == 0;
        if (i + 1 < argc && (size || std::strcmp(argv[i], "--rounds") == 0)) {
            lists_ok = ParseList(argv[++i], size ? &sizes : &rounds) && lists_ok;
            continue;
        }
        args.push_back(argv[i]);
    }
    std::string out;
    if (!bench::ParseFlags(static_cast<int>(args.size()), args.data(),
                           "clone_modes_bench [--size-mib N[,N...]] [--rounds R[,R...]] "
                           "[--out FILE]",
                           {}, &out) ||
        !lists_ok || (rounds.size() != 1 && rounds.size() != sizes.size())) {
        return 2;
    }
    rounds.resize(sizes.size(), rounds[0]);
    std::string text = bench::Format(
        "## Clone shapes against copy_file_range: %s MiB\n\n"
        "Files: %s MiB of data (no holes) on %s, one after the\n"
        "other. Clone: the shipped plugin's CLONEFILE on in-process appliances, to a\n"
        "destination that does not exist; synchronous (COPY answered after the\n"
        "copy), background (the appliance copies as fast as it can while the plugin\n"
        "polls once a second) and across two appliances (the source on the second).\n"
        "Baseline: the copy_file_range loop of the same file into an empty file.\n"
        "Rounds per size: %s, after a warm-up round, the sides alternating which\n"
        "goes first; before each side both earlier results are removed and sync()\n"
        "run (not timed); the warm-up round's results are compared with the source.\n\n"
        "| size (MiB) | clone | clone (s) | copy_file_range (s) | per round: median (IQR) | "
        "COPY_STATUS polls, min-max | goal |\n"
        "|---|---|---|---|---|---|---|\n",
        ListText(sizes).c_str(), ListText(sizes).c_str(), bench::FilesText().c_str(),
        ListText(rounds).c_str());
    for (size_t i = 0; i < sizes.size(); ++i) {
        Source files;
        if (!files.Make(sizes[i] << 20)) {
            perror("clone_modes_bench: source");
            return 1;
        }
        for (Mode m : {kSync, kBackground, kAcross}) {
            ModeRun r;
            if (!RunMode(m, files, rounds[i], &r)) {
                fprintf(stderr, "clone_modes_bench: the %s clone of %llu MiB failed\n",
                        kModeName[m], static_cast<unsigned long long>(sizes[i]));
                return 1;
            }
            bench::Summary ratio = bench::Summarize(r.ratio);
            double clone = bench::Median(r.clone), base = bench::Median(r.base);
            std::string goal;
            if (m == kSync) {
                goal = bench::Format("at most 1.05: %s", ratio.median <= 1.05 ? "met" : "missed");
            } else if (m == kBackground) {
                // The plugin learns of the end at its next poll: up to a second late.
                bool met = clone <= 1.05 * base + 1.0;
                goal = bench::Format("at most 1.05 x baseline + 1 s = %.3f s: %s",
                                     1.05 * base + 1.0, met ? "met" : "missed");
            } else {
                goal = bench::Format("at most 1.2: %s", ratio.median <= 1.2 ? "met" : "missed");
            }
            bench::Summary polls = bench::Summarize(r.polls);
            text += bench::Format(
                "| %llu | %s | %.3f | %.3f | **%.3f** (IQR %.3f-%.3f) | %.0f-%.0f | %s |\n",
                static_cast<unsigned long long>(sizes[i]), kModeName[m], clone, base, ratio.median,
                ratio.q1, ratio.q3, polls.min, polls.max, goal.c_str());
        }
    }
    // The files' place is part of the command (make bench puts 4 GiB in memory).
    const char *tmpdir = getenv("TMPDIR");
    std::string env =
        tmpdir != nullptr && *tmpdir != '\0' ? "TMPDIR=" + std::string(tmpdir) + " " : "";
    text += bench::Format("\nCommand: `%s%s --size-mib %s --rounds %s` (`make bench`).\n",
                          env.c_str(), argv[0], ListText(sizes).c_str(), ListText(rounds).c_str());
    return bench::Report(text, out) ? 0 : 1;
}
