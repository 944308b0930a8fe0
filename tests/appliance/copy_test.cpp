// Server-side copy: COPY_NOTIFY grants and COPY_REVOKE, same-appliance and
// cross-appliance COPY (exact, sparse, onto a longer file), background
// copies paced by COPY_STATUS polls, COPY_ABORT and forced final statuses.
// The pull between two appliances and its faults: pull_test.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy_fixture.h"

namespace nastest {
namespace {

TEST_F(CopyTest, SameApplianceCopyIsExactAndStaysSparse)
{
    uint64_t id = Clientid();
    std::string want = MakeSparse(Local("src.vmdk"));
    WriteFile(Local("dst.vmdk"), std::string(20 << 20, 'z'));  // longer than the source
    std::string src_fh, dst_fh;
    std::vector<nas::Location> locs;
    ASSERT_EQ(Notify(client.get(), "/vol/ds1/src.vmdk", app.address(), &src_fh, &locs), NFS4_OK);
    ASSERT_EQ(locs.size(), 1u);
    EXPECT_EQ(locs[0].type, 2u);
    EXPECT_EQ(locs[0].netid, "tcp");
    EXPECT_EQ(locs[0].addr, app.UniversalAddress());
    auto r = CopyInto(client.get(), id, src_fh, "/vol/ds1/dst.vmdk", locs);
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->status(), NFS4_OK);
    EXPECT_EQ(r->count(), 9u);
    // No callback id means the copy was complete when the reply arrived, so the file can be
    // checked without polling.
    EXPECT_EQ(r->op(7).nfs_resop4_u.opcopy.COPY4res_u.cr_callback_id.cr_callback_id_len, 0u);
    EXPECT_EQ(ReadFile(Local("dst.vmdk")), want);
    EXPECT_LE(Allocated(Local("dst.vmdk")), Allocated(Local("src.vmdk")) + 65536);
    // The destination held 20 MiB of data before the copy. Staying under 1 MiB shows that the old
    // blocks were released, not merely overwritten with zeros.
    EXPECT_LT(Allocated(Local("dst.vmdk")), 1u << 20);
    auto rec = app.Records().back();
    EXPECT_EQ(rec.tag, "COPY");
    EXPECT_EQ(rec.ops[7].flags, 4u);
    // The locations from COPY_NOTIFY must reach the appliance unchanged and in the same order.
    EXPECT_EQ(rec.ops[7].locations, locs);
}

TEST_F(CopyTest, RangeCopyMovesOnlyTheRange)
{
    Clientid();
    WriteFile(Local("src"), "0123456789");
    WriteFile(Local("dst"), "abcdefghij");
    std::string src_fh;
    ASSERT_EQ(client->GetHandle("/vol/ds1/src", &src_fh), NFS4_OK);
    Ops ops;
    // The last three arguments are source offset 2, destination offset 5 and length 3: "234"
    // replaces "fgh", and the bytes on both sides stay.
    ops.PutFh(src_fh).SaveFh().Path("/vol/ds1/dst").Copy({}, 0, 2, 5, 3);
    auto r = Run("COPY", ops);
    ASSERT_EQ(r->status(), NFS4_OK);
    EXPECT_EQ(ReadFile(Local("dst")), "abcde234ij");
    Ops beyond;
    // Offset 8 plus length 5 ends at 13, past the 10-byte source. The whole request is refused
    // with zero bytes copied; the two bytes that do exist are not copied as a short result.
    beyond.PutFh(src_fh).SaveFh().Path("/vol/ds1/dst").Copy({}, 0, 8, 0, 5);
    auto b = Run("COPY", beyond);
    EXPECT_EQ(b->status(), NFS4ERR_INVAL);
    EXPECT_EQ(b->op(b->count() - 1).nfs_resop4_u.opcopy.COPY4res_u.cr_bytes_copied, 0u);
    Ops nosaved;
    // Without SAVEFH there is no source handle, and the current handle does not stand in for it.
    nosaved.Path("/vol/ds1/dst").Copy({});
    EXPECT_EQ(Run("COPY", nosaved)->status(), NFS4ERR_NOFILEHANDLE);
}

TEST_F(CrossApplianceTest, DestinationPullsFromTheSourceUnderAGrant)
{
    uint64_t id = Clientid();
    std::string want = MakeSparse(src_dir.path() + "/disk.vmdk");
    WriteFile(Local("copy.vmdk"), std::string(13 << 20, 'q'));
    std::string src_fh, dst_fh;
    std::vector<nas::Location> locs;
    ASSERT_EQ(Notify(src_client.get(), "/vol/src/disk.vmdk", app.address(), &src_fh, &locs),
              NFS4_OK);
    EXPECT_EQ(src.Grants(), 1u);
    EXPECT_EQ(locs[0].addr, src.UniversalAddress());
    // The handle was issued by the other appliance and means nothing to this one by itself. The
    // locations passed with COPY tell the destination where to fetch the data.
    auto r = CopyInto(client.get(), id, src_fh, "/vol/ds1/copy.vmdk", locs);
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->status(), NFS4_OK);
    EXPECT_EQ(ReadFile(Local("copy.vmdk")), want);
    // The 13 MiB of old data must be gone, so holes have to survive the transfer between
    // appliances as well.
    EXPECT_LT(Allocated(Local("copy.vmdk")), 1u << 20);
}

