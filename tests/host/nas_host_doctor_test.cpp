// nas-host doctor run as a user runs it: a healthy datastore (one line per
// check, --json, what the appliance keeps afterwards, two datastores), and
// each fault it names, from one table whose rows differ only in the fault
// and the line expected.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "host_fixture.h"
#include "loopback.h"

namespace host_test {
namespace {

// Runs the doctor command as a child process and judges it by its output, exit status and run
// time. The Doctor tests share one appliance, address and export directory from the fixture, and
// look into that appliance afterwards for state left behind. They also cover the cause printed
// after a failed primitive and the waiting line on a terminal. The table test at the end has no
// fixture: each row starts its own peer, points doctor at it and compares the first FAIL line.
class Doctor : public NasHostTest {};

// Returns a set, so two listings compare equal whatever order readdir gives. The entries "." and
// ".." are kept; they are in both listings and cancel out. A directory that cannot be opened gives
// the empty set.
std::set<std::string> Entries(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    // Starting from null when opendir failed keeps readdir away from a null stream.
    for (dirent *e = d ? readdir(d) : nullptr; e != nullptr; e = readdir(d))
        names.insert(e->d_name);
    if (d)
        closedir(d);
    return names;
}

TEST_F(Doctor, AHealthyDatastorePassesEveryCheckAndLeavesOneClientWithoutState)
{
    std::string file = MakeFile("disk.vmdk", 1 << 20);
    // Taken after MakeFile, so disk.vmdk is in both listings and a difference later can only come
    // from something doctor left or removed.
    std::set<std::string> before = Entries(dir_.path());
    RunResult r = RunToEnd(Host({"doctor", "--file", file}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const char *checks[] = {"resolve", "connect",    "rpc",      "identity", "export",
                            "mount",   "attributes", "copy-ops", "statx",    "round-trip"};
    std::vector<std::string> lines = r.Lines();
    // Ten checks and the summary line. This has to be an ASSERT, because the loop below indexes
    // lines by check.
    ASSERT_EQ(lines.size(), std::size(checks) + 1) << r.out;
    // Only the start of each line is compared: "pass  " is 6 characters, so for "resolve" the
    // first 6 + 7 = 13 count. The measured values behind it vary from run to run. The order of the
    // array is the order doctor must report in.
    for (size_t i = 0; i < std::size(checks); ++i)
        EXPECT_EQ(lines[i].compare(0, 6 + strlen(checks[i]), "pass  " + std::string(checks[i])), 0)
            << lines[i];
    EXPECT_NE(r.out.find("total 1048576 B"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("20 NULL calls: min "), std::string::npos) << r.out;
    // The prefix is 31 characters long and ends after the count, so the text that follows it is
    // free.
    EXPECT_EQ(lines.back().compare(0, 31, "doctor: every check passes (10 "), 0) << lines.back();

    // One confirmed client ID, and nothing else: no open, grant, copy or file.
    EXPECT_EQ(app_.ConfirmedClients(), 1u);
    EXPECT_EQ(app_.OpenStates(), 0u);
    EXPECT_EQ(app_.Delegations(), 0u);
    EXPECT_EQ(app_.Grants(), 0u);
    EXPECT_EQ(app_.RunningCopies(), 0u);
    EXPECT_EQ(Entries(dir_.path()), before);
    // Zero open states would also be seen after a file was opened and closed again, so the
    // operations the appliance received are looked at as well.
    EXPECT_FALSE(Received(app_, OP_OPEN));

    // Without --file there is one check fewer: nine check events here against the ten lines above.
    r = RunToEnd(Host({"--json", "doctor"}));
    EXPECT_EQ(r.status, 0) << r.err;
    Events ev = ParseJsonLines(r.out);
    Events checked = Of(ev, "check");
    ASSERT_EQ(checked.size(), 9u) << r.out;
    for (const Event &e : checked)
        EXPECT_EQ(e.at("result"), "pass") << e.at("check") << ": " << e.at("measured");
    // The JSON run closes with a single result event, whose exit field repeats the exit status of
    // the process as a string.
    ASSERT_EQ(Of(ev, "result").size(), 1u);
    EXPECT_EQ(Of(ev, "result")[0]["exit"], "0");
}

// Starts a second appliance with its own directory as the source, while the fixture's appliance
// stays the destination. The file lies under the source mount, so the statx line must show the
// source's path and size.
TEST_F(Doctor, TwoDatastoresAreBothCheckedAndTheSourceIsToldOfTheDestination)
{
    nas::TempDir src_dir;
    nas::Appliance src;
    src.AddExport("/vol/ds2", src_dir.path());
    src.Start();
    // The file must exist with its 4096 bytes before doctor runs, since the statx line below is
    // expected to say "total 4096 B".
    ASSERT_EQ(system(("truncate -s 4096 " + src_dir.path() + "/a.vmdk").c_str()), 0);
    RunResult r =
        RunToEnd(Host({"doctor", "--src-server", src.address(), "--src-export", "/vol/ds2",
                       "--src-mount", "/vmfs/volumes/ds2", "--file", "/vmfs/volumes/ds2/a.vmdk"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("pass  src-copy-ops"), std::string::npos) << r.out;
    // The grant names the destination as a universal address, whose last two numbers are the high
    // and low byte of the port, here 0.
    EXPECT_NE(r.out.find("pass  cross-notify     COPY_NOTIFY of /vol/ds2/a.vmdk naming " +
                         app_.address() + ".0.0: granted, and withdrawn"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("pass  statx            /vmfs/volumes/ds2/a.vmdk: total 4096 B"),
              std::string::npos)
        << r.out;
    // The grant was really made, so zero here shows that it was withdrawn and did not just never
    // exist.
    EXPECT_EQ(src.Grants(), 0u);
    EXPECT_EQ(src.ConfirmedClients(), 1u);
    EXPECT_EQ(app_.ConfirmedClients(), 1u);
}

// The STATX through the plugin has the plugin's own bounds; past doctor's,
// doctor says what it waited for and ends (the plugin pauses 5 s here).
TEST_F(Doctor, APluginStatxPastTheBoundIsReportedAndDoctorEnds)
{
    std::string file = MakeFile("disk.vmdk", 4096);
    // Injected before doctor starts, so that its statx meets the delay. The 3.0 s limit below lies
    // between the 1000 ms bound and the plugin's 5 s pause: a doctor that sat out the pause would
    // miss it.
    app_.InjectDelay(nas::DelayFault(1, "XSTAT"));
    auto start = std::chrono::steady_clock::now();
    RunResult r = RunToEnd(Host({"doctor", "--probe-timeout-ms", "1000", "--file", file}));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The same status as for a peer that refuses or stays silent in the fault table below.
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_LT(took, 3.0);
    EXPECT_NE(r.out.find("FAIL  statx            no answer from the plugin within 1000 ms (it "
                         "waits up to 120 s per call"),
              std::string::npos)
        << r.out;
    // round-trip is the check after statx, so its absence shows that nothing ran after the
    // time-out.
    EXPECT_EQ(r.out.find("round-trip"), std::string::npos) << "it ends at once: " << r.out;
}

// After a failed primitive the cause comes under the unchanged result:
// a wrong export and a missing file give the same code, different causes.
TEST_F(Doctor, AFailedPrimitiveGetsItsCauseUnderAnUnchangedResult)
{
    std::string file = MakeFile("disk.vmdk", 4096);
    // The first row pairs a file that exists with a wrong export, the second a right export with a
    // missing file. Both end in code 4, and only the cause tells them apart. The cause is the
    // start of the line; the advice after it is not compared.
    struct Row {
        const char *export_path;
        std::string file;
        const char *cause;
    } rows[] = {
        {"/vol/nope", file,
         "nas-host: cause: the export /vol/nope stops at \"nope\" (component 2 of 2): "
         "NFS4ERR_NOENT after /vol; the appliance has no such export: "},
        {kExport, HostPath("missing.vmdk"),
         "nas-host: cause: the export /vol/ds1 exists, but /vol/ds1/missing.vmdk stops at "
         "\"missing.vmdk\" (component 3 of 3): NFS4ERR_NOENT after /vol/ds1; "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.export_path);
        std::vector<std::string> argv = {NAS_HOST_BIN,    "--plugin", NAS_PLUGIN_SO,
                                         "--server",      address_,   "--export",
                                         row.export_path, "--mount",  kMount};
        // Three runs of the same command: text, JSON, and text without the diagnosis. The text run
        // comes first because its two error lines are the reference for the other two.
        std::vector<std::string> plain = argv, json = argv, quiet = argv;
        plain.insert(plain.end(), {"statx", row.file});
        json.insert(json.end(), {"--json", "statx", row.file});
        quiet.insert(quiet.end(), {"--no-diagnose", "statx", row.file});
        RunResult r = RunToEnd(plain);
        EXPECT_EQ(r.status, 5);
        // Lines() cuts up the out member, so the error text is put in that place to be split.
        std::vector<std::string> err = RunResult{0, r.err, ""}.Lines();
        // Exactly the result and its cause. An ASSERT, since err[0] and err[1] are used down to
        // the end of the row.
        ASSERT_EQ(err.size(), 2u) << r.err;
        EXPECT_EQ(err[0], "nas-host: statx " + row.file + ": VIX_E_FILE_NOT_FOUND (4)");
        EXPECT_EQ(err[1].compare(0, strlen(row.cause), row.cause), 0) << err[1];

        r = RunToEnd(json);
        EXPECT_EQ(r.status, 5);
        Events ev = Of(ParseJsonLines(r.out), "result");
        ASSERT_EQ(ev.size(), 1u) << r.out;
        EXPECT_EQ(ev[0]["code"], "4");
        // The JSON field holds the cause without the "nas-host: cause: " label. With the label put
        // back, the whole line must match, including the advice that the prefix comparison above
        // left open.
        EXPECT_EQ("nas-host: cause: " + ev[0]["cause"], err[1]);

        r = RunToEnd(quiet);
        EXPECT_EQ(r.status, 5);
        // The whole of standard error is compared: leaving out the diagnosis removes the second
        // line and changes nothing in the first.
        EXPECT_EQ(r.err, err[0] + "\n");
    }
}

TEST_F(Doctor, AnApplianceThatDiesInAMidCloneIsNamedAsTheCause)
{
    Child c;
    ASSERT_TRUE(StartLongClone(&c)) << c.Stderr();
    // Stopped while the clone is still under way, so the clone fails in the middle and the
    // diagnosis that follows finds the port closed.
    app_.Stop();
    // Read to the end before Wait: a child blocked on writing output that nobody takes would never
    // exit.
    std::string rest = c.ReadAll();
    EXPECT_EQ(c.Wait(), 1) << rest << c.Stderr();
    Events ev = Of(ParseJsonLines(rest), "result");
    ASSERT_EQ(ev.size(), 1u) << rest;
    EXPECT_EQ(ev[0]["status"], "VIX_E_FAIL");
    EXPECT_EQ(ev[0]["cause"], address_ +
                                  " port 2049 refuses: Connection refused; nothing listens on "
                                  "port 2049 there: start the appliance's NFS service, or point "
                                  "--server at the appliance");
}

// A primitive without an answer for more than 2 s shows, on a terminal, one
// redrawn line naming the appliance and the plugin's bounds; --quiet drops
// it. The wait is the plugin's 5 s pause after one NFS4ERR_DELAY.
TEST_F(Doctor, ALongWaitShowsOnATerminalUnlessQuiet)
{
    std::string file = MakeFile("disk.vmdk", 4096);
    Child::Options tty;
    // Both streams go to the terminal, so ReadAll returns the waiting line and the result
    // together.
    tty.output = Child::Options::kTerminal;
    tty.errors = Child::Options::kOnTerminal;
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "terminal");
        // Injected again for each run, because the run before has used up its single delay.
        app_.InjectDelay(nas::DelayFault(1, "XSTAT"));
        std::vector<std::string> args = {"statx", file};
        if (quiet)
            args.insert(args.begin(), "--quiet");
        Child c;
        ASSERT_TRUE(c.Start(Host(args), tty));
        std::string out = c.ReadAll();
        EXPECT_EQ(c.Wait(), 0) << out << c.Stderr();
        // The carriage return goes back to the start of the line and the escape sequence clears
        // what is left of it, so each redraw replaces the one before. Redraws at 2 s and 4 s both
        // fall within the 5 s pause.
        const std::string wait = "\rwaiting 2 s for " + address_ +
                                 " (120 s a call; DELAY pauses 5-20 s; stall 600 s)\033[K";
        // Comparing with !quiet serves both runs: the line must be there without --quiet and must
        // be missing with it.
        EXPECT_EQ(out.find(wait) != std::string::npos, !quiet) << out;
        EXPECT_EQ(out.find("waiting 4 s for ") != std::string::npos, !quiet) << "redrawn: " << out;
        EXPECT_NE(out.find(file + ": VIX_OK (0)"), std::string::npos) << out;
    }
}

// A peer on port 2049 of a fresh loopback address that is no appliance:
// silent (it accepts, through the backlog, and never reads) or an HTTP
// server answering every request with 400.
class FakePeer {
  public:
    // Only the HTTP kind gets a thread; the silent kind just holds the listening socket. The
    // thread starts after BindListener has returned, because Serve reads fd_.
    explicit FakePeer(bool http) : http_(http)
    {
        fd_ = nas::BindListener("", 2049, &address_);
        if (http_ && fd_ >= 0)
            thread_ = std::thread([this] { Serve(); });
    }
    // The order matters: set the flag, join, then close. Closing first would leave Serve polling a
    // descriptor number that may already belong to something else. The join can take about a
    // second if Serve is waiting for a client's request.
    ~FakePeer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    const std::string &address() const { return address_; }

  private:
    // Handles one connection at a time: one read, one fixed reply, then close.
    void Serve()
    {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            // The 50 ms limit is how soon a stop is noticed while no client connects. A time-out
            // and an error both go back to the test of stop_.
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            char buf[256];
            pollfd q = {c, POLLIN, 0};
            // A client that sends nothing within a second, or closes first, is dropped without a
            // reply.
            if (poll(&q, 1, 1000) > 0 && recv(c, buf, sizeof buf, 0) > 0) {
                const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                // The length leaves out the terminating NUL. MSG_NOSIGNAL keeps a client that has
                // already gone from ending the whole test program with SIGPIPE.
                send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
            }
            close(c);
        }
    }
    bool http_;
    int fd_ = -1;
    std::string address_;
    // Atomic because the destructor sets it while the thread running Serve reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(DoctorFaults, EachFaultGivesTheLineOfItsLayerWithinTheBound)
{
    // kAppliance starts a real appliance as a child, kNoListener uses an address nobody has bound,
    // and the other two use a FakePeer.
    enum Peer { kAppliance, kNoListener, kSilent, kHttp };
    struct Row {
        const char *fault;
        Peer peer;
        std::vector<std::string> appliance_args;
        // What doctor is asked for; the appliance exports /vol/ds1 in each row. So
        // /vol/ds1/gone/inner gets through vol and ds1 and stops at "gone", component 3 of 4.
        const char *export_path;
        // 5 for a path that is not there, 4 for a peer that cannot be reached or does not speak
        // the protocol, 9 for a feature the export lacks.
        int exit_status;
        const char *line;  // the start of the first FAIL line, after the address
    } rows[] = {
        {"wrong export",
         kAppliance,
         {},
         "/vol/nope",
         5,
         "FAIL  export           /vol/nope stops at \"nope\" (component 2 of 2): NFS4ERR_NOENT "
         "after /vol -- fix: "},
        {"missing middle component",
         kAppliance,
         {},
         "/vol/ds1/gone/inner",
         5,
         "FAIL  export           /vol/ds1/gone/inner stops at \"gone\" (component 3 of 4): "
         "NFS4ERR_NOENT after /vol/ds1 -- fix: "},
        {"no listener",
         kNoListener,
         {},
         "/vol/ds1",
         4,
         "FAIL  connect          @ port 2049 refuses: Connection refused -- fix: nothing listens"},
        {"a listener that never answers",
         kSilent,
         {},
         "/vol/ds1",
         4,
         "FAIL  rpc              @ port 2049 accepts but gives no RPC answer within 1 s -- fix: "},
        {"an HTTP responder",
         kHttp,
         {},
         "/vol/ds1",
         4,
         "FAIL  rpc              @ port 2049 answers, but not in ONC RPC (RPC: Unable to "
         "receive): it sends \"HTTP/1.1 400 Bad Request\", an HTTP server -- fix: "},
        {"another program",
         kAppliance,
         {"--program", "400011"},
         "/vol/ds1",
         4,
         "FAIL  rpc              @ port 2049 answers ONC RPC but does not serve program 400010 "
         "(PROG_UNAVAIL) -- fix: "},
        {"another version",
         kAppliance,
         {"--program-version", "3"},
         "/vol/ds1",
         4,
         "FAIL  rpc              @ port 2049 serves program 400010 but not version 1: it offers "
         "versions 3 to 3 (PROG_MISMATCH) -- fix: "},
        {"no attribute 77",
         kAppliance,
         {"--no-space-reservation"},
         "/vol/ds1",
         9,
         "FAIL  attributes       the export does not support space reservation (77) -- fix: "},
        {"no copy operations",
         kAppliance,
         {"--no-copy-operations"},
         "/vol/ds1",
         9,
         "FAIL  copy-ops         not offered: COPY_NOTIFY, COPY_REVOKE, COPY, COPY_STATUS, "
         "COPY_ABORT (COPY_NOTIFY NFS4ERR_OP_ILLEGAL, "},
    };
    nas::TempDir dir;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fault);
        // Declared inside the loop, so each row's peer is destroyed before the next row starts its
        // own.
        Child app;
        std::unique_ptr<FakePeer> peer;
        std::string address;
        if (row.peer == kAppliance) {
            std::vector<std::string> args = {"--export", "/vol/ds1=" + dir.path()};
            args.insert(args.end(), row.appliance_args.begin(), row.appliance_args.end());
            address = StartAppliance(&app, args);
        } else if (row.peer == kNoListener) {
            address = nas::LoopbackAllocator::Next();
        } else {
            peer.reset(new FakePeer(row.peer == kHttp));
            address = peer->address();
        }
        // Without an address there is nothing to point doctor at, and the rest of the row would
        // mean nothing.
        ASSERT_FALSE(address.empty());
        auto start = std::chrono::steady_clock::now();
        RunResult r =
            RunToEnd({NAS_HOST_BIN, "--plugin", NAS_PLUGIN_SO, "--server", address, "--export",
                      row.export_path, "--mount", kMount, "doctor", "--probe-timeout-ms", "1000"});
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, row.exit_status) << r.out << r.err;
        std::string want = row.line;
        // An '@' in the expected line stands for the peer's address, known only now. Rows about
        // the export, attributes or operations have none and stay as they are.
        size_t at = want.find('@');
        if (at != std::string::npos)
            want.replace(at, 1, address);
        // Only the first FAIL line is kept, as that is the layer where the fault shows. If there
        // is none it stays empty, and the comparison below fails.
        std::string first_fail;
        for (const std::string &l : r.Lines())
            if (first_fail.empty() && l.compare(0, 4, "FAIL") == 0)
                first_fail = l;
        EXPECT_EQ(first_fail.compare(0, want.size(), want), 0) << first_fail;
        EXPECT_LT(took, 3.0) << "within the probe time-out (1 s) and start-up";
        // The last line of the output must repeat the status the process ended with, for example
        // "(exit status 4)".
        EXPECT_NE(r.Lines().back().find("(exit status " + std::to_string(row.exit_status) + ")"),
                  std::string::npos)
            << r.out;
    }
}

}  // namespace
}  // namespace host_test
