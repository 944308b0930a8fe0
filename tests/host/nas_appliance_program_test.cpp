// nas-appliance run by hand: --trace while it runs, a taken port named with
// its address, malformed values refused, and the warning when nothing is
// exported; nas-host's subcommands against it, a cancelled clone as its
// trace shows it. The fixed addresses of --listen: nas_appliance_listen_test.cpp.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "host_fixture.h"
#include "loopback.h"
#include "trace.h"

namespace host_test {
namespace {

// "TIME CLIENT:PORT xid=XID ": the fields every trace line starts with.
const char kTraceHead[] = "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z "
                          "(127\\.[0-9.]+):([0-9]+) xid=(0x[0-9a-f]{8}) ";

TEST(NasAppliance, TracePrintsEachCompoundAsItIsAnswered)
{
    nas::TempDir dir;
    // The port is 2049 for every appliance started here, so it is the address that keeps servers
    // running at the same time apart.
    std::string address = nas::LoopbackAllocator::Next();
    Child app;
    // Taken before the start, and `after` once nas-host has ended, so that the two enclose the
    // calls whose trace times are compared with them.
    const std::string before = nas::TraceTime(std::chrono::system_clock::now());
    ASSERT_EQ(StartAppliance(
                  &app, {"--trace", "--listen", address, "--export", "/vol/ds1=" + dir.path()}),
              address);
    RunResult r =
        RunToEnd({NAS_HOST_BIN, "--plugin", NAS_PLUGIN_SO, "--server", address, "--export",
                  "/vol/ds1", "--mount", kMount, "statx", std::string(kMount) + "/none"});
    // 5 is nas-host's status for a name that does not exist; the failure is intended, as it makes
    // the XSTAT compound stop half way.
    EXPECT_EQ(r.status, 5) << r.err;
    const std::string after = nas::TraceTime(std::chrono::system_clock::now());
    // Read while the appliance still runs: the trace is not kept for the end.
    // Standard output is the trace alone: first the session's NULL call, then
    // its compounds, all from the one connection.
    std::string null_call, mount, xstat;
    // ReadLine takes the lines in the order printed, so the three reads also check that order:
    // NULL, MOUNT, XSTAT.
    ASSERT_TRUE(app.ReadLine(&null_call)) << app.Stderr();
    ASSERT_TRUE(app.ReadLine(&mount)) << app.Stderr();
    ASSERT_TRUE(app.ReadLine(&xstat)) << app.Stderr();
    const std::string server = " (server " + address;
    std::smatch m;
    // Groups 1 to 3 come from kTraceHead (client address, port, xid); the group added here, the
    // server's address, is therefore number 4.
    ASSERT_TRUE(std::regex_search(
        null_call, m, std::regex(kTraceHead + std::string("NULL \\(server ([0-9.]+)\\)$"))))
        << null_call;
    EXPECT_EQ(m[4], address);
    // Copied into strings because the next regex_search overwrites m.
    const std::string client = m[1].str() + ":" + m[2].str(), null_xid = m[3];
    // ISO 8601 in UTC compares as text: the line's time lies within the run.
    EXPECT_LE(before, null_call.substr(0, before.size()));
    // The line is cut to the length of the time stamp: uncut, a line with the very same time would
    // compare as greater than `after` and fail.
    EXPECT_GE(after, mount.substr(0, after.size()));
    ASSERT_TRUE(std::regex_search(
        mount, m,
        std::regex(kTraceHead + std::string("\"MOUNT\" NFS4_OK: PUTROOTFH NFS4_OK, LOOKUP\\(vol\\) "
                                            "NFS4_OK, LOOKUP\\(ds1\\) NFS4_OK, GETFH NFS4_OK "
                                            "\\(server ([0-9.]+), [0-9]+\\.[0-9]{3} ms\\)$"))))
        << mount;
    EXPECT_EQ(m[1].str() + ":" + m[2].str(), client);
    EXPECT_NE(m[3], null_xid) << "each call its own xid";
    EXPECT_EQ(m[4], address);
    EXPECT_TRUE(std::regex_search(xstat, std::regex(kTraceHead)));
    EXPECT_NE(xstat.find(" " + client + " "), std::string::npos) << xstat;
    EXPECT_NE(xstat.find("\"XSTAT\" NFS4ERR_NOENT: "), std::string::npos) << xstat;
    // A compound stops at its first failing operation, so the GETATTR behind the failed LOOKUP has
    // to be shown as not performed.
    EXPECT_NE(xstat.find("LOOKUP(none) NFS4ERR_NOENT, GETATTR not performed" + server),
              std::string::npos)
        << xstat;
    // The signal comes before ReadAll, which reads until the output ends, and that takes the
    // appliance's exit.
    app.Signal(SIGTERM);
    std::istringstream rest(app.ReadAll());  // nas-host's look for the cause
    for (std::string line; std::getline(rest, line);)
        EXPECT_TRUE(std::regex_search(line, std::regex(kTraceHead))) << line;
    EXPECT_EQ(app.Wait(), 0);
    // Compared whole, so that any further message on standard error fails the test; 15 is SIGTERM.
    EXPECT_EQ(app.Stderr(), "nas-appliance: listening on " + address +
                                " port 2049\nnas-appliance: stopped (signal 15)\n");
}

// The exit statuses --help lists: 0 after a signal, 1 at run time, 2 for a
// usage error.
TEST(NasAppliance, ExitStatusesAreThoseItsHelpLists)
{
    RunResult help = RunToEnd({NAS_APPLIANCE_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *line : {"  0  stopped by SIGINT, SIGTERM or SIGHUP", "  1  a failure at run",
                             "  2  a usage error"})
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
    nas::TempDir dir;
    // StartAppliance returns after the listening line, so the signal reaches a server that is
    // already up. Each one is waited for before the next starts, as all three use the default
    // address.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        Child app;
        ASSERT_NE(StartAppliance(&app, {"--export", "/vol/ds1=" + dir.path()}), "");
        app.Signal(sig);
        EXPECT_EQ(app.Wait(), 0) << sig;
        EXPECT_NE(app.Stderr().find("stopped (signal " + std::to_string(sig) + ")"),
                  std::string::npos);
    }
    // The first two rows are well formed and fail when the appliance acts on them (a missing
    // directory, a foreign address), hence 1. The last two are refused as values, an unknown mode
    // and an export path without its leading slash, hence 2.
    const struct Row {
        std::vector<std::string> args;
        int status;
    } rows[] = {
        {{"--export", "/vol/ds1=" + dir.path() + "/none"}, 1},
        {{"--listen", "192.0.2.1"}, 1},  // not an address of this machine
        {{"--copy-mode", "fast"}, 2},
        {{"--export", "vol=" + dir.path()}, 2},
    };
    for (const Row &row : rows) {
        std::vector<std::string> argv = {NAS_APPLIANCE_BIN};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        RunResult r = RunToEnd(argv);
        // The message prints args[1], so a new row needs at least two arguments.
        EXPECT_EQ(r.status, row.status) << row.args[1] << ": " << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Standard output that cannot take the trace is said once, and ends it
    // with 1.
    const std::string address = nas::LoopbackAllocator::Next();
    Child full;
    Child::Options o;
    o.output = Child::Options::kFile;
    // On Linux every write to /dev/full fails with "No space left on device", which makes the
    // trace fail without filling a disk.
    o.out_path = "/dev/full";
    ASSERT_TRUE(full.Start(
        {NAS_APPLIANCE_BIN, "--trace", "--listen", address, "--export", "/vol/ds1=" + dir.path()},
        o));
    // Started directly, because StartAppliance takes no output options; so the wait for the
    // listening line is repeated here, and it too gives up when the program exits.
    ASSERT_TRUE(test_support::WaitUntil(std::chrono::seconds(60), [&] {
        return full.Stderr().find("listening on") != std::string::npos || !full.running();
    })) << full.Stderr();
    // Two runs cause several failed trace lines, so that the count of one below shows the message
    // is not repeated. Status 5, the usual answer for a missing name, shows that clients are still
    // served.
    for (int i = 0; i < 2; ++i) {
        RunResult r =
            RunToEnd({NAS_HOST_BIN, "--plugin", NAS_PLUGIN_SO, "--server", address, "--export",
                      "/vol/ds1", "--mount", kMount, "statx", std::string(kMount) + "/none"});
        EXPECT_EQ(r.status, 5) << r.err;
    }
    full.Signal(SIGTERM);
    // The same signal gives 0 when the trace could be written.
    EXPECT_EQ(full.Wait(), 1);
    EXPECT_EQ(Count(full.Stderr(), "nas-appliance: cannot write to standard output: No space left "
                                   "on device\n"),
              1u)
        << full.Stderr();
}

TEST(NasAppliance, ATakenPortIsNamedWithTheAddressAndPort)
{
    // Runs inside the test process and holds the port until the end of the test, so the program
    // started next must find it taken.
    nas::Appliance holder;
    holder.Start();
    RunResult r =
        RunToEnd({NAS_APPLIANCE_BIN, "--listen", holder.address(), "--export=/vol/ds1=/tmp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "nas-appliance: cannot listen on " + holder.address() +
                  " port 2049: Address already in use (another server has this port there)\n");
}

// Without --copy-pacing a background copy runs as fast as the disk: the
// clone ends at the plugin's first poll or so, not after one per MiB.
TEST(NasAppliance, ABackgroundCopyIsUnpacedByDefault)
{
    nas::TempDir dir;
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the appliance starts.
    std::ofstream(dir.path() + "/big.vmdk") << std::string(32 << 20, 'b');
    std::string address = nas::LoopbackAllocator::Next();
    Child app;
    ASSERT_EQ(StartAppliance(&app, {"--trace", "--listen", address, "--export",
                                    "/vol/ds1=" + dir.path(), "--copy-mode", "async"}),
              address);
    const std::string m = std::string(kMount) + "/";
    RunResult r =
        RunToEnd({NAS_HOST_BIN, "--plugin", NAS_PLUGIN_SO, "--server", address, "--export",
                  "/vol/ds1", "--mount", kMount, "clone", m + "big.vmdk", m + "copy.vmdk"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Stopped first, because ReadAll needs the end of the output; the trace then holds the whole
    // clone.
    app.Signal(SIGTERM);
    std::string trace = app.ReadAll();
    EXPECT_EQ(app.Wait(), 0);
    EXPECT_EQ(ReadFile(dir.path() + "/copy.vmdk"), ReadFile(dir.path() + "/big.vmdk"));
    // The space after COPY keeps COPY_STATUS from matching, and a compound's quoted tag has a
    // quote there, so this counts COPY operations alone.
    EXPECT_EQ(Count(trace, "COPY NFS4_OK"), 1u) << trace;
    // Quoted, this counts compounds by their tag. For this 32 MiB file one poll per MiB would make
    // about 32, far above the bound.
    EXPECT_LE(Count(trace, "\"COPY_STATUS\""), 2u) << trace;
}

TEST(NasAppliance, UsageErrorsNameTheAcceptedFormsInOneLine)
{
    // Some rows are nearly right on purpose: 1x would pass as 1 if parsing stopped at the first
    // character that is no digit, and 300 is more than the 255 an IPv4 part can hold.
    struct Row {
        std::vector<std::string> args;
        const char *line;
    } rows[] = {
        {{"--copy-mode", "fast"},
         "nas-appliance: bad --copy-mode fast: expected sync, async or async-above=SIZE (SIZE "
         "such as 64M)"},
        {{"--export", "vol=/tmp"},
         "nas-appliance: bad --export vol=/tmp: expected PATH=DIR, PATH an absolute path without "
         "empty, . or .. components (e.g. /vol/ds1) and DIR a directory"},
        {{"--fault-drop", "OPEN:count=1x"},
         "nas-appliance: bad --fault-drop OPEN:count=1x: expected "
         "OP[:after|:before][:count=N][:tag=T] (OPEN, 18)"},
        {{"--listen", "127.0.0.300"},
         "nas-appliance: bad --listen 127.0.0.300: expected an IPv4 or IPv6 address of this "
         "machine (IPv6 in brackets or not) or localhost"},
        {{"--copy-pacing"},
         "nas-appliance: --copy-pacing needs P: expected free, rate=SIZE or "
         "per-poll=SIZE[:every=K] (SIZE above 0, such as 256M; K at least 1)"},
        {{"--bogus"}, "nas-appliance: unknown flag --bogus"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> argv = {NAS_APPLIANCE_BIN};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        RunResult r = RunToEnd(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Comparing all of standard error shows that just the one line and the pointer to --help
        // are printed, not the help text itself.
        EXPECT_EQ(r.err, std::string(row.line) + "\nTry 'nas-appliance --help'.\n");
    }
}

TEST(NasAppliance, WarnsWhenItExportsNothing)
{
    Child app;
    // Without --listen the address is not known beforehand, so it is taken from the listening line
    // and then looked for in the warning.
    std::string address = StartAppliance(&app, {});
    ASSERT_NE(address, "") << app.Stderr();
    app.Signal(SIGTERM);
    EXPECT_EQ(app.Wait(), 0);
    // Looked for after Wait, when the program has written all it will. Exporting nothing is a
    // warning and no error: the appliance ran, and ended with 0.
    EXPECT_NE(app.Stderr().find("warning: " + address + " exports nothing"), std::string::npos)
        << app.Stderr();
}

TEST(NasAppliance, NasHostsSubcommandsAndACancelledCloneAsTheTraceShowsThem)
{
    nas::TempDir dir;
    std::ofstream(dir.path() + "/small.vmdk") << std::string(100000, 's');
    std::ofstream(dir.path() + "/big.vmdk") << std::string(16 << 20, 'b');
    std::string address = nas::LoopbackAllocator::Next();
    Child app;
    // At a rate of 2M the 16 MiB file takes about 8 seconds, long enough to be cancelled midway,
    // while the 100000 bytes of the small one pass in a fraction of a second.
    ASSERT_EQ(
        StartAppliance(&app, {"--trace", "--listen", address, "--export", "/vol/ds1=" + dir.path(),
                              "--copy-mode", "async", "--copy-pacing", "rate=2M"}),
        address);
    auto host = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {NAS_HOST_BIN, "--plugin", NAS_PLUGIN_SO,
                                         "--server",   address,    "--export",
                                         "/vol/ds1",   "--mount",  kMount};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    const std::string m = std::string(kMount) + "/";
    // The order counts: the plain clone creates copy.vmdk, and the guarded one after it must find
    // that file there and end with 6.
    struct Row {
        std::vector<std::string> args;
        int status;
    } rows[] = {
        {{"support"}, 0},
        {{"statx", m + "small.vmdk"}, 0},
        {{"reserve", m + "small.vmdk"}, 0},
        {{"clone", "--update-bytes", "0", m + "small.vmdk", m + "copy.vmdk"}, 0},
        {{"clone", "--guarded", m + "small.vmdk", m + "copy.vmdk"}, 6},
    };
    for (const Row &row : rows) {
        RunResult r = RunToEnd(host(row.args));
        EXPECT_EQ(r.status, row.status) << row.args[0] << ": " << r.err;
    }
    // Checked after the guarded clone, so it also shows that the refused run left the existing
    // copy intact.
    EXPECT_EQ(ReadFile(dir.path() + "/copy.vmdk"), ReadFile(dir.path() + "/small.vmdk"));

    Child clone;
    ASSERT_TRUE(clone.Start(
        host({"--json", "clone", "--update-bytes", "64K", m + "big.vmdk", m + "big-copy.vmdk"})));
    // Waits until the copy is known to be under way; a signal sent earlier could find no copy to
    // abort, and the trace would lack the COPY_ABORT looked for below.
    ASSERT_TRUE(UntilFirstProgress(&clone)) << clone.Stderr();
    clone.Signal(SIGINT);
    clone.ReadAll();
    // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by Ctrl-C.
    EXPECT_EQ(clone.Wait(), 130) << clone.Stderr();
    EXPECT_EQ(clone.Stderr().find("plugin warning"), std::string::npos) << clone.Stderr();

    // The appliance stops only after the clone has exited, so the calls that clean up after the
    // cancelled copy are in the trace.
    app.Signal(SIGTERM);
    std::string trace = app.ReadAll();
    EXPECT_EQ(app.Wait(), 0);
    // The cancelled clone is the last one: its abort, then its grant withdrawn.
    size_t abort = trace.find("\"COPY_ABORT\" NFS4_OK: PUTFH NFS4_OK, COPY_ABORT NFS4_OK");
    ASSERT_NE(abort, std::string::npos) << trace;
    // Searched from the abort on, so a revoke that an earlier clone may have sent does not count,
    // and the order of abort and revoke is checked as well.
    size_t revoke = trace.find("\"COPY_REVOKE\" NFS4_OK", abort);
    EXPECT_NE(revoke, std::string::npos) << trace;
    // The address is in the RPC universal form, where two more numbers give the port's high and
    // low byte: .0.0 is port 0.
    EXPECT_NE(trace.find("COPY_REVOKE(tcp " + address + ".0.0) NFS4_OK", revoke), std::string::npos)
        << trace;
    // The one reservation is the reserve row's; a clone that reserved space too would raise the
    // count.
    EXPECT_EQ(Count(trace, "\"SPACE_RESERVE\" NFS4_OK"), 1u) << trace;
    // The cancelled clone counts as well: an asynchronous COPY is answered NFS4_OK when it starts,
    // before the data is copied.
    EXPECT_EQ(Count(trace, "COPY NFS4_OK"), 2u) << "two clones copied, the guarded one did not";
}

}  // namespace
}  // namespace host_test