TEST_F(CrossApplianceTest, SourceRefusesWithoutAGrantAndAfterRevoke)
{
    uint64_t id = Clientid();
    WriteFile(src_dir.path() + "/disk.vmdk", "secret");
    WriteFile(Local("copy.vmdk"), "");
    std::string src_fh;
    // A plain lookup yields a valid handle but records no grant, so this separates knowing the
    // handle from being allowed to copy.
    ASSERT_EQ(src_client->GetHandle("/vol/src/disk.vmdk", &src_fh), NFS4_OK);
    // Built by hand, so that every refusal below comes from the grant and not from a missing
    // location.
    std::vector<nas::Location> locs{NetAddr(src.address())};
    auto none = CopyInto(client.get(), id, src_fh, "/vol/ds1/copy.vmdk", locs);
    EXPECT_EQ(none->status(), NFS4ERR_ACCESS);
    // A grant for another destination does not count.
    std::vector<nas::Location> got;
    ASSERT_EQ(Notify(src_client.get(), "/vol/src/disk.vmdk", "127.0.0.9", &src_fh, &got), NFS4_OK);
    EXPECT_EQ(CopyInto(client.get(), id, src_fh, "/vol/ds1/copy.vmdk", locs)->status(),
              NFS4ERR_ACCESS);
    ASSERT_EQ(Notify(src_client.get(), "/vol/src/disk.vmdk", app.address(), &src_fh, &got),
              NFS4_OK);
    Ops revoke;
    // Must name the same file and destination as the grant above. The grant for the other address
    // was never enough, so access ends with this one.
    revoke.Path("/vol/src/disk.vmdk").CopyRevoke(NetAddr(app.address()));
    ASSERT_EQ(src_client->Compound("COPY_REVOKE", revoke)->status(), NFS4_OK);
    EXPECT_EQ(CopyInto(client.get(), id, src_fh, "/vol/ds1/copy.vmdk", locs)->status(),
              NFS4ERR_ACCESS);
    // The refused copies so far must not have written anything to the destination.
    EXPECT_EQ(ReadFile(Local("copy.vmdk")), "");
    // Without a location that reaches the source, the handle cannot be used.
    EXPECT_EQ(CopyInto(client.get(), id, src_fh, "/vol/ds1/copy.vmdk", {})->status(),
              NFS4ERR_STALE);
    // The grant matches the destination's address whatever the port: the
    // plugin names the destination with port 0.
    nas::Location port0 = NetAddr(app.address());
    // A universal address ends in two numbers for the port, high byte first, so ".0.0" is port 0.
    port0.addr = app.address() + ".0.0";
    ASSERT_EQ(Notify(src_client.get(), "/vol/src/disk.vmdk", port0, &src_fh, &got), NFS4_OK);
    EXPECT_EQ(CopyInto(client.get(), id, src_fh, "/vol/ds1/copy.vmdk", locs)->status(), NFS4_OK);
    EXPECT_EQ(ReadFile(Local("copy.vmdk")), "secret");
}

