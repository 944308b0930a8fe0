// nas-host clone as a user runs it: the copy and its progress events, a
// clone across two appliances, Ctrl-C (cancelled cleanly, or refused when
// nothing can carry the cancel), the bar on a terminal, and the demo.
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <thread>

#include "host_fixture.h"

namespace host_test {
namespace {

// Waits (polling, at most 30 seconds) until `done` holds.
template <typename F> bool WaitFor(F done)
{
    // 3000 passes of 10 ms make up the 30 seconds, with the time spent in done() on top. The check
    // comes before the sleep, so a condition that already holds costs no wait.
    for (int i = 0; i < 3000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Clone : public NasHostTest {};

TEST_F(Clone, CopiesTheFileWithProgressEventsAndAResult)
{
    std::string src = MakeFile("src.vmdk", 4 << 20);
    PaceCopies(2 << 20);
    RunResult r =
        RunToEnd(Host({"--json", "clone", "--update-bytes", "64K", src, HostPath("dst.vmdk")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(Local("dst.vmdk")), ReadFile(Local("src.vmdk")));
    Events ev = ParseJsonLines(r.out);
    Events progress = Of(ev, "progress");
    ASSERT_GE(progress.size(), 1u) << r.out;
    // The sum of the deltas so far. Were a report lost or sent twice, bytes would no longer be the
    // previous bytes plus this delta.
    uint64_t last = 0;
    for (auto &p : progress) {
        EXPECT_EQ(p["total"], "4194304") << "the total comes from a STATX of the source";
        uint64_t delta = std::stoull(p["delta"]);
        EXPECT_GT(delta, 65536u) << "a report only after more than --update-bytes";
        EXPECT_EQ(std::stoull(p["bytes"]), last + delta) << "the bytes add up the reports";
        last += delta;
    }
    Events result = Of(ev, "result");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["status"], "VIX_OK");
    EXPECT_EQ(result[0]["bytes"], "4194304") << "completed on VIX_OK";
    EXPECT_EQ(ev.back()["event"], "result");
}

// The source has 4096 bytes and the destination 10, so the size at the end tells whether the guard
// held: a destination that was overwritten would no longer have 10.
TEST_F(Clone, GuardedOntoAnExistingFileIsAlreadyExists)
{
    std::string src = MakeFile("src.vmdk", 4096);
    std::string dst = MakeFile("dst.vmdk", 10);
    RunResult r = RunToEnd(Host({"clone", "--guarded", src, dst}));
    EXPECT_EQ(r.status, 6);
    EXPECT_NE(r.err.find("VIX_E_ALREADY_EXISTS (23)"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(Local("dst.vmdk")).size(), 10u);
}

TEST_F(Clone, DryRunSaysNothingWasCopiedAndNothingChecked)
{
    // A missing source passes too: the plugin looks at no file in a dry run.
    for (const char *name : {"src.vmdk", "missing.vmdk"}) {
        SCOPED_TRACE(name);
        // The source is made in both passes, so the name given on the command line is the only
        // thing that changes.
        MakeFile("src.vmdk", 4096);
        RunResult r = RunToEnd(Host({"clone", "--dry-run", HostPath(name), HostPath("dst.vmdk")}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("dry run: nothing was copied"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("checks no file"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(" in 0.0 s"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("100%"), std::string::npos) << r.out;
        struct stat st;
        // A failing stat() means that no destination was created, and the appliance's own record
        // shows that no copy was asked for.
        EXPECT_NE(stat(Local("dst.vmdk").c_str(), &st), 0);
        EXPECT_FALSE(Received(app_, OP_COPY));
    }
    RunResult j = RunToEnd(
        Host({"--json", "clone", "--dry-run", HostPath("src.vmdk"), HostPath("dst.vmdk")}));
    Events result = Of(ParseJsonLines(j.out), "result");
    ASSERT_EQ(result.size(), 1u) << j.out;
    EXPECT_EQ(result[0]["dry_run"], "true");
}

TEST_F(Clone, AcrossTwoAppliances)
{
    // Declared in this order so that the appliance is destroyed before the directory it exports.
    // AddExport() comes before Start(), so the export is there from the first request.
    nas::TempDir dir2;
    nas::Appliance app2;
    app2.AddExport("/vol/ds2", dir2.path());
    app2.Start();
    std::string src = MakeFile("src.vmdk", 1 << 20);
    // Here --server, --export and --mount describe the destination, and the --src options describe
    // the source, which is the fixture's own appliance.
    std::vector<std::string> argv = {NAS_HOST_BIN,
                                     "--plugin",
                                     NAS_PLUGIN_SO,
                                     "--server",
                                     app2.address(),
                                     "--export",
                                     "/vol/ds2",
                                     "--mount",
                                     "/vmfs/volumes/ds2",
                                     "--src-server",
                                     app_.address(),
                                     "--src-export",
                                     kExport,
                                     "--src-mount",
                                     kMount,
                                     "clone",
                                     src,
                                     "/vmfs/volumes/ds2/copy.vmdk"};
    RunResult r = RunToEnd(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir2.path() + "/copy.vmdk"), ReadFile(Local("src.vmdk")));
    // The copy is requested from the destination's appliance; the source takes part through a
    // grant, which must not outlast the run.
    EXPECT_TRUE(Received(app2, OP_COPY));
    EXPECT_EQ(app_.Grants(), 0u) << "the source's grant is withdrawn";
}

TEST_F(Clone, CtrlCCancelsAtTheNextReportAndLeavesNothingBehind)
{
    Child c;
    // The signals are only worth sending once the clone is under way; sent earlier, there would be
    // no copy to abort and no grant to withdraw.
    ASSERT_TRUE(StartLongClone(&c)) << c.Stderr();
    c.Signal(SIGINT);
    c.Signal(SIGINT);  // the second one does not kill it either
    // The output is read to its end before Wait(), since a child blocked on a full pipe would
    // never exit.
    std::string rest = c.ReadAll();
    EXPECT_EQ(c.Wait(), 130);
    EXPECT_FALSE(c.killed());
    Events ev = ParseJsonLines(rest);
    // One event for two signals: the second finds the cancel already asked for.
    ASSERT_EQ(Of(ev, "cancel").size(), 1u) << rest;
    ASSERT_EQ(Of(ev, "result").size(), 1u) << rest;
    EXPECT_EQ(Of(ev, "result")[0]["status"], "VIX_E_CANCELLED");
    std::string err = c.Stderr();
    EXPECT_NE(err.find("cancelling"), std::string::npos) << err;
    EXPECT_EQ(err.find("plugin warning"), std::string::npos)
        << "no session outlived the run: " << err;
    EXPECT_EQ(err.find("plugin panic"), std::string::npos) << err;
    // Seen from the appliance, the copy was aborted and its grant revoked, and afterwards no
    // running copy, grant or open state is left.
    EXPECT_TRUE(Received(app_, OP_COPY_ABORT));
    EXPECT_TRUE(Received(app_, OP_COPY_REVOKE));
    EXPECT_EQ(app_.RunningCopies(), 0u);
    EXPECT_EQ(app_.Grants(), 0u);
    EXPECT_EQ(app_.OpenStates(), 0u);
}

// SIGTERM, SIGHUP and a reader gone from standard output (`| head -n 1`)
// cancel as Ctrl-C does, and the exit names the signal; the partial
// destination is named with its size.
TEST_F(Clone, StopSignalsAndAClosedOutputCancelAndExitWithTheSignal)
{
    // The expected status is 128 plus the signal's number, as shells report it: SIGTERM 15 gives
    // 143, SIGHUP 1 gives 129, SIGINT 2 gives 130 and SIGPIPE 13 gives 141.
    const struct {
        int sig;  // sent; SIGPIPE: the output's reader goes after one line
        int exit_status;
    } cases[] = {{SIGTERM, 143}, {SIGHUP, 129}, {SIGINT, 130}, {SIGPIPE, 141}};
    std::string src = MakeFile("big.vmdk", 64 << 20);
    PaceCopies(4 << 20);
    for (const auto &c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        // Each case starts without a destination, so the size measured at the end belongs to this
        // run.
        unlink(Local("dst.vmdk").c_str());
        std::vector<std::string> argv =
            Host({"--json", "clone", "--update-bytes", "64K", src, HostPath("dst.vmdk")});
        Child child;
        std::string out;
        if (c.sig == SIGPIPE) {
            // The pipe's reader takes the first line and goes; bash hands
            // back nas-host's own status.
            std::vector<std::string> shell = {"/bin/bash", "-c",
                                              "\"$@\" | head -n 1; exit ${PIPESTATUS[0]}", "_"};
            // The command follows the "_", which bash takes as $0, so "$@" is exactly nas-host and
            // its arguments. Without PIPESTATUS[0] the status would be that of head, the last
            // command in the pipe.
            shell.insert(shell.end(), argv.begin(), argv.end());
            ASSERT_TRUE(child.Start(shell));
            out = child.ReadAll();
        } else {
            ASSERT_TRUE(child.Start(argv));
            // The first progress line proves that the copy runs, so the signal lands in the middle
            // of it.
            ASSERT_TRUE(UntilFirstProgress(&child)) << child.Stderr();
            child.Signal(c.sig);
            out = child.ReadAll();
        }
        EXPECT_EQ(child.Wait(), c.exit_status) << out << child.Stderr();
        EXPECT_FALSE(child.killed());
        std::string err = child.Stderr();
        EXPECT_EQ(err.find("plugin warning"), std::string::npos) << err;
        EXPECT_TRUE(Received(app_, OP_COPY_ABORT));
        EXPECT_EQ(app_.RunningCopies(), 0u);
        EXPECT_EQ(app_.OpenStates(), 0u);
        struct stat st;
        // The partial file has to exist and be shorter than the source: cancelling stops the copy
        // but does not delete what was written.
        ASSERT_EQ(stat(Local("dst.vmdk").c_str(), &st), 0);
        EXPECT_LT(st.st_size, 64 << 20);
        if (c.sig == SIGPIPE)
            continue;  // the result line had no reader
        EXPECT_NE(err.find("cancelling"), std::string::npos) << err;
        Events result = Of(ParseJsonLines(out), "result");
        ASSERT_EQ(result.size(), 1u) << out;
        EXPECT_EQ(result[0]["status"], "VIX_E_CANCELLED");
        // The size nas-host reports must be the one on disk, which only holds once the copy has
        // really stopped writing.
        EXPECT_EQ(result[0]["left_bytes"], std::to_string(st.st_size)) << out;
    }
}

TEST_F(Clone, AFailedCloneNamesThePartialDestinationWithItsSize)
{
    std::string src = MakeFile("big.vmdk", 64 << 20);
    PaceCopies(4 << 20);
    Child child;
    ASSERT_TRUE(child.Start(Host({"clone", "--update-bytes", "64K", src, HostPath("dst.vmdk")})));
    // Without --json there is no progress event to wait for, so the appliance is asked whether the
    // copy has started.
    ASSERT_TRUE(WaitFor([&] { return app_.RunningCopies() > 0; }));
    child.Signal(SIGTERM);
    child.ReadAll();
    EXPECT_EQ(child.Wait(), 143);
    struct stat st;
    ASSERT_EQ(stat(Local("dst.vmdk").c_str(), &st), 0);
    std::string err = child.Stderr();
    EXPECT_GT(st.st_size, 0);
    EXPECT_NE(err.find("the destination is left on the appliance with "), std::string::npos) << err;
    EXPECT_NE(err.find(" (a partial copy): delete it"), std::string::npos) << err;
}

TEST_F(Clone, CtrlCWithoutReportsSaysSoAndTheCloneRunsToItsEnd)
{
    std::string src = MakeFile("src.vmdk", 4 << 20);
    PaceCopies(2 << 20);
    Child c;
    // A step of 0 turns the progress reports off, and a cancel can only be handed over at a
    // report. So the signal leads to a message and the exit status stays 0, not 130.
    ASSERT_TRUE(c.Start(Host({"clone", "--update-bytes", "0", src, HostPath("dst.vmdk")})));
    ASSERT_TRUE(WaitFor([&] { return app_.RunningCopies() > 0; }));
    c.Signal(SIGINT);
    std::string out = c.ReadAll();
    EXPECT_EQ(c.Wait(), 0) << c.Stderr();
    EXPECT_NE(c.Stderr().find("cannot be cancelled"), std::string::npos) << c.Stderr();
    EXPECT_NE(out.find("VIX_OK (0)"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(Local("dst.vmdk")), ReadFile(Local("src.vmdk")));
    EXPECT_FALSE(Received(app_, OP_COPY_ABORT));
}

// The bar on standard error, redrawn in place within the terminal's width
// (the bar itself left out when the figures take the room), with rate and
// ETA; --quiet and -q drop it.
TEST_F(Clone, TheBarFitsTheTerminalAndEndsAtHundredPercent)
{
    std::string src = MakeFile("src.vmdk", 6 << 20);
    PaceCopies(3 << 20);
    for (unsigned short columns : {60, 120}) {
        SCOPED_TRACE(columns);
        unlink(Local("dst.vmdk").c_str());
        Child c;
        // Both streams go to the same terminal, so ReadAll() returns the bar and the result in the
        // order the user would see them.
        Child::Options tty;
        tty.output = Child::Options::kTerminal;
        tty.errors = Child::Options::kOnTerminal;
        tty.columns = columns;
        ASSERT_TRUE(
            c.Start(Host({"clone", "--update-bytes", "64K", src, HostPath("dst.vmdk")}), tty));
        std::string out = c.ReadAll();
        ASSERT_EQ(c.Wait(), 0) << out;
        // The terminal turns each newline into "\r\n"; a lone "\r" is a redraw.
        size_t redraws = Count(out, "\r") - Count(out, "\r\n");
        EXPECT_GE(redraws, 3u) << out;
        EXPECT_EQ(Count(out, "\r\n"), 2u) << "the bar's last state, then the result: " << out;
        for (size_t at = 0; (at = out.find("\rclone", at)) != std::string::npos; ++at) {
            // One draw runs from after its carriage return to the next one or to an escape
            // character, whichever comes first. If neither follows, the length gets very large and
            // substr() stops at the end.
            std::string drawn = out.substr(at + 1, out.find_first_of("\r\033", at + 1) - at - 1);
            // Strictly shorter than the width, because text that reaches the last column can make
            // the terminal wrap, and a carriage return would then go back over only the last row.
            EXPECT_LT(drawn.size(), columns) << drawn;
        }
        EXPECT_NE(out.find("ETA 0:0"), std::string::npos) << out;
        EXPECT_NE(out.find(" MiB/s"), std::string::npos) << out;
        size_t last = out.rfind("\rclone");
        ASSERT_NE(last, std::string::npos) << out;
        std::string final_bar = out.substr(last, out.find("\r\n", last) - last);
        EXPECT_NE(final_bar.find("6.00 MiB / 6.00 MiB  100%"), std::string::npos) << final_bar;
        // At 60 columns the bar may be left out to make room for the figures, so the full bar is
        // only expected at 120.
        if (columns == 120) {
            EXPECT_NE(final_bar.find("[##############################]"), std::string::npos)
                << final_bar;
        }
        // The space in front matters: 100% and 50% also end in 0%, but with a digit before it.
        EXPECT_NE(out.find(" 0%"), std::string::npos) << "less than the whole before the end";
    }
    std::string small = MakeFile("small.vmdk", 4096);
    for (const char *quiet : {"--quiet", "-q"}) {
        unlink(Local("dst.vmdk").c_str());
        Child c;
        Child::Options tty;
        tty.output = Child::Options::kTerminal;
        tty.errors = Child::Options::kOnTerminal;
        ASSERT_TRUE(c.Start(Host({quiet, "clone", small, HostPath("dst.vmdk")}), tty));
        std::string out = c.ReadAll();
        ASSERT_EQ(c.Wait(), 0) << out;
        EXPECT_EQ(out.find("\rclone"), std::string::npos) << quiet << out;
    }
    // --progress: the bar on standard error that is no terminal, the
    // result alone on standard output.
    unlink(Local("dst.vmdk").c_str());
    RunResult forced = RunToEnd(Host({"--progress", "clone", small, HostPath("dst.vmdk")}));
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("\rclone    ["), std::string::npos) << forced.err;
    EXPECT_EQ(forced.out.find("\r"), std::string::npos) << forced.out;
    EXPECT_NE(forced.out.find("VIX_OK (0)"), std::string::npos) << forced.out;
}

// A window made narrower during a clone: the bar is drawn at the new width
// from then on (it reads the width at each redraw, at least four a second).
TEST_F(Clone, TheBarFollowsTheTerminalsWidth)
{
    std::string src = MakeFile("src.vmdk", 8 << 20);
    PaceCopies(4 << 20);
    Child c;
    Child::Options tty;
    tty.output = Child::Options::kTerminal;
    tty.errors = Child::Options::kOnTerminal;
    tty.columns = 120;
    ASSERT_TRUE(c.Start(Host({"clone", "--update-bytes", "64K", src, HostPath("dst.vmdk")}), tty));
    // Reads for 700 ms only, so that the clone is still running, and has drawn at the full width,
    // when the window shrinks.
    std::string wide = c.ReadAll(std::chrono::milliseconds(700));
    ASSERT_TRUE(c.Resize(50));
    std::string narrow = c.ReadAll();
    ASSERT_EQ(c.Wait(), 0) << wide << narrow;
    auto draws = [](const std::string &out) {
        std::vector<std::string> v;
        for (size_t at = 0; (at = out.find("\rclone", at)) != std::string::npos; ++at)
            v.push_back(out.substr(at + 1, out.find_first_of("\r\033", at + 1) - at - 1));
        return v;
    };
    std::vector<std::string> before = draws(wide), after = draws(narrow);
    ASSERT_FALSE(before.empty()) << wide;
    // Had the bar been 50 columns or less before the resize, the narrow checks below would pass
    // without any reaction to it.
    EXPECT_GT(before.back().size(), 50u) << before.back();
    // The first draw after the resize may have been on its way already.
    ASSERT_GE(after.size(), 3u) << narrow;
    for (size_t i = 1; i < after.size(); ++i)
        EXPECT_LT(after[i].size(), 50u) << after[i];
    EXPECT_NE(after.back().find("100%"), std::string::npos) << after.back();
}

TEST(Demo, QuickRunEndsWithTheSummaryAndStatusZero)
{
    RunResult r = RunToEnd({NAS_HOST_BIN, "demo", "--quick", "--plugin", NAS_PLUGIN_SO});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The newlines around the word pick the heading alone, so the same word inside another line is
    // not taken for it, and the counts below cover just the table.
    size_t summary = r.out.find("\nSummary\n");
    ASSERT_NE(summary, std::string::npos) << r.out;
    std::string table = r.out.substr(summary);
    for (const char *step : {"StartSession on ds1", "SupportStatus", "STATX disk.vmdk",
                             "CLONEFILE disk.vmdk -> disk-clone.vmdk", "STATX disk-clone.vmdk",
                             "RESVSPACE thin.vmdk", "CLONEFILE ds1 disk.vmdk -> ds2 disk.vmdk"})
        EXPECT_NE(table.find(step), std::string::npos) << step << "\n" << table;
    // The loop names seven steps but the table has ten results, so the count also catches a step
    // that failed or was dropped without being named above.
    EXPECT_EQ(Count(table, "VIX_OK (0)"), 10u) << table;
    EXPECT_EQ(table.find("VIX_E_"), std::string::npos) << table;
    EXPECT_EQ(r.err, "");
}

TEST(Demo, CtrlCStopsAfterTheStepAndRemovesTheExports)
{
    Child c;
    ASSERT_TRUE(c.Start({NAS_HOST_BIN, "demo", "--quick", "--plugin", NAS_PLUGIN_SO}));
    std::vector<std::string> exports;
    std::string line;
    // Reads up to the line of step 4 and gathers the export directories named on the way. From
    // "(/tmp/x)" the text between the parentheses is kept, /tmp/x. If the demo ends early,
    // ReadLine() fails and the test stops there.
    do {
        ASSERT_TRUE(c.ReadLine(&line)) << c.Stderr();
        size_t open = line.find("(/tmp/");
        if (open != std::string::npos)
            exports.push_back(line.substr(open + 1, line.find(')', open) - open - 1));
    } while (line.compare(0, 3, "[4]") != 0);
    // Without the two paths the check at the end would loop over nothing and pass.
    ASSERT_EQ(exports.size(), 2u);
    c.Signal(SIGINT);
    std::string rest = c.ReadAll();
    EXPECT_EQ(c.Wait(), 130) << rest << c.Stderr();
    EXPECT_NE(rest.find("VIX_E_CANCELLED (10)"), std::string::npos) << rest;
    EXPECT_EQ(rest.find("[5]"), std::string::npos) << "no step after the interrupted one";
    EXPECT_NE(rest.find("stopped by Ctrl-C"), std::string::npos) << rest;
    EXPECT_EQ(c.Stderr().find("plugin warning"), std::string::npos) << c.Stderr();
    struct stat st;
    for (const std::string &dir : exports)
        EXPECT_NE(stat(dir.c_str(), &st), 0) << dir << " is left behind";
}

// In a network namespace of its own (so that no other test is disturbed):
// loopback up and a server on 0.0.0.0 port 2049, which takes the port on
// every loopback address. False when the namespace cannot be made.
bool SquatPort2049Everywhere()
{
    // Has to run in the child before exec, since unshare() moves the caller: called in the test
    // itself, it would take the test program off the network.
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
        return false;
    // A new namespace starts with its loopback down. The flags are read first and IFF_UP is added
    // to them, so that the others stay as they were.
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
        return false;
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(2049);
    // Left open across exec: the demo runs while the port is taken.
    return bind(s, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0 && listen(s, 1) == 0;
}

TEST(Demo, PortTakenOnEveryAddressStopsWithAClearMessage)
{
    Child c;
    Child::Options squat;
    squat.before_exec = SquatPort2049Everywhere;
    ASSERT_TRUE(c.Start({NAS_HOST_BIN, "demo", "--quick", "--plugin", NAS_PLUGIN_SO}, squat));
    std::string out = c.ReadAll();
    int status = c.Wait();
    // Status 77 stands for a before_exec that returned false: the namespace could not be made, so
    // nothing has been learnt about the demo.
    if (status == 77)
        GTEST_SKIP() << "no network namespace here (needs root)";
    EXPECT_EQ(status, 12) << out;
    EXPECT_NE(c.Stderr().find("port 2049 is taken on every loopback address"), std::string::npos)
        << c.Stderr();
    EXPECT_EQ(out.find("Summary"), std::string::npos) << "nothing was run";
}

}  // namespace
}  // namespace host_test
