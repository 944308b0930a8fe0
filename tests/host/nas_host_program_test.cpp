// nas-host run as a user runs it, against an appliance: support, statx and
// reserve in text and --json, the exit status of each failure class, and
// the answer to a bad command line. Clones: nas_host_clone_test.cpp.
#include <sys/stat.h>

#include "host_fixture.h"
#include "loopback.h"

namespace host_test {
namespace {

// Runs the nas-host program with complete command lines and compares what it prints and the status
// it exits with. Most tests build their arguments with the fixture's Host, which points the
// program at the test appliance, and read the JSON lines back as events to compare fields. Where a
// figure depends on the file system, the expected value comes from a stat of the same file on the
// local side. The command-line tests at the end go without the appliance.
class NasHost : public NasHostTest {};

TEST_F(NasHost, SupportNamesEachPrimitiveAndItsStatus)
{
    // The default plugin is the one built beside nas-host.
    std::vector<std::string> argv = Host({"support"});
    // Removes elements 1 and 2, the --plugin option and its path, which Host puts right after the
    // program.
    argv.erase(argv.begin() + 1, argv.begin() + 3);
    RunResult r = RunToEnd(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "CLONEFILE  VIX_OK (0)\nRESVSPACE  VIX_OK (0)\nSTATX      VIX_OK (0)\n"
                     "These are what the plugin offers; 'nas-host doctor' checks what the "
                     "datastore can do.\n");

    // One primitive that is supported and one that is not: an event for each, then the result,
    // makes three. The result takes the status of the one that failed, and the exit status follows
    // from it.
    r = RunToEnd(Host({"--json", "support", "statx", "invalid"}));
    EXPECT_EQ(r.status, 9) << "VIX_E_NOT_SUPPORTED is the unsupported class";
    Events ev = ParseJsonLines(r.out);
    ASSERT_EQ(ev.size(), 3u) << r.out;
    EXPECT_EQ(ev[0]["primitive"], "STATX");
    EXPECT_EQ(ev[0]["status"], "VIX_OK");
    EXPECT_EQ(ev[1]["primitive"], "INVALID");
    EXPECT_EQ(ev[1]["code"], "6");
    EXPECT_EQ(ev[2]["event"], "result");
    EXPECT_EQ(ev[2]["status"], "VIX_E_NOT_SUPPORTED");
    EXPECT_EQ(ev[2]["exit"], "9");
}

TEST_F(NasHost, StatxPrintsTheHostsFigures)
{
    std::string file = MakeFile("a.vmdk", 10000);
    struct stat st;
    ASSERT_EQ(stat(Local("a.vmdk").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes, whatever the block size of the file system.
    const uint64_t used = static_cast<uint64_t>(st.st_blocks) * 512;
    // Worked out for a file of 10000 bytes: with three blocks of 4096 on disk, used is 12288, not
    // below 10000, so 10000 - 4096 = 5904 is expected. With only 8192 bytes on disk, used itself
    // is expected.
    const uint64_t alloced = used < 10000 ? used : 10000 - 4096;

    RunResult r = RunToEnd(Host({"--json", "statx", file}));
    ASSERT_EQ(r.status, 0) << r.err;
    Events ev = ParseJsonLines(r.out);
    ASSERT_EQ(ev.size(), 1u) << r.out;
    EXPECT_EQ(ev[0]["status"], "VIX_OK");
    EXPECT_EQ(ev[0]["total_bytes"], "10000");
    EXPECT_EQ(ev[0]["alloced_bytes"], std::to_string(alloced));
    // Space on disk, not length: 12288 in the example above, more than the file's 10000 bytes.
    EXPECT_EQ(ev[0]["unique_bytes"], std::to_string(used));

    r = RunToEnd(Host({"statx", file}));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("VIX_OK (0)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("10000 B"), std::string::npos) << r.out;
}

// One version: nas-host, nas-appliance, the --json results and the
// plugin's identification string (in the library's bytes, no symbol).
TEST_F(NasHost, OneVersionInBothToolsTheJsonResultAndThePlugin)
{
    RunResult host = RunToEnd({NAS_HOST_BIN, "--version"});
    ASSERT_EQ(host.status, 0) << host.err;
    ASSERT_EQ(host.out.compare(0, 9, "nas-host "), 0) << host.out;
    // Cuts off the 9 characters of "nas-host " and the final newline. For "nas-host 1.2.3\n", 15
    // characters, this takes 15 - 10 = 5 from position 9: "1.2.3". The ASSERT before it makes sure
    // the prefix is there.
    std::string version = host.out.substr(9, host.out.size() - 10);
    EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << host.out;
    // Two dots, so three numbers.
    EXPECT_EQ(Count(version, "."), 2u) << version;
    EXPECT_EQ(host.out.back(), '\n');
    RunResult app = RunToEnd({NAS_APPLIANCE_BIN, "--version"});
    EXPECT_EQ(app.status, 0) << app.err;
    EXPECT_EQ(app.out, "nas-appliance " + version + "\n");
    // A plain command and doctor are both run, since each must put the version into its result
    // event.
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"support", "statx"}, std::vector<std::string>{"doctor"}}) {
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), command.begin(), command.end());
        Events ev = ParseJsonLines(RunToEnd(Host(args)).out);
        ASSERT_EQ(Of(ev, "result").size(), 1u) << command[0];
        EXPECT_EQ(Of(ev, "result")[0]["version"], version) << command[0];
    }
    // The library is read as plain bytes, so the string is found without loading the plugin.
    std::string so = ReadFile(NAS_PLUGIN_SO);
    EXPECT_NE(so.find("vendor_nas_plugin " + version + " (" NAS_FLAVOUR_NAME " build, "),
              std::string::npos)
        << "the plugin names its version and build";
    // __DATE__ is the day this test was compiled, so it finds a date put into a plugin built on
    // the same day.
    EXPECT_EQ(so.find(__DATE__), std::string::npos) << "no build date";
}