// The source serves each READ of a compound its own bytes, the last one's
// sent after the rest of the reply, and a READ of the next compound on the
// same connection only its own.
TEST_F(CrossApplianceTest, EachReadOfACompoundGetsItsOwnBytes)
{
    std::string want(3u << 20, '\0');
    for (size_t i = 0; i < want.size(); ++i)
        want[i] = static_cast<char>(i * 7 + i / 4096);
    WriteFile(src_dir.path() + "/disk.vmdk", want);
    // The grant names the address this client reads from.
    sockaddr_storage own = {};
    socklen_t len = sizeof own;
    ASSERT_EQ(getsockname(src_client->conn().fd(), reinterpret_cast<sockaddr *>(&own), &len), 0);
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&own)->sin_addr, host, sizeof host);
    std::string fh;
    std::vector<nas::Location> locs;
    ASSERT_EQ(Notify(src_client.get(), "/vol/src/disk.vmdk", host, &fh, &locs), NFS4_OK);
    struct Range {
        uint64_t off;
        uint32_t count;
    };
    const struct {
        const char *name;
        std::vector<Range> reads;
        bool getattr_after;  // a GETATTR ends the compound instead of a READ
    } cases[] = {
        {"one whole megabyte", {{0, 1u << 20}}, false},
        {"odd offset and length (padded)", {{12345, 777}}, false},
        {"two reads", {{1u << 20, 1u << 20}, {5, 3}}, false},
        {"three reads, the last to the end", {{7, 1u << 20}, {1, 2}, {(3u << 20) - 9, 100}}, false},
        {"a read and a GETATTR after it", {{2u << 20, 4097}}, true},
        {"past the end", {{3u << 20, 10}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ops ops;
        ops.PutFh(fh);
        for (const Range &r : c.reads)
            ops.Read(r.off, r.count);
        if (c.getattr_after)
            ops.GetAttr({1u << 4});
        auto reply = src_client->Compound("READ", ops);
        ASSERT_TRUE(reply->ok);
        ASSERT_EQ(reply->status(), NFS4_OK);
        ASSERT_EQ(reply->count(), ops.args.size());
        for (size_t i = 0; i < c.reads.size(); ++i) {
            const READ4resok &ok = reply->op(i + 1).nfs_resop4_u.opread.READ4res_u.resok4;
            const Range &r = c.reads[i];
            const std::string expect = r.off < want.size() ? want.substr(r.off, r.count) : "";
            EXPECT_EQ(std::string(ok.data.data_val, ok.data.data_len), expect) << "read " << i;
            EXPECT_EQ(ok.eof, r.off + r.count >= want.size()) << "read " << i;
        }
    }
}

// Runs copies that outlive their COPY reply. A test sets the policy first, then starts a copy
// between two files of one appliance, and then drives or watches it by polling.
class BackgroundCopyTest : public CopyTest {
  protected:
    // Builds a complete policy from defaults, so nothing carries over from an earlier call. The 1
    // MiB threshold matters to kAsyncAbove; kAsync sends even a copy of exactly that size to the
    // background.
    void Policy(nas::CopyMode mode, uint64_t per_poll, uint32_t final_status = 0,
                nas::CopyPacing pacing = nas::CopyPacing::kPerPoll)
    {
        nas::CopyPolicy p;
        p.mode = mode;
        p.async_threshold = 1u << 20;
        p.pacing = pacing;
        p.bytes_per_poll = per_poll;
        p.final_status = final_status;
        app.SetCopyPolicy(p);
    }
    // Returns the COPY reply without checking its status, since a test may expect a refusal. Each
    // call asks for a new notification, so it can be repeated after a failure.
    std::unique_ptr<Reply> Start(const std::string &src, const std::string &dst)
    {
        std::string src_fh;
        std::vector<nas::Location> locs;
        EXPECT_EQ(Notify(client.get(), "/vol/ds1/" + src, app.address(), &src_fh, &locs), NFS4_OK);
        return CopyInto(client.get(), clientid, src_fh, "/vol/ds1/" + dst, locs);
    }
    void SetUp() override
    {
        // The base set-up must come first, because the client id is obtained from the running
        // appliance.
        CopyTest::SetUp();
        clientid = Clientid();
    }
    uint64_t clientid = 0;
};

TEST_F(BackgroundCopyTest, ProgressGrowsPerPollUntilTheFinalStatus)
{
    Policy(nas::CopyMode::kAsync, 1u << 20);
    std::string want = MakeSparse(Local("src"));  // 12 MiB
    WriteFile(Local("dst"), "");
    auto r = Start("src", "dst");
    ASSERT_EQ(r->status(), NFS4_OK);
    stateid4 sid = CallbackId(*r, 7);
    std::string fh = Handle(r->op(8));
    // With per-poll pacing nothing ends the copy before the first poll, so this count does not
    // depend on timing.
    EXPECT_EQ(app.RunningCopies(), 1u);
    uint64_t last = 0, bytes = 0;
    bool ended = false;
    // Starts as an error, so the check for NFS4_OK passes only if a poll really wrote the final
    // status.
    nfsstat4 fin = NFS4ERR_IO;
    int polls = 0;
    while (!ended) {
        ASSERT_EQ(Poll(fh, sid, &bytes, &ended, &fin), NFS4_OK);
        ++polls;
        // Progress counts positions in the file, holes included: it climbs by 1 MiB a poll to 12
        // MiB, although only 170000 bytes are data.
        EXPECT_EQ(bytes, std::min<uint64_t>(last + (1u << 20), 12u << 20));
        last = bytes;
        // Bounds the loop: a copy that never reports its end fails the test instead of hanging it.
        ASSERT_LE(polls, 12);
    }
    EXPECT_EQ(polls, 12);
    EXPECT_EQ(fin, NFS4_OK);
    EXPECT_EQ(bytes, 12u << 20);
    EXPECT_EQ(ReadFile(Local("dst")), want);
    EXPECT_LT(Allocated(Local("dst")), 1u << 20);
    // Later polls repeat the final answer.
    ASSERT_EQ(Poll(fh, sid, &bytes, &ended, &fin), NFS4_OK);
    // The finished copy keeps its stateid after the final status was delivered, so a client that
    // lost that answer can ask again.
    EXPECT_TRUE(ended);
    EXPECT_EQ(app.RunningCopies(), 0u);
}

// With polls_per_step K only every K-th poll moves the copy: in between
// the count stands still, as a frozen or creeping copy's does.
TEST_F(BackgroundCopyTest, PerPollPacingCanStepEveryKthPoll)
{
    nas::CopyPolicy p;
    p.mode = nas::CopyMode::kAsync;
    p.pacing = nas::CopyPacing::kPerPoll;
    p.bytes_per_poll = 10;
    p.polls_per_step = 3;
    app.SetCopyPolicy(p);
    WriteFile(Local("src"), std::string(20, 's'));
    WriteFile(Local("dst"), "");
    auto r = Start("src", "dst");
    ASSERT_EQ(r->status(), NFS4_OK);
    stateid4 sid = CallbackId(*r, 7);
    std::string fh = Handle(r->op(8));
    std::vector<uint64_t> counts;
    uint64_t bytes = 0;
    bool ended = false;
    nfsstat4 fin = NFS4ERR_IO;
    while (!ended && counts.size() < 10) {
        ASSERT_EQ(Poll(fh, sid, &bytes, &ended, &fin), NFS4_OK);
        counts.push_back(bytes);
    }
    EXPECT_EQ(counts, (std::vector<uint64_t>{0, 0, 10, 10, 10, 20}));
    EXPECT_EQ(fin, NFS4_OK);
    EXPECT_EQ(ReadFile(Local("dst")), std::string(20, 's'));
}

TEST_F(BackgroundCopyTest, AbortStopsTheCopyAndLeavesThePartialFile)
{
    Policy(nas::CopyMode::kAsync, 1u << 20);
    std::string data(4u << 20, 'd');
    WriteFile(Local("src"), data);
    // The source exists and COPY_NOTIFY succeeds; it is the lookup of the destination path inside
    // the COPY compound that fails.
    auto r = Start("src", "dst");
    ASSERT_EQ(r->status(), NFS4ERR_NOENT);  // the destination must exist first
    WriteFile(Local("dst"), "");
    r = Start("src", "dst");
    ASSERT_EQ(r->status(), NFS4_OK);
    stateid4 sid = CallbackId(*r, 7);
    std::string fh = Handle(r->op(8));
    uint64_t bytes = 0;
    bool ended = false;
    nfsstat4 fin;
    ASSERT_EQ(Poll(fh, sid, &bytes, &ended, &fin), NFS4_OK);
    // One poll moves 1 MiB of the 4 MiB, which leaves the copy in mid-course for the abort.
    EXPECT_EQ(bytes, 1u << 20);
    EXPECT_FALSE(ended);
    Ops abort;
    abort.PutFh(fh).CopyAbort(sid);
    ASSERT_EQ(client->Compound("COPY_ABORT", abort)->status(), NFS4_OK);
    EXPECT_EQ(app.RunningCopies(), 0u);
    // What was copied before the abort stays.
    EXPECT_EQ(ReadFile(Local("dst")), data.substr(0, 1u << 20));
    // An abort forgets the stateid, unlike a normal end, so both a later poll and a second abort
    // are refused.
    EXPECT_EQ(Poll(fh, sid, &bytes, &ended, &fin), NFS4ERR_BAD_STATEID);
    EXPECT_EQ(client->Compound("COPY_ABORT", abort)->status(), NFS4ERR_BAD_STATEID);
}

TEST_F(BackgroundCopyTest, ForcedFinalStatusAndSizeThreshold)
{
    // Each poll may move 8 MiB, more than the 2 MiB file, so a single poll brings the background
    // copy to its end.
    Policy(nas::CopyMode::kAsyncAbove, 8u << 20, 10006);
    WriteFile(Local("small"), std::string(1u << 20, 's'));  // at the threshold: synchronous
    WriteFile(Local("big"), std::string(2u << 20, 'b'));
    WriteFile(Local("d1"), "");
    WriteFile(Local("d2"), "");
    auto s = Start("small", "d1");
    ASSERT_EQ(s->status(), NFS4_OK);
    // Only sizes above the threshold go to the background. The forced status does not touch this
    // synchronous copy, which answers NFS4_OK.
    EXPECT_EQ(s->op(7).nfs_resop4_u.opcopy.COPY4res_u.cr_callback_id.cr_callback_id_len, 0u);
    auto b = Start("big", "d2");
    ASSERT_EQ(b->status(), NFS4_OK);
    stateid4 sid = CallbackId(*b, 7);
    uint64_t bytes;
    bool ended = false;
    nfsstat4 fin = NFS4_OK;
    ASSERT_EQ(Poll(Handle(b->op(8)), sid, &bytes, &ended, &fin), NFS4_OK);
    EXPECT_TRUE(ended);
    EXPECT_EQ(fin, static_cast<nfsstat4>(10006));
    // The forced status replaces only the reported outcome; the data is copied in full all the
    // same.
    EXPECT_EQ(ReadFile(Local("d2")), std::string(2u << 20, 'b'));
    // A stateid polled through another file's handle is not found.
    std::string other;
    ASSERT_EQ(client->GetHandle("/vol/ds1/d1", &other), NFS4_OK);
    // The stateid was valid a moment ago with its own file's handle, so the refusal comes from the
    // mismatch and not from the copy having ended.
    EXPECT_EQ(Poll(other, sid, &bytes, &ended, &fin), NFS4ERR_BAD_STATEID);
}

TEST_F(BackgroundCopyTest, FreeRunningWorkerFinishes)
{
    // The per-poll amount is 0, so polls cannot move the data: they only observe a worker that
    // runs by itself.
    Policy(nas::CopyMode::kAsync, 0, 0, nas::CopyPacing::kFree);
    std::string data(3u << 20, 'w');
    WriteFile(Local("src"), data);
    WriteFile(Local("dst"), "");
    auto r = Start("src", "dst");
    ASSERT_EQ(r->status(), NFS4_OK);
    stateid4 sid = CallbackId(*r, 7);
    std::string fh = Handle(r->op(8));
    uint64_t bytes = 0;
    bool ended = false;
    nfsstat4 fin = NFS4ERR_IO;
    // Each poll is a round trip; the worker needs only a few of them.
    for (int i = 0; i < 100000 && !ended; ++i)
        ASSERT_EQ(Poll(fh, sid, &bytes, &ended, &fin), NFS4_OK);
    // Tells a finished copy from a loop that merely ran out of attempts.
    ASSERT_TRUE(ended);
    EXPECT_EQ(fin, NFS4_OK);
    EXPECT_EQ(ReadFile(Local("dst")), data);
}

TEST_F(BackgroundCopyTest, StopEndsRunningCopies)
{
    Policy(nas::CopyMode::kAsync, 1, 0, nas::CopyPacing::kRate);
    WriteFile(Local("src"), std::string(1u << 20, 'r'));
    WriteFile(Local("dst"), "");
    // Starts from the policy just set, so that only the rate changes. Both calls come before the
    // copy starts.
    nas::CopyPolicy p = app.options().copy;
    p.bytes_per_second = 1000;  // would take about 17 minutes
    app.SetCopyPolicy(p);
    ASSERT_EQ(Start("src", "dst")->status(), NFS4_OK);
    EXPECT_EQ(app.RunningCopies(), 1u);
    // Has to end the copy instead of waiting for it; at 1000 bytes a second, waiting would stall
    // the test.
    app.Stop();
    EXPECT_EQ(app.RunningCopies(), 0u);
}

}  // namespace
}  // namespace nastest

