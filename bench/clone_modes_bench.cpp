// A clone through the shipped plugin in each of its three shapes against
// copy_file_range of the same file on the same filesystem: synchronous on
// one appliance, in the appliance's background (the plugin polling once a
// second), and across two appliances (the destination's appliance pulling
// from the source's). Prints the figures and, with --out, writes them as a
// Markdown section.
#include <unistd.h>

#include <cstdio>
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

// `rounds` timed rounds after one warm-up, clone and baseline alternating
// which goes first; false if a clone failed or a result differs.
bool RunMode(Mode mode, uint64_t size, uint64_t rounds, ModeRun *run)
{
    nas::TempDir dst_dir, src_dir;
    const std::string src = (mode == kAcross ? src_dir.path() : dst_dir.path()) + "/src.vmdk";
    const std::string clone = dst_dir.path() + "/clone.vmdk", copy = dst_dir.path() + "/copy.vmdk";
    if (!bench::MakeSource(src, size))
        return false;
    nas::ApplianceOptions o;
    if (mode == kBackground) {
        o.copy.mode = nas::CopyMode::kAsync;
        o.copy.pacing = nas::CopyPacing::kFree;
    }
    nas::Appliance dst_app(o), src_app(o);
    dst_app.AddExport("/vol/ds1", dst_dir.path());
    dst_app.Start();
    std::string src_address;
    VixDiskLibNasPluginDataStoreParams src_ds = {};
    VixDiskLibNasPluginCloneFileFlags flags = 0;
    std::string from = "/vmfs/volumes/ds1/src.vmdk";
    if (mode == kAcross) {
        src_app.AddExport("/vol/ds2", src_dir.path());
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
            if (side == 0)
                unlink(clone.c_str());  // the clone makes its own destination
            if (side == 1 && !bench::Empty(copy))
                return false;
            sync();  // neither side pays for the other's writeback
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
    bool same = bench::SameContent(src, clone) && bench::SameContent(src, copy);
    if (!same)
        fprintf(stderr, "clone_modes_bench: a result differs from its source\n");
    return same;
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t size_mib = 1024, rounds = 6;
    std::string out;
    if (!bench::ParseFlags(argc, argv, "clone_modes_bench [--size-mib N] [--rounds N] [--out FILE]",
                           {{"--size-mib", &size_mib}, {"--rounds", &rounds}}, &out) ||
        size_mib == 0 || rounds == 0) {
        return 2;
    }
    std::string text = bench::Format(
        "## Clone shapes: %llu MiB against copy_file_range\n\n"
        "File: %llu MiB of data (no holes) on the filesystem of /tmp. Clone: the\n"
        "shipped plugin's CLONEFILE on in-process appliances, to a destination that\n"
        "does not exist; synchronous (COPY answered after the copy), background\n"
        "(the appliance copies as fast as it can while the plugin polls once a\n"
        "second) and across two appliances (the source on the second). Baseline:\n"
        "the copy_file_range loop of the same file into an empty file. %llu rounds\n"
        "after a warm-up round, the sides alternating which goes first, sync()\n"
        "before each side (not timed); each result is compared with its source.\n\n"
        "| clone | clone (s) | copy_file_range (s) | per round: median (IQR) | COPY_STATUS polls, "
        "min-max | goal |\n"
        "|---|---|---|---|---|---|\n",
        static_cast<unsigned long long>(size_mib), static_cast<unsigned long long>(size_mib),
        static_cast<unsigned long long>(rounds));
    for (Mode m : {kSync, kBackground, kAcross}) {
        ModeRun r;
        if (!RunMode(m, size_mib << 20, rounds, &r)) {
            fprintf(stderr, "clone_modes_bench: the %s clone failed\n", kModeName[m]);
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
            goal = bench::Format("at most 1.05 x baseline + 1 s = %.3f s: %s", 1.05 * base + 1.0,
                                 met ? "met" : "missed");
        } else {
            goal = bench::Format("at most 1.2: %s", ratio.median <= 1.2 ? "met" : "missed");
        }
        bench::Summary polls = bench::Summarize(r.polls);
        text += bench::Format("| %s | %.3f | %.3f | **%.3f** (IQR %.3f-%.3f) | %.0f-%.0f | %s |\n",
                              kModeName[m], clone, base, ratio.median, ratio.q1, ratio.q3,
                              polls.min, polls.max, goal.c_str());
    }
    text += bench::Format("\nCommand: `%s --size-mib %llu --rounds %llu` (`make bench`).\n",
                          argv[0], static_cast<unsigned long long>(size_mib),
                          static_cast<unsigned long long>(rounds));
    return bench::Report(text, out) ? 0 : 1;
}
