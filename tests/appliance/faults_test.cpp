// Fault injection: NFS4ERR_DELAY for the next compounds (by tag or
// operation, answered by the first OPEN/OPEN_CONFIRM/CLOSE with its seqid
// consumed), a chosen status for an operation, NULL refused, delayed
// replies, dropped connections and raw reply bytes.
#include <chrono>

#include "fixture.h"

namespace nastest {
namespace {

class FaultsTest : public ApplianceTest {};

TEST_F(FaultsTest, DelayForTheNextCompoundsAnsweredByTheFirstOperation)
{
    app.InjectDelay({2});
    for (int i = 0; i < 3; ++i) {
        Ops ops;
        ops.Path("/vol/ds1").GetFh();
        auto r = Run("MOUNT", ops);
        if (i < 2) {
            EXPECT_EQ(r->status(), NFS4ERR_DELAY) << i;
            EXPECT_EQ(r->count(), 1u) << i;
            EXPECT_EQ(r->op(0).resop, OP_PUTROOTFH);
        } else {
            EXPECT_EQ(r->status(), NFS4_OK);
        }
    }
}

TEST_F(FaultsTest, DelayFiltersByTagAndOperation)
{
    app.InjectDelay({1, "XSTAT"});
    app.InjectDelay({1, "", OP_GETATTR});
    Ops mount;
    mount.Path("/vol/ds1").GetFh();
    EXPECT_EQ(Run("MOUNT", mount)->status(), NFS4_OK);
    Ops stat;
    stat.Path("/vol/ds1").GetAttr({0x10});
    EXPECT_EQ(Run("XSTAT", stat)->status(), NFS4ERR_DELAY);    // the tag fault
    EXPECT_EQ(Run("GETATTR", stat)->status(), NFS4ERR_DELAY);  // the operation fault
    EXPECT_EQ(Run("GETATTR", stat)->status(), NFS4_OK);
}

// every=2: DELAY and OK in turn among the matching compounds, until the
// delays are spent; other compounds neither meet nor advance it.
TEST_F(FaultsTest, DelayForOneMatchingCompoundInK)
{
    app.InjectDelay({3, "MOUNT", -1, false, 2});
    Ops ops;
    ops.Path("/vol/ds1").GetFh();
    std::vector<uint32_t> statuses;
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(Run("OTHER", ops)->status(), NFS4_OK);
        statuses.push_back(Run("MOUNT", ops)->status());
    }
    const uint32_t d = NFS4ERR_DELAY;
    EXPECT_EQ(statuses, (std::vector<uint32_t>{d, 0, d, 0, d, 0, 0}));
}

TEST_F(FaultsTest, DelayOnOpenLetsEarlierOperationsSucceedAndConsumesTheSeqid)
{
    uint64_t id = Clientid();
    // Make a confirmed owner whose last seqid is 1.
    Ops first;
    first.Path("/vol/ds1").Open(0, id, "owner", "a").GetFh();
    auto r = Run("PRE_COPY_STEP1", first);
    ASSERT_EQ(r->status(), NFS4_OK);
    Ops confirm;
    confirm.PutFh(Handle(r->op(4))).OpenConfirm(OpenOk(*r, 3).stateid, 1);
    ASSERT_EQ(Run("PRE_COPY_STEP1.5", confirm)->status(), NFS4_OK);

    app.InjectDelay({1});
    Ops open;
    open.Path("/vol/ds1").Open(2, id, "owner", "b").GetFh();
    auto d = Run("PRE_COPY_STEP1", open);
    EXPECT_EQ(d->status(), NFS4ERR_DELAY);
    ASSERT_EQ(d->count(), 4u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(d->op_status(i), NFS4_OK);
    EXPECT_EQ(d->op(3).resop, OP_OPEN);
    // Seqid 2 was consumed: the retry carries 3, as the plugin renumbers it.
    Ops retry;
    retry.Path("/vol/ds1").Open(3, id, "owner", "b").GetFh();
    EXPECT_EQ(Run("PRE_COPY_STEP1", retry)->status(), NFS4_OK);
    Ops stale;
    stale.Path("/vol/ds1").Open(3, id, "owner", "c").GetFh();
    EXPECT_EQ(Run("PRE_COPY_STEP1", stale)->status(), NFS4_OK);  // a replay of seqid 3
    Ops skipped;
    skipped.Path("/vol/ds1").Open(9, id, "owner", "c").GetFh();
    EXPECT_EQ(Run("PRE_COPY_STEP1", skipped)->status(), NFS4ERR_BAD_SEQID);
}

TEST_F(FaultsTest, ChosenStatusForAnOperation)
{
    uint64_t id = Clientid();
    WriteFile(Local("f"), "x");
    app.InjectStatus({OP_SETATTR, NFS4ERR_NOTSUPP, 1, 77});
    Ops owner;
    owner.Path("/vol/ds1/f")
        .SetAttr({0, 0x30}, U32Bytes(1) + "0" + std::string(3, '\0') + U32Bytes(1) + "0" +
                                std::string(3, '\0'));
    EXPECT_EQ(Run("SETATTR", owner)->status(), NFS4_OK);  // not the reservation
    Ops reserve;
    reserve.Path("/vol/ds1/f").SetAttr({0, 0, 0x2000}, U32Bytes(1));
    EXPECT_EQ(Run("SPACE_RESERVE", reserve)->status(), NFS4ERR_NOTSUPP);
    EXPECT_EQ(Run("SPACE_RESERVE", reserve)->status(), NFS4_OK);  // count 1 used up

    // NFS4ERR_SHARE_DENIED on CLOSE, every time until cleared.
    app.InjectStatus({OP_CLOSE, NFS4ERR_SHARE_DENIED});
    std::string fh;
    EXPECT_EQ(client->CreateFile(id, "/vol/ds1", "g", 0, &fh), NFS4ERR_SHARE_DENIED);
    EXPECT_EQ(client->CreateFile(id, "/vol/ds1", "h", 0, &fh), NFS4ERR_SHARE_DENIED);
    EXPECT_EQ(app.OpenStates(), 2u);  // the refused CLOSEs closed nothing
    app.ClearFaults();
    EXPECT_EQ(client->CreateFile(id, "/vol/ds1", "i", 0, &fh), NFS4_OK);
}

TEST_F(FaultsTest, NullRefusedAndRepliesDelayed)
{
    app.RefuseNull(true);
    ReplyHeader h;
    ASSERT_TRUE(client->Null(&h));
    EXPECT_EQ(h.accept_stat, 1u);  // PROG_UNAVAIL
    app.RefuseNull(false);
    ASSERT_TRUE(client->Null(&h));
    EXPECT_EQ(h.accept_stat, 0u);
    app.DelayReplies(std::chrono::milliseconds(60));
    auto start = std::chrono::steady_clock::now();
    Ops ops;
    ops.PutRootFh();
    EXPECT_EQ(Run("MOUNT", ops)->status(), NFS4_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

TEST_F(FaultsTest, ConnectionDroppedBeforeOrAfterAnOperation)
{
    uint64_t id = Clientid();
    app.InjectDrop({OP_GETFH, false});
    Ops before;
    before.Path("/vol/ds1").Open(0, id, "o1", "before").GetFh();
    EXPECT_FALSE(client->Compound("PRE_COPY_STEP1", before)->ok);
    auto rec = app.Records().back();
    EXPECT_EQ(rec.performed, 4u);  // the OPEN was performed, GETFH not
    EXPECT_EQ(app.OpenStates(), 1u);

    client = std::make_unique<Client>(app.address());
    app.InjectDrop({OP_OPEN, true});
    Ops after;
    after.Path("/vol/ds1").Open(0, id, "o2", "after").GetFh();
    EXPECT_FALSE(client->Compound("PRE_COPY_STEP1", after)->ok);
    EXPECT_EQ(app.Records().back().performed, 4u);
    EXPECT_EQ(app.OpenStates(), 2u);

    // Other connections and later ones are not affected.
    client = std::make_unique<Client>(app.address());
    Ops ok;
    ok.Path("/vol/ds1/after").GetFh();
    EXPECT_EQ(Run("GETFH", ok)->status(), NFS4_OK);
}

TEST_F(FaultsTest, RawReplyBytesReplaceTheResults)
{
    // COMPOUND4res with status 0, empty tag and one result of operation 24,
    // although two operations were sent: a wrong result count.
    std::string raw = U32Bytes(0) + U32Bytes(0) + U32Bytes(1) + U32Bytes(24) + U32Bytes(0);
    app.InjectRawReply({raw, 1, "MOUNT"});
    Ops ops;
    ops.PutRootFh().GetFh();
    auto other = client->Compound("OTHER", ops);
    EXPECT_EQ(other->count(), 2u);  // the tag filter spares it
    std::string fh;
    Ops mount;
    mount.PutRootFh().GetFh();
    auto r = client->Compound("MOUNT", mount);
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->count(), 1u);
    // A location of type 3 cannot be decoded by the client.
    std::string bad_loc = U32Bytes(0) + U32Bytes(0) + U32Bytes(1) + U32Bytes(59) + U32Bytes(0) +
                          U64Bytes(90) + U32Bytes(0) + U32Bytes(1) + U32Bytes(3);
    app.InjectRawReply({bad_loc});
    auto b = client->Compound("COPY_NOTIFY", mount);
    EXPECT_TRUE(b->hdr.accept_stat == 0 && !b->ok);
    // An over-long handle likewise.
    std::string long_fh = U32Bytes(0) + U32Bytes(0) + U32Bytes(1) + U32Bytes(10) + U32Bytes(0) +
                          U32Bytes(129) + std::string(132, 'h');
    app.InjectRawReply({long_fh});
    EXPECT_FALSE(client->Compound("MOUNT", mount)->ok);
    EXPECT_EQ(app.Records().size(), 4u);  // every compound was still performed and recorded
}

}  // namespace
}  // namespace nastest