namespace nastest {
namespace {

TEST(CopyNotifyLocations, ConfiguredListIsAnsweredInOrder)
{
    nas::ApplianceOptions o;
    nas::Location name, url, addr;
    name.type = 0;
    name.text = "filer.example";
    url.type = 1;
    url.text = "nfs://filer.example/vol";
    addr.type = 2;
    addr.netid = "tcp";
    addr.addr = "127.9.9.9.8.1";
    // One location of each kind. The list goes in through the options at construction and takes
    // the place of the appliance's own address in the answer.
    o.locations = {name, url, addr};
    nas::TempDir dir;
    nas::Appliance app(o);
    app.AddExport("/vol/ds1", dir.path());
    app.Start();
    WriteFile(dir.path() + "/f", "x");
    Client c(app.address());
    Ops ops;
    ops.Path("/vol/ds1/f").CopyNotify(NetAddr("127.0.0.2"));
    auto r = c.Compound("COPY_NOTIFY", ops);
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->status(), NFS4_OK);
    // The path walk takes results 0 to 3, one for the root and three for the lookups, so
    // COPY_NOTIFY is at 4.
    const auto &ok = r->op(4).nfs_resop4_u.opcopy_notify.COPY_NOTIFY4res_u.cnr_resok;
    EXPECT_EQ(ok.cnr_lease_time.seconds, 90);
    ASSERT_EQ(ok.cnr_source_server.cnr_source_server_len, 3u);
    const netloc4 *l = ok.cnr_source_server.cnr_source_server_val;
    EXPECT_EQ(l[0].nl_type, NL4_NAME);
    // A decoded utf8string carries a length and no terminator, so the text is built from both. The
    // network address further down is a C string and can be compared directly.
    EXPECT_EQ(
        std::string(l[0].netloc4_u.nl_name.utf8string_val, l[0].netloc4_u.nl_name.utf8string_len),
        "filer.example");
    EXPECT_EQ(l[1].nl_type, NL4_URL);
    EXPECT_EQ(l[2].nl_type, NL4_NETADDR);
    EXPECT_STREQ(l[2].netloc4_u.nl_addr.na_r_addr, "127.9.9.9.8.1");
    // A destination that names no readable address is refused.
    Ops bad;
    nas::Location unnamed;
    unnamed.type = 0;
    unnamed.text = "some.host.elsewhere";
    bad.Path("/vol/ds1/f").CopyNotify(unnamed);
    EXPECT_EQ(c.Compound("COPY_NOTIFY", bad)->status(), NFS4ERR_INVAL);
    // Only the first request counts: the refused one left no grant behind.
    EXPECT_EQ(app.Grants(), 1u);
}

}  // namespace
}  // namespace nastest
