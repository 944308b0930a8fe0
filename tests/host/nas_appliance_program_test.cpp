// nas-appliance run by hand: --trace while it runs, a taken port named with
// its address, malformed values refused, and the warning when nothing is
// exported; nas-host's subcommands against it, a cancelled clone as its
// trace shows it. The fixed addresses of --listen: nas_appliance_listen_test.cpp.
#include <signal.h>

#include <fstream>

#include "host_fixture.h"
#include "loopback.h"

namespace host_test {
namespace {

TEST(NasAppliance, TracePrintsEachCompoundAsItIsAnswered)
{
    nas::TempDir dir;
    std::string address = nas::LoopbackAllocator::Next();
    Child app;
    ASSERT_EQ(StartAppliance(
                  &app, {"--trace", "--listen", address, "--export", "/vol/ds1=" + dir.path()}),
              address);
    RunResult r =
        RunToEnd({NAS_HOST_BIN, "--plugin", NAS_PLUGIN_SO, "--server", address, "--export",
                  "/vol/ds1", "--mount", kMount, "statx", std::string(kMount) + "/none"});
    EXPECT_EQ(r.status, 5) << r.err;
    // Read while the appliance still runs: the trace is not kept for the end.
    // First the session's NULL call, then its compounds, each with the
    // address the client connected from.
    std::string null_call, mount, xstat;
    ASSERT_TRUE(app.ReadLine(&null_call)) << app.Stderr();
    ASSERT_TRUE(app.ReadLine(&mount)) << app.Stderr();
    ASSERT_TRUE(app.ReadLine(&xstat)) << app.Stderr();
    const std::string client = null_call.substr(null_call.rfind(" (client ") + 1);
    EXPECT_EQ(null_call, address + " NULL " + client);
    EXPECT_NE(client.find("(client 127."), std::string::npos) << null_call;
    EXPECT_EQ(mount.substr(mount.size() - client.size()), client) << mount;
    EXPECT_EQ(mount.compare(0, address.size() + 1, address + " "), 0) << mount;
    EXPECT_NE(mount.find(" ms \"MOUNT\" NFS4_OK: PUTROOTFH NFS4_OK, LOOKUP(vol) NFS4_OK, "
                         "LOOKUP(ds1) NFS4_OK, GETFH NFS4_OK"),
              std::string::npos)
        << mount;
    EXPECT_NE(xstat.find("\"XSTAT\" NFS4ERR_NOENT: "), std::string::npos) << xstat;
    EXPECT_NE(xstat.find("LOOKUP(none) NFS4ERR_NOENT, GETATTR not performed"), std::string::npos)
        << xstat;
    app.Signal(SIGTERM);
    EXPECT_EQ(app.Wait(), 0);
}

TEST(NasAppliance, ATakenPortIsNamedWithTheAddressAndPort)
{
    nas::Appliance holder;
    holder.Start();
    RunResult r =
        RunToEnd({NAS_APPLIANCE_BIN, "--listen", holder.address(), "--export=/vol/ds1=/tmp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "nas-appliance: cannot listen on " + holder.address() +
                  " port 2049: Address already in use (another server has this port there)\n");
}

TEST(NasAppliance, MalformedValuesAreRefusedWithOneLine)
{
    struct Row {
        std::vector<std::string> args;
        const char *line;
    } rows[] = {
        {{"--fault-status", "OPEN=NFS4ERR_DELAY:count=abc"},
         "nas-appliance: bad --fault-status OPEN=NFS4ERR_DELAY:count=abc"},
        {{"--fault-drop", "OPEN:count=1x"}, "nas-appliance: bad --fault-drop OPEN:count=1x"},
        {{"--listen", "127.0.0.300"},
         "nas-appliance: bad --listen 127.0.0.300: not an IPv4 or IPv6 address, nor localhost"},
        {{"--bogus"}, "nas-appliance: unknown flag --bogus"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> argv = {NAS_APPLIANCE_BIN};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        RunResult r = RunToEnd(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string(row.line) + "\nTry 'nas-appliance --help'.\n");
    }
}

TEST(NasAppliance, WarnsWhenItExportsNothing)
{
    Child app;
    std::string address = StartAppliance(&app, {});
    ASSERT_NE(address, "") << app.Stderr();
    app.Signal(SIGTERM);
    EXPECT_EQ(app.Wait(), 0);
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
    EXPECT_EQ(ReadFile(dir.path() + "/copy.vmdk"), ReadFile(dir.path() + "/small.vmdk"));

    Child clone;
    ASSERT_TRUE(clone.Start(
        host({"--json", "clone", "--update-bytes", "64K", m + "big.vmdk", m + "big-copy.vmdk"})));
    std::string line;
    do {
        ASSERT_TRUE(clone.ReadLine(&line)) << clone.Stderr();
    } while (line.find("\"progress\"") == std::string::npos);
    clone.Signal(SIGINT);
    clone.ReadAll();
    EXPECT_EQ(clone.Wait(), 130) << clone.Stderr();
    EXPECT_EQ(clone.Stderr().find("plugin warning"), std::string::npos) << clone.Stderr();

    app.Signal(SIGTERM);
    std::string trace = app.ReadAll();
    EXPECT_EQ(app.Wait(), 0);
    // The cancelled clone is the last one: its abort, then its grant withdrawn.
    size_t abort = trace.find("\"COPY_ABORT\" NFS4_OK: PUTFH NFS4_OK, COPY_ABORT NFS4_OK");
    ASSERT_NE(abort, std::string::npos) << trace;
    size_t revoke = trace.find("\"COPY_REVOKE\" NFS4_OK", abort);
    EXPECT_NE(revoke, std::string::npos) << trace;
    EXPECT_NE(trace.find("COPY_REVOKE(tcp " + address + ".0.0) NFS4_OK", revoke), std::string::npos)
        << trace;
    EXPECT_EQ(Count(trace, "\"SPACE_RESERVE\" NFS4_OK"), 1u) << trace;
    EXPECT_EQ(Count(trace, "COPY NFS4_OK"), 2u) << "two clones copied, the guarded one did not";
}

}  // namespace
}  // namespace host_test