TEST_F(NasHost, AFailedWriteOfStandardOutputIsReported)
{
    std::string file = MakeFile("a.vmdk", 10000);
    Child::Options full;
    full.output = Child::Options::kFile;
    // This device opens normally and fails each write with "No space left on device", so the error
    // comes up while writing and not at the start.
    full.out_path = "/dev/full";
    // Two runs, one in text and one in JSON; --no-diagnose leaves the output in text form.
    for (const char *json : {"--no-diagnose", "--json"}) {
        SCOPED_TRACE(json);
        Child c;
        ASSERT_TRUE(c.Start(Host({json, "statx", file}), full));
        // The file is there and can be examined, yet the status is 1, because the answer never
        // reached its reader.
        EXPECT_EQ(c.Wait(), 1);
        EXPECT_NE(c.Stderr().find("nas-host: cannot write standard output: No space left on "
                                  "device"),
                  std::string::npos)
            << c.Stderr();
    }
}

TEST_F(NasHost, ReserveReservesTheWholeFileAndReportsItsSize)
{
    std::string file = MakeFile("thin.vmdk", 1 << 20, true);
    RunResult r = RunToEnd(Host({"--json", "reserve", file}));
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(Local("thin.vmdk").c_str(), &st), 0);
    // At least 2048 blocks of 512 bytes. The length would prove nothing, as a sparse file has the
    // same st_size without the space behind it.
    EXPECT_GE(st.st_blocks * 512, 1 << 20) << "the blocks are really allocated";
    Events ev = ParseJsonLines(r.out);
    Events progress = Of(ev, "progress");
    // One progress event is enough for this size, and it already stands at the full total.
    ASSERT_EQ(progress.size(), 1u) << r.out;
    EXPECT_EQ(progress[0]["bytes"], "1048576");
    EXPECT_EQ(progress[0]["total"], "1048576");
    ASSERT_EQ(Of(ev, "result").size(), 1u);
    EXPECT_EQ(Of(ev, "result")[0]["status"], "VIX_OK");
}

TEST_F(NasHost, EachFailureClassHasItsExitStatusAndNamesTheCode)
{
    std::string file = MakeFile("exists.vmdk", 100);
    const std::string nobody = nas::LoopbackAllocator::Next();  // nothing listens there
    // Host puts its own --plugin first, so the row that names another plugin needs the later
    // option to win.
    struct Row {
        const char *what;
        std::vector<std::string> argv;
        int status;
        const char *stderr_has;
    } rows[] = {
        {"missing file", Host({"statx", HostPath("none")}), 5, "VIX_E_FILE_NOT_FOUND (4)"},
        {"outside the mount", Host({"statx", "/elsewhere/a.vmdk"}), 11, "VIX_E_INVALID_ARG (3)"},
        {"unsupported type", Host({"--fs-type", "NFS3", "support"}), 9, "VIX_E_NOT_SUPPORTED (6)"},
        {"no appliance", Host({"--server", nobody, "statx", file}), 4,
         "VIX_E_CANNOT_CONNECT_TO_HOST (18000)"},
        {"no plugin", Host({"--plugin", "/nonexistent/plugin.so", "support"}), 3,
         "cannot load the plugin /nonexistent/plugin.so"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        RunResult r = RunToEnd(row.argv);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_NE(r.err.find(row.stderr_has), std::string::npos) << r.err;
        // The failure is told on standard error alone; nothing that could pass for an answer goes
        // to standard output.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(NasHost, ABadCommandLineGetsOneLineAndAHint)
{
    // The hint depends on how far the line was understood: once a command is recognised it points
    // to that command's help, otherwise to the general one.
    struct Row {
        std::vector<std::string> args;
        const char *line;
        const char *hint;
    } rows[] = {
        {{"--bogus", "support"}, "nas-host: unknown option '--bogus'", "Try 'nas-host --help'."},
        {{"statx"}, "nas-host: statx takes FILE", "Try 'nas-host statx --help'."},
        {{"--guarded", "statx", "/m/a"},
         "nas-host: --guarded is an option of clone, not of statx",
         "Try 'nas-host statx --help'."},
        {{"clone", "--update-bytes", "lots", "a", "b"},
         "nas-host: bad --update-bytes 'lots': a byte count such as 1048576 or 1M",
         "Try 'nas-host clone --help'."},
        {{"frobnicate"},
         "nas-host: unknown command 'frobnicate' (support, statx, reserve, clone, doctor or demo)",
         "Try 'nas-host --help'."},
    };
    for (const Row &row : rows) {
        // No plugin and no server are given, so the complaint must come from the command line
        // alone.
        std::vector<std::string> argv = {NAS_HOST_BIN};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        RunResult r = RunToEnd(argv);
        EXPECT_EQ(r.status, 2);
        // All of standard error is compared, so a third line would fail the row.
        EXPECT_EQ(r.err, std::string(row.line) + "\n" + row.hint + "\n");
    }
    // Help that was asked for is a success: status 0, with the text on standard output.
    RunResult help = RunToEnd({NAS_HOST_BIN, "clone", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--update-bytes N"), std::string::npos);
    EXPECT_NE(help.out.find("Examples:"), std::string::npos);
    help = RunToEnd({NAS_HOST_BIN, "--help"});
    EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
}

}  // namespace
}  // namespace host_test
