// Same-appliance COPY of a large file against copy_file_range of the same
// file on the same filesystem, in one run: warmed up, alternating, medians.
// Prints the figures and, with --out, writes them as a Markdown section.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"

int main(int argc, char **argv)
{
    uint64_t size_mib = 1024;
    uint64_t rounds = 12;  // even, so that each side goes first equally often
    std::string out;
    if (!bench::ParseFlags(argc, argv, "copy_bench [--size-mib N] [--rounds N] [--out FILE]",
                           {{"--size-mib", &size_mib}, {"--rounds", &rounds}}, &out) ||
        size_mib == 0 || rounds == 0) {
        return 2;
    }
    const uint64_t size = size_mib << 20;
    nas::TempDir dir;  // /tmp: the same filesystem as the build tree here
    const std::string src = dir.path() + "/src.vmdk";
    const std::string dst_copy = dir.path() + "/copy.vmdk";
    const std::string dst_base = dir.path() + "/base.vmdk";
    if (!bench::MakeSource(src, size) || !bench::Empty(dst_copy) || !bench::Empty(dst_base)) {
        std::perror("copy_bench: preparing files");
        return 1;
    }
    nas::Appliance app;
    app.AddExport("/vol/ds1", dir.path());
    app.Start();
    bench::BareCopy copy(app, "/vol/ds1/src.vmdk", "/vol/ds1/copy.vmdk");
    if (!copy.ready()) {
        std::fprintf(stderr, "copy_bench: appliance set-up failed\n");
        return 1;
    }
    std::vector<double> t_copy, t_base, ratios;
    const int warmup = 2;
    for (int round = -warmup; round < static_cast<int>(rounds); ++round) {
        double t[2] = {};
        for (int side : bench::TurnOrder(round + warmup, 2)) {
            bool copy_side = side == 0;
            const std::string &dst = copy_side ? dst_copy : dst_base;
            // Emptying the destination and writing back what the other side left
            // dirty are not timed, so that neither side pays for the other.
            if (!bench::Empty(dst))
                return 1;
            sync();
            auto start = bench::Clock::now();
            bool ok = copy_side ? copy.Run() : bench::CopyFileRange(src, dst);
            double s = t[side] = bench::Seconds(bench::Clock::now() - start);
            if (!ok) {
                std::fprintf(stderr, "copy_bench: %s failed\n",
                             copy_side ? "COPY" : "copy_file_range");
                return 1;
            }
            if (round >= 0)
                (copy_side ? t_copy : t_base).push_back(s);
            if (getenv("COPY_BENCH_VERBOSE"))
                std::fprintf(stderr, "%s %.3f\n", copy_side ? "copy" : "base", s);
        }
        // The two sides of one round ran seconds apart: their ratio is spared
        // most of the drift between rounds.
        if (round >= 0)
            ratios.push_back(t[0] / t[1]);
    }
    struct stat a, b;
    if (stat(dst_copy.c_str(), &a) != 0 || stat(dst_base.c_str(), &b) != 0 ||
        static_cast<uint64_t>(a.st_size) != size || a.st_size != b.st_size) {
        std::fprintf(stderr, "copy_bench: copies have the wrong size\n");
        return 1;
    }
    app.Stop();
    bench::Summary sc = bench::Summarize(t_copy), sb = bench::Summarize(t_base),
                   sr = bench::Summarize(ratios);
    double ratio = sc.median / sb.median;
    double mib = static_cast<double>(size_mib);
    std::string text = bench::Format(
        "## Same-appliance COPY vs copy_file_range\n\n"
        "File: %.0f MiB of data (no holes), page-cached, on %s.\n"
        "%llu rounds after two warm-up rounds, the two sides alternating which goes\n"
        "first; before each side its destination is made anew and sync() run (not\n"
        "timed). Medians, and the extremes over the rounds.\n\n"
        "| side | median (s) | min-max (s) | MiB/s at the median |\n|---|---|---|---|\n"
        "| COPY through the appliance (one COMPOUND over loopback TCP) | %.3f | %.3f-%.3f | %.0f "
        "|\n"
        "| copy_file_range loop (baseline) | %.3f | %.3f-%.3f | %.0f |\n\n"
        "Ratio COPY / baseline: **%.3f** of the medians (goal: at most 1.02, %s); per\n"
        "round %s, min-max %.3f-%.3f.\n"
        "\nCommand: `%s --size-mib %llu --rounds %llu` (`make bench`).\n",
        mib, bench::FilesText().c_str(), static_cast<unsigned long long>(rounds), sc.median, sc.min,
        sc.max, mib / sc.median, sb.median, sb.min, sb.max, mib / sb.median, ratio,
        ratio <= 1.02 ? "met" : "missed", bench::MedianIqr(ratios, 1, 3).c_str(), sr.min, sr.max,
        argv[0], static_cast<unsigned long long>(size_mib),
        static_cast<unsigned long long>(rounds));
    return bench::Report(text, out) ? 0 : 1;
}
