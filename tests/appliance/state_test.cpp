// Client and open state: SETCLIENTID / SETCLIENTID_CONFIRM / RENEW, OPEN
// with CREATE, OPEN_CONFIRM, CLOSE and DELEGRETURN with their seqid and
// stateid checks (RFC 7530 section 9.1.7).
#include <sys/stat.h>

#include <cstring>

#include "fixture.h"

namespace nastest {
namespace {

// Sends hand-built compounds to a running appliance and checks the reply status along with the
// state the appliance then reports: confirmed clients, open states, delegations and recorded
// operations. A test first obtains a confirmed client id, opens a file under an owner name, and
// feeds the stateid and file handle from that reply into the later compounds. Order matters
// throughout, because an owner's seqid moves on with its operations, and with some refusals too,
// so inserting or removing a compound shifts the numbers after it. A second fixture runs the same
// kind of exchange with open confirmation off and read delegations on.
class StateTest : public ApplianceTest {
  protected:
    // OPEN (create) as the plugin sends it; returns the reply.
    std::unique_ptr<Reply> OpenNew(uint64_t id, const std::string &owner, const std::string &name,
                                   uint32_t seqid = 0, int createmode = 0)
    {
        Ops ops;
        // The path yields PUTROOTFH and two LOOKUPs, so OPEN is operation 3 of the reply and GETFH
        // operation 4; the tests below index by these positions.
        ops.Path("/vol/ds1").Open(seqid, id, owner, name, createmode).GetFh();
        return Run("PRE_COPY_STEP1", ops);
    }
};

TEST_F(StateTest, ClientIdsNeedConfirmation)
{
    Ops set;
    set.SetClientId("me", "verifier");
    auto r = Run("SETCLIENTID", set);
    ASSERT_EQ(r->status(), NFS4_OK);
    const auto &ok = r->op(0).nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.resok4;
    uint64_t id = ok.clientid;
    // The confirm verifier is eight raw bytes without a terminator, so its length has to be given.
    std::string confirm(ok.setclientid_confirm, 8);
    Ops renew;
    renew.Renew(id);
    EXPECT_EQ(Run("RENEW", renew)->status(), NFS4ERR_STALE_CLIENTID);  // not yet confirmed
    EXPECT_EQ(OpenNew(id, "o", "f")->status(), NFS4ERR_STALE_CLIENTID);
    Ops wrong;
    // Right client id, wrong verifier: one flipped bit must be enough to refuse it.
    std::string bad = confirm;
    bad[0] ^= 1;
    wrong.SetClientIdConfirm(id, bad);
    EXPECT_EQ(Run("SETCLIENTID_CONFIRM", wrong)->status(), NFS4ERR_STALE_CLIENTID);
    Ops unknown;
    // The reverse case: the right verifier under an id that was not handed out here.
    unknown.SetClientIdConfirm(id + 1000, confirm);
    EXPECT_EQ(Run("SETCLIENTID_CONFIRM", unknown)->status(), NFS4ERR_STALE_CLIENTID);
    Ops conf;
    // The two refusals above must leave the pending client in place, or this correct pair would
    // fail as well.
    conf.SetClientIdConfirm(id, confirm);
    EXPECT_EQ(Run("SETCLIENTID_CONFIRM", conf)->status(), NFS4_OK);
    // The very compound that was refused before; only the confirmation has happened in between.
    EXPECT_EQ(Run("RENEW", renew)->status(), NFS4_OK);
    Ops other;
    other.Renew(id ^ 0xffff);
    EXPECT_EQ(Run("RENEW", other)->status(), NFS4ERR_STALE_CLIENTID);
    EXPECT_EQ(app.ConfirmedClients(), 1u);
    auto rec = app.Records()[0].ops[0];
    EXPECT_EQ(rec.owner, "me");
    EXPECT_EQ(rec.verifier, "verifier");
    EXPECT_EQ(rec.cb_netid, "tcp");
}

TEST_F(StateTest, PluginSequenceCreatesConfirmsAndCloses)
{
    uint64_t id = Clientid();
    auto r = OpenNew(id, "owner", "new.vmdk");
    ASSERT_EQ(r->status(), NFS4_OK);
    const auto &ok = OpenOk(*r, 3);
    EXPECT_EQ(ok.rflags & OPEN4_RESULT_CONFIRM, OPEN4_RESULT_CONFIRM);
    EXPECT_EQ(ok.delegation.delegation_type, OPEN_DELEGATE_NONE);
    struct stat st;
    ASSERT_EQ(stat(Local("new.vmdk").c_str(), &st), 0);
    // 0744 is the mode the OPEN carried, as the recorded attributes at the end of the test show;
    // the mask strips the file type bits.
    EXPECT_EQ(st.st_mode & 07777, 0744u);
    stateid4 sid = ok.stateid;
    std::string fh = Handle(r->op(4));
    // CLOSE before the confirmation is refused and consumes nothing.
    Ops early;
    early.PutFh(fh).Close(1, sid);
    EXPECT_EQ(Run("PRE_COPY_STEP2", early)->status(), NFS4ERR_BAD_STATEID);
    Ops badseq;
    // The OPEN used seqid 0, so 1 is due. A BAD_SEQID refusal uses up no number, which is why the
    // correct confirmation below still carries 1.
    badseq.PutFh(fh).OpenConfirm(sid, 5);
    EXPECT_EQ(Run("PRE_COPY_STEP1.5", badseq)->status(), NFS4ERR_BAD_SEQID);
    Ops confirm;
    confirm.PutFh(fh).OpenConfirm(sid, 1);
    auto c = Run("PRE_COPY_STEP1.5", confirm);
    ASSERT_EQ(c->status(), NFS4_OK);
    stateid4 confirmed =
        c->op(1).nfs_resop4_u.opopen_confirm.OPEN_CONFIRM4res_u.resok4.open_stateid;
    // Confirming moves the stateid one generation on; from here the client must use the new one.
    EXPECT_EQ(confirmed.seqid, sid.seqid + 1);
    // The old stateid is now outdated.
    Ops old;
    // Seqid 2 is the right next number after OPEN 0 and OPEN_CONFIRM 1, so the refusal can only
    // come from the outdated stateid.
    old.PutFh(fh).Close(2, sid);
    EXPECT_EQ(Run("PRE_COPY_STEP2", old)->status(), NFS4ERR_OLD_STATEID);
    Ops close;
    close.PutFh(fh).Close(3, confirmed);  // OLD_STATEID consumed seqid 2
    auto d = Run("PRE_COPY_STEP2", close);
    ASSERT_EQ(d->status(), NFS4_OK);
    EXPECT_EQ(app.OpenStates(), 0u);
    // A resent CLOSE (same seqid) is answered from the replay cache.
    auto again = Run("PRE_COPY_STEP2", close);
    // The state is already gone, so executing the CLOSE anew would give BAD_STATEID, as the next
    // compound shows; OK proves the stored reply was used.
    EXPECT_EQ(again->status(), NFS4_OK);
    Ops next;
    // Seqid 9 does not match the stored reply's 3, so the closed stateid is judged on its own and
    // no longer exists.
    next.PutFh(fh).Close(9, confirmed);
    EXPECT_EQ(Run("PRE_COPY_STEP2", next)->status(), NFS4ERR_BAD_STATEID);
    auto recs = app.Records();
    EXPECT_EQ(recs[0 + 2].ops[3].seqid, 0u);  // after SETCLIENTID and its confirm
    EXPECT_EQ(recs[2].ops[3].name, "new.vmdk");
    EXPECT_EQ(recs[2].ops[3].createmode, 0);
    // Bit 1 of word 1 is attribute 32 + 1 = 33, the mode, whose value is the single XDR word
    // checked next.
    EXPECT_EQ(recs[2].ops[3].mask, (std::vector<uint32_t>{0, 2, 0}));
    EXPECT_EQ(recs[2].ops[3].attr_vals, U32Bytes(0744));
}

TEST_F(StateTest, GuardedCreateOfAnExistingFileFails)
{
    uint64_t id = Clientid();
    WriteFile(Local("there"), "old");
    EXPECT_EQ(OpenNew(id, "a", "there", 0, 1)->status(), NFS4ERR_EXIST);
    // Another owner name for each OPEN in this test keeps seqid 0 valid: a refused OPEN may have
    // used up its owner's number.
    auto r = OpenNew(id, "b", "there", 0, 0);  // UNCHECKED4 opens it
    EXPECT_EQ(r->status(), NFS4_OK);
    EXPECT_EQ(ReadFile(Local("there")), "old");
    Ops nocreate;
    // A createmode of -1 makes this an OPEN without create, so the missing name is an error
    // instead of a new file.
    nocreate.Path("/vol/ds1").Open(0, id, "c", "missing", -1);
    EXPECT_EQ(Run("OPEN", nocreate)->status(), NFS4ERR_NOENT);
    Ops dir;
    // The export directory itself, opened as a name within its parent; asking for creation does
    // not hide that it is a directory.
    dir.Path("/vol").Open(0, id, "d", "ds1", 0);
    EXPECT_EQ(Run("OPEN", dir)->status(), NFS4ERR_ISDIR);
}

// OPEN creates with mode and size only; its attributes are refused as
// SETATTR refuses them, and a refusal consumes the owner's seqid.
TEST_F(StateTest, CreateAttributesAreModeAndSize)
{
    uint64_t id = Clientid();
    // Values are packed in attribute order: size (bit 4 of word 0) takes eight bytes, then mode
    // (bit 1 of word 1) takes four. The short row gives size four of its eight bytes; the trailing
    // row leaves four bytes over after mode.
    const AttrCase cases[] = {
        {"size and mode", {1u << 4, 1u << 1}, U64Bytes(4096) + U32Bytes(0600), NFS4_OK},
        {"owner, settable only by SETATTR", {0, 1u << 4}, U32Bytes(1) + "0\0\0\0", NFS4ERR_INVAL},
        {"unknown attribute", {0, 0, 1u << 30}, U32Bytes(1), NFS4ERR_ATTRNOTSUPP},
        {"short value", {1u << 4}, U32Bytes(1), NFS4ERR_BADXDR},
        {"trailing bytes", {0, 1u << 1}, U32Bytes(0600) + U32Bytes(1), NFS4ERR_BADXDR},
    };
    uint32_t seqid = 0;
    for (const auto &c : cases) {
        // A new name per row, f0, f1 and so on, so that a file made by one row cannot pass for the
        // result of another.
        std::string name = std::string("f") + std::to_string(seqid);
        Ops ops;
        ops.Path("/vol/ds1").Open(seqid, id, "owner", name);
        auto &how = ops.args.back().nfs_argop4_u.opopen.openhow.openflag4_u.how;
        auto &attrs = how.createhow4_u.createattrs;
        // The operation will point into these two copies, so they have to stay alive and unchanged
        // until Run has sent it.
        std::vector<uint32_t> mask = c.mask;
        std::string vals = c.vals;
        attrs.attrmask.bitmap4_len = static_cast<u_int>(mask.size());
        attrs.attrmask.bitmap4_val = mask.data();
        attrs.attr_vals.attrlist4_len = static_cast<u_int>(vals.size());
        attrs.attr_vals.attrlist4_val = &vals[0];
        auto r = Run("OPEN", ops);
        ASSERT_EQ(r->status(), c.status) << c.what;
        struct stat st;
        // The file must exist exactly when the OPEN succeeded: a refused attribute may not leave
        // an empty file behind.
        EXPECT_EQ(stat(Local(name).c_str(), &st) == 0, c.status == NFS4_OK) << c.what;
        if (c.status == NFS4_OK) {
            EXPECT_EQ(st.st_size, 4096);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            // The reply lists the attributes that were really set, which here must be the
            // requested mask word for word.
            const bitmap4 &set = OpenOk(*r, 3).attrset;
            EXPECT_EQ(std::vector<uint32_t>(set.bitmap4_val, set.bitmap4_val + set.bitmap4_len),
                      c.mask);
        }
        ++seqid;  // the owner is not yet confirmed: any seqid goes, but each one is taken
    }
}

// An exclusive create resent with its verifier opens the file it made; with
// another verifier it finds the file there. An OPEN whose share conflicts
// with another owner's (its access denied, or denying their access) is
// refused.
TEST_F(StateTest, ExclusiveCreateRetriesAndShareDenials)
{
    uint64_t id = Clientid();
    // The verifier shares a union with the create attributes, so the mode is switched before it is
    // written. Eight bytes are copied, hence the eight-character literals below.
    auto exclusive = [&](const std::string &owner, const char *verf) {
        Ops ops;
        ops.Path("/vol/ds1").Open(0, id, owner, "x");
        auto &how = ops.args.back().nfs_argop4_u.opopen.openhow.openflag4_u.how;
        how.mode = EXCLUSIVE4;
        std::memcpy(how.createhow4_u.createverf, verf, 8);
        return Run("OPEN", ops)->status();
    };
    EXPECT_EQ(exclusive("a", "verifier"), NFS4_OK);
    // The verifier alone marks a retry: the owner name differs from the first and the OPEN still
    // succeeds.
    EXPECT_EQ(exclusive("b", "verifier"), NFS4_OK);
    EXPECT_EQ(exclusive("c", "another!"), NFS4ERR_EXIST);

    auto open = [&](const std::string &owner, uint32_t access, uint32_t deny) {
        Ops ops;
        ops.Path("/vol/ds1").Open(0, id, owner, "x", -1, access);
        ops.args.back().nfs_argop4_u.opopen.share_deny = deny;
        return Run("OPEN", ops)->status();
    };
    // Owners a and b still have the file open for reading, which this OPEN wants to deny.
    EXPECT_EQ(open("d", OPEN4_SHARE_ACCESS_WRITE, OPEN4_SHARE_DENY_READ), NFS4ERR_SHARE_DENIED);
    // This one must succeed before the next check, which needs a writer in place for DENY_WRITE to
    // conflict with.
    EXPECT_EQ(open("w", OPEN4_SHARE_ACCESS_WRITE, OPEN4_SHARE_DENY_NONE), NFS4_OK);
    EXPECT_EQ(open("e", OPEN4_SHARE_ACCESS_READ, OPEN4_SHARE_DENY_WRITE), NFS4ERR_SHARE_DENIED);
    EXPECT_EQ(open("f", OPEN4_SHARE_ACCESS_READ, OPEN4_SHARE_DENY_NONE), NFS4_OK);
}

TEST_F(StateTest, SeqidsOfAConfirmedOwnerMustAdvanceByOne)
{
    uint64_t id = Clientid();
    auto r = OpenNew(id, "owner", "f");
    std::string fh = Handle(r->op(4));
    Ops confirm;
    confirm.PutFh(fh).OpenConfirm(OpenOk(*r, 3).stateid, 1);
    auto c = Run("PRE_COPY_STEP1.5", confirm);
    ASSERT_EQ(c->status(), NFS4_OK);
    // Seqid 1 was last used by the OPEN_CONFIRM. An OPEN carrying it is a different operation, so
    // the stored reply does not answer it.
    EXPECT_EQ(OpenNew(id, "owner", "g", 1)->status(), NFS4ERR_BAD_SEQID);  // replay of another op
    EXPECT_EQ(OpenNew(id, "owner", "g", 7)->status(), NFS4ERR_BAD_SEQID);
    // Open 0 and confirm 1 make 2 the next number; neither refusal above moved it.
    auto g = OpenNew(id, "owner", "g", 2);
    ASSERT_EQ(g->status(), NFS4_OK);
    EXPECT_EQ(OpenOk(*g, 3).rflags & OPEN4_RESULT_CONFIRM, 0u);  // the owner is confirmed
    // The same OPEN resent is a replay: same stateid, no new state.
    size_t states = app.OpenStates();
    auto replay = OpenNew(id, "owner", "g", 2);
    ASSERT_EQ(replay->status(), NFS4_OK);
    // Compares the 12 bytes that identify the state, leaving the generation number out.
    EXPECT_EQ(std::memcmp(OpenOk(*replay, 3).stateid.other, OpenOk(*g, 3).stateid.other, 12), 0);
    EXPECT_EQ(app.OpenStates(), states);
}

class NoConfirmDelegTest : public ApplianceTest {
  protected:
    // Static because it runs to build the base class's argument, before any part of this object
    // exists.
    static nas::ApplianceOptions Opts()
    {
        nas::ApplianceOptions o;
        o.open_confirm = false;
        o.read_delegation = true;
        return o;
    }
    NoConfirmDelegTest() : ApplianceTest(Opts()) {}
};

TEST_F(NoConfirmDelegTest, ReadDelegationIsReturnedAndCloseNeedsNoConfirm)
{
    uint64_t id = Clientid();
    Ops ops;
    ops.Path("/vol/ds1").Open(0, id, "owner", "f", 0).GetFh();
    auto r = Run("PRE_COPY_STEP1", ops);
    ASSERT_EQ(r->status(), NFS4_OK);
    const auto &ok = OpenOk(*r, 3);
    EXPECT_EQ(ok.rflags & OPEN4_RESULT_CONFIRM, 0u);
    ASSERT_EQ(ok.delegation.delegation_type, OPEN_DELEGATE_READ);
    stateid4 deleg = ok.delegation.open_delegation4_u.read.stateid;
    EXPECT_EQ(app.Delegations(), 1u);
    std::string fh = Handle(r->op(4));
    Ops bad;
    // One flipped bit in the last byte names no delegation; the refusal must leave the real one
    // outstanding for the next compound.
    stateid4 wrong = deleg;
    wrong.other[11] ^= 1;
    bad.PutFh(fh).DelegReturn(wrong);
    EXPECT_EQ(Run("PRE_COPY_STEP2", bad)->status(), NFS4ERR_BAD_STATEID);
    Ops done;
    // DELEGRETURN carries no seqid, so the CLOSE follows the OPEN's 0 with 1 although another
    // operation stands before it.
    done.PutFh(fh).DelegReturn(deleg).Close(1, ok.stateid);
    EXPECT_EQ(Run("PRE_COPY_STEP2", done)->status(), NFS4_OK);
    EXPECT_EQ(app.Delegations(), 0u);
    EXPECT_EQ(app.OpenStates(), 0u);
}

TEST_F(StateTest, ConfirmedClientReplacesItsEarlierIncarnation)
{
    uint64_t first = 0, second = 0;
    ASSERT_TRUE(client->SetupClient(&first, "same-name"));
    Ops set;
    // The same client name with a new verifier is how a restarted client presents itself, so it
    // gets a new id.
    set.SetClientId("same-name", "newverif");
    auto r = Run("SETCLIENTID", set);
    const auto &ok = r->op(0).nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.resok4;
    second = ok.clientid;
    EXPECT_NE(first, second);
    Ops conf;
    conf.SetClientIdConfirm(second, std::string(ok.setclientid_confirm, 8));
    ASSERT_EQ(Run("SETCLIENTID_CONFIRM", conf)->status(), NFS4_OK);
    Ops renew;
    // Confirming the second id is what retires the first; the count below shows a replacement, not
    // an addition.
    renew.Renew(first);
    EXPECT_EQ(Run("RENEW", renew)->status(), NFS4ERR_STALE_CLIENTID);
    EXPECT_EQ(app.ConfirmedClients(), 1u);
}

}  // namespace
}  // namespace nastest
