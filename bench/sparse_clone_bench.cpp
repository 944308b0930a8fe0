// A sparse file cloned through the shipped plugin (synchronous CLONEFILE on
// an in-process appliance) against a hole-aware copy of it (SEEK_DATA and
// SEEK_HOLE with copy_file_range per extent): the time of each, and whether
// the clone stays sparse. Prints the figures and, with --out, writes them as
// a Markdown section.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "appliance.h"
#include "bench_util.h"
#include "plugin_wire.h"

// Times two ways of duplicating one sparse file and checks that the clone does not fill in the
// holes. The source, the clone and the copy lie in one temporary directory, which the in-process
// appliance exports, so the plugin reaches by datastore path the files that the copy opens
// directly. In each round both sides run in turn, with preparation before the clock starts and
// checks after it stops. The two times of a round form one ratio, and the summaries of the ratios
// and block counts are held against the goals.
int main(int argc, char **argv)
{
    uint64_t size_mib = 4096, data_mib = 64, extents = 64, rounds = 10;
    std::string out;
    // Zero extents would divide by zero below, zero rounds would leave no ratio to summarize, and
    // the data cannot exceed the file that holds it.
    if (!bench::ParseFlags(argc, argv,
                           "sparse_clone_bench [--size-mib N] [--data-mib N] [--extents N] "
                           "[--rounds N] [--out FILE]",
                           {{"--size-mib", &size_mib},
                            {"--data-mib", &data_mib},
                            {"--extents", &extents},
                            {"--rounds", &rounds}},
                           &out) ||
        rounds == 0 || extents == 0 || data_mib == 0 || data_mib > size_mib) {
        return 2;
    }
    nas::TempDir dir;
    const std::string src = dir.path() + "/src.vmdk", clone = dir.path() + "/clone.vmdk",
                      copy = dir.path() + "/copy.vmdk";
    // Shifting by 20 turns MiB into bytes; the defaults give 64 MiB / 64 = 1 MiB of data per
    // extent.
    if (!bench::MakeSparse(src, size_mib << 20, extents, (data_mib << 20) / extents)) {
        perror("sparse_clone_bench: source");
        return 1;
    }
    nas::ApplianceOptions options;
    // In synchronous mode the copying is done within the CLONEFILE call, so timing Clone covers
    // the whole work.
    options.copy.mode = nas::CopyMode::kSync;
    nas::Appliance app(options);
    app.AddExport("/vol/ds1", dir.path());
    app.Start();
    bench::PluginSession s(NAS_PLUGIN_SO, app.address());
    if (!s.ready())
        return 1;
    // The plugin's names for src and clone: the same files, reached through the export.
    const std::string from = "/vmfs/volumes/ds1/src.vmdk", to = "/vmfs/volumes/ds1/clone.vmdk";

    // Index 0 is the clone and 1 the copy, matching the side numbers below. blocks also takes the
    // warm-up round, while t and ratio leave it out.
    std::vector<double> t[2], ratio, blocks;
    for (uint64_t round = 0; round < rounds + 1; ++round) {
        double took[2] = {0, 0};
        for (int side : bench::TurnOrder(static_cast<int>(round), 2)) {
            // Not timed: a destination made anew (the clone creates its own) and
            // every dirty page written back.
            if (side == 0)
                unlink(clone.c_str());
            if (side == 1 && !bench::Empty(copy))
                return 1;
            // Without this, pages left dirty by the side before could be written back during this
            // side's time.
            sync();
            auto start = bench::Clock::now();
            bool ok = side == 0 ? s.plugin().Clone(s.id(), from.c_str(), to.c_str(), 0, nullptr,
                                                   nullptr) == VIX_OK
                                : bench::HoleAwareCopy(src, copy);
            // The clock stops before the comparison, so reading the files back is not charged to
            // either side.
            took[side] = bench::Seconds(bench::Clock::now() - start);
            // Compared once, in the warm-up round: reading the holes takes long.
            if (!ok || (round == 0 && !bench::SameContent(src, side == 0 ? clone : copy))) {
                fprintf(stderr, "sparse_clone_bench: %s failed\n",
                        side == 0 ? "the clone" : "the copy");
                return 1;
            }
            // File size cannot show whether holes survived, but allocated blocks can: with the
            // defaults a sparse clone gives about 1.0, and one with its holes filled in about 4096
            // / 64 = 64.
            if (side == 0) {
                blocks.push_back(static_cast<double>(bench::BlocksUsed(clone)) /
                                 static_cast<double>(bench::BlocksUsed(src)));
            }
        }
        if (round == 0)
            continue;  // warm-up
        for (int side = 0; side < 2; ++side)
            t[side].push_back(took[side]);
        // Dividing within a round pairs runs made close together, so a slow spell of the machine
        // tends to hit both; 11 ms against 10 ms gives 1.1.
        ratio.push_back(took[0] / took[1]);
    }
    bench::Summary r = bench::Summarize(ratio);
    // The largest value is judged, not the median, so that a single round with a filled-in clone
    // shows.
    double most_blocks = bench::Summarize(blocks).max;
    std::string text = bench::Format(
        "## Sparse clone vs a hole-aware copy\n\n"
        "Source: %llu MiB, of which %llu MiB data in %llu evenly spaced extents, the\n"
        "rest holes, on %s. Clone: the shipped plugin's\n"
        "synchronous CLONEFILE on an in-process appliance, to a destination that\n"
        "does not exist. Baseline: SEEK_DATA/SEEK_HOLE with copy_file_range per\n"
        "extent into an empty file. %llu rounds after a warm-up round, the sides\n"
        "alternating which goes first; before each side its destination is made\n"
        "ready and sync() run (not timed). The warm-up round's results are compared\n"
        "with the source byte for byte.\n\n"
        "| figure | value | goal |\n|---|---|---|\n"
        "| clone (ms), median (IQR) | %s | |\n"
        "| hole-aware copy (ms), median (IQR) | %s | |\n"
        "| clone / copy per round | **%.3f** (IQR %.3f-%.3f) | at most 1.2: %s |\n"
        "| clone's blocks / source's, largest over the rounds | **%.3f** | at most 1.1: %s |\n"
        "\nCommand: `%s --size-mib %llu --data-mib %llu --extents %llu --rounds %llu` (`make "
        "bench`).\n",
        static_cast<unsigned long long>(size_mib), static_cast<unsigned long long>(data_mib),
        static_cast<unsigned long long>(extents), bench::FilesText().c_str(),
        static_cast<unsigned long long>(rounds), bench::MedianIqr(t[0], 1e3, 1).c_str(),
        bench::MedianIqr(t[1], 1e3, 1).c_str(), r.median, r.q1, r.q3,
        r.median <= 1.2 ? "met" : "missed", most_blocks, most_blocks <= 1.1 ? "met" : "missed",
        argv[0], static_cast<unsigned long long>(size_mib),
        static_cast<unsigned long long>(data_mib), static_cast<unsigned long long>(extents),
        static_cast<unsigned long long>(rounds));
    // The exit status tells whether the report was delivered; a missed goal appears in the text
    // alone.
    return bench::Report(text, out) ? 0 : 1;
}
