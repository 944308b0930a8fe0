/*
 * The clone's engine operations against the in-test server, where replies
 * the appliance simulator never sends are needed: the owner fix-up's
 * refusals, malformed copy status results, the location list's deep copy
 * and replacement, and the destination location the source is told of.
 */
#include <memory>

#include "engine_fixture.h"

namespace {

using Ops = std::vector<uint32_t>;

// Encodes s as an XDR variable-length string: a four-byte big-endian length, the bytes, then zero
// bytes up to a multiple of four. "1000" becomes 00 00 00 04 and its four digits; "100" becomes 00
// 00 00 03, three digits and one zero byte.
std::string xdr_string(const std::string &s)
{
    std::string out;
    uint32_t n = (uint32_t)s.size();
    out += std::string{(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
    out += s;
    // The outer % 4 matters when the size is already a multiple of four: 4 - 0 would add four
    // bytes that a reader takes for the start of the next item. A string of 127 bytes gets 1 here,
    // one of 128 gets none.
    out += std::string((4 - s.size() % 4) % 4, '\0');
    return out;
}

class EngineClone : public EngineWithServer {
  protected:
    // A failed ASSERT here keeps the test body from running, so the tests can take the session to
    // be connected. Those expecting a compound_count() of 0 also rely on the connect leaving no
    // compound recorded.
    void SetUp() override
    {
        EngineWithServer::SetUp();
        ASSERT_EQ(connect_client(), 0);
    }
    /* Compounds received with this tag. */
    size_t count_tag(const std::string &tag)
    {
        size_t n = 0;
        for (const FakeCompound &c : server.compounds())
            n += c.tag == tag;
        return n;
    }
};

/* ---- The owner fix-up ------------------------------------------------------ */

TEST_F(EngineClone, FixUpSendsExactlyTwoValidStringsOn)
{
    const std::string owner127(127, 'o');
    // vals is the raw attribute data and is independent of mask, so a row can make the two
    // disagree. In "fewer bytes than declared" the second string encodes to 12 bytes and is cut to
    // 8: its length word still says 8, but only "1234" follows. The pair at 127 and 128 bytes pins
    // the longest owner and group accepted.
    struct Row {
        const char *what;
        std::vector<uint32_t> mask;
        std::string vals;
        int expected;
    } rows[] = {
        {"numeric", {0, 0x30}, xdr_string("1000") + xdr_string("100"), 0},
        {"names with a domain",
         {0, 0x30},
         xdr_string("alice@example.com") + xdr_string("staff@example.com"),
         0},
        {"an owner of 127 bytes", {0, 0x30}, xdr_string(owner127) + xdr_string("0"), 0},
        {"an owner of 128 bytes", {0, 0x30}, xdr_string(owner127 + "o") + xdr_string("0"), ENOMEM},
        {"a group of 128 bytes", {0, 0x30}, xdr_string("0") + xdr_string(owner127 + "g"), ENOMEM},
        {"only the owner", {0, 0x10}, xdr_string("0"), EINVAL},
        {"a third mask word, even zero", {0, 0x30, 0}, xdr_string("0") + xdr_string("0"), EINVAL},
        {"more bytes than the two strings",
         {0, 0x30},
         xdr_string("0") + xdr_string("0") + "junk",
         EINVAL},
        {"fewer bytes than declared",
         {0, 0x30},
         xdr_string("0") + xdr_string("12345678").substr(0, 8),
         EINVAL},
        {"no group at all", {0, 0x30}, xdr_string("0"), EINVAL},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Replaces the handler of the previous row. It holds row by reference, so it may run only
        // while rows is in scope.
        server.set_handler([&](const COMPOUND4args &args, FakeReply &reply) {
            // The complete good reply comes first and only the GETATTR attributes are then
            // overwritten, so whatever is refused is refused for those attributes alone.
            fake_reply_all_ok(args, reply);
            for (auto &r : reply.results) {
                if (r.resop != OP_GETATTR)
                    continue;
                fattr4 *a = &r.nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes;
                a->attrmask.bitmap4_len = (u_int)row.mask.size();
                a->attrmask.bitmap4_val = reply.words(row.mask);
                a->attr_vals.attrlist4_len = (u_int)row.vals.size();
                a->attr_vals.attrlist4_val = reply.bytes(row.vals);
            }
        });
        // The server's record grows over the whole test. The count taken here lets the erase below
        // drop the compounds of earlier rows, leaving in got what this call alone sent.
        size_t before = server.compound_count();
        EXPECT_EQ(nfs4_fixperms(nps, "/vol/ds1/src", nps, "/vol/ds1/dst"), row.expected);
        std::vector<FakeCompound> got = server.compounds();
        got.erase(got.begin(), got.begin() + (long)before);
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(got[0].tag, "GETATTR");
        // The request asks for both attributes whatever the row answers; the odd masks exist only
        // in the reply.
        EXPECT_EQ(got[0].ops.back().mask, (std::vector<uint32_t>{0, 0x30}));
        // A refused answer must stop the fix-up after the GETATTR: a SETATTR built from
        // half-checked strings would change the owner of the destination.
        if (row.expected != 0) {
            EXPECT_EQ(got.size(), 1u) << "nothing may reach the destination";
            continue;
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].tag, "SETATTR");
        // One LOOKUP for each component of /vol/ds1/dst, then the SETATTR on the handle they lead
        // to.
        EXPECT_EQ(ops_of(got[1]), (Ops{OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_LOOKUP, OP_SETATTR}));
        EXPECT_EQ(got[1].ops.back().mask, (std::vector<uint32_t>{0, 0x30}));
        // Owner and group are passed on undecoded, length words and padding included, so numeric
        // ids and names with a domain take the same path.
        EXPECT_EQ(got[1].ops.back().vals, row.vals) << "the bytes exactly as read";
        // Four bytes of seqid and twelve of opaque data, all zero: the anonymous stateid of NFSv4,
        // which means the SETATTR does not refer to an open of the file.
        EXPECT_EQ(got[1].ops.back().stateid, std::string(16, '\0'));
    }
}

/* ---- Copy status --------------------------------------------------------- */

class EngineCopyStatus : public EngineClone {
  protected:
    // Attaches a copy in progress to the session by hand, so that the status call has a handle and
    // a stateid to ask about without a real copy being started.
    void SetUp() override
    {
        EngineClone::SetUp();
        nfs4_asyncinfo_t *a = get_new_async();
        ASSERT_NE(a, nullptr);
        a->na_fh.nfs_fh4_val = plugin_strdup("dstfh");
        // The length is given separately because a handle is counted bytes, not a C string; the
        // terminator that plugin_strdup adds is not part of it.
        a->na_fh.nfs_fh4_len = 5;
        a->na_stateid.seqid = 7;
        // Without this step the session has no attached copy and nfs4_copystatus answers EINVAL
        // before sending anything, as StatusAndAbortNeedAnAttachedCopy checks.
        insert_async(nps, a);
    }
    /* Every COPY_STATUS answered with this status, count and completion list. */
    void answer(nfsstat4 op_status, uint64_t bytes, std::vector<uint32_t> complete)
    {
        // Captured by value: the handler runs after answer() has returned, when its parameters are
        // gone.
        server.set_handler([=](const COMPOUND4args &args, FakeReply &reply) {
            fake_reply_all_ok(args, reply);
            // COPY_STATUS is the last operation of its compound. A reply ending in anything else
            // is left as the plain success built above.
            nfs_resop4 &r = reply.results.back();
            if (r.resop != OP_COPY_STATUS)
                return;
            // Changes the status of this one result and not that of the compound, which is how a
            // failed result under an OK compound comes about.
            fake_set_status(&r, op_status);
            COPY_STATUS4resok *ok = &r.nfs_resop4_u.opcopy_status.COPY_STATUS4res_u.csr_resok;
            ok->csr_bytes_copied = bytes;
            ok->csr_complete.csr_complete_len = (u_int)complete.size();
            // The list goes in as plain 32-bit words and is only viewed as nfsstat4, so it can
            // carry numbers such as 4 or 12 that the type does not define.
            ok->csr_complete.csr_complete_val = (nfsstat4 *)reply.words(complete);
        });
    }
};

TEST_F(EngineCopyStatus, OutputsOnlyFromAWellFormedResult)
{
    // The completion list decides the outcome: empty means the copy still runs, one entry means it
    // has ended with that status. So {10006} gives done TRUE and NFS4ERR_SERVERFAULT while the
    // call itself still returns 0; a failed copy is not a failed query.
    struct Row {
        const char *what;
        nfsstat4 op_status;
        std::vector<uint32_t> complete;
        int expected;
        length4 bytes;
        bool_t done;
        nfsstat4 stat;
    } rows[] = {
        {"running", NFS4_OK, {}, 0, 4096, FALSE, NFS4_OK},
        {"ended well", NFS4_OK, {0}, 0, 4096, TRUE, NFS4_OK},
        {"ended in failure", NFS4_OK, {10006}, 0, 4096, TRUE, NFS4ERR_SERVERFAULT},
        /* Malformed: the outputs stay as they were. */
        {"a failed result under an OK compound", NFS4ERR_DELAY, {}, EPROTO, 1, FALSE, NFS4_OK},
        {"an undefined final status 4", NFS4_OK, {4}, EPROTO, 1, FALSE, NFS4_OK},
        {"an undefined final status 12", NFS4_OK, {12}, EPROTO, 1, FALSE, NFS4_OK},
        {"a final status in a gap", NFS4_OK, {10002}, EPROTO, 1, FALSE, NFS4_OK},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        answer(row.op_status, 4096, row.complete);
        // Starts at 1 while the server answers 4096, so a call that stored the count before
        // checking the rest of the result would show up in the malformed rows.
        length4 bytes = 1;
        bool_t done = FALSE;
        nfsstat4 stat = NFS4_OK;
        EXPECT_EQ(nfs4_copystatus(nps, &bytes, &done, &stat), row.expected);
        EXPECT_EQ(bytes, row.bytes);
        EXPECT_EQ(done, row.done);
        EXPECT_EQ(stat, row.stat);
    }
    // The copy is addressed by the handle stored in the attached record, not by a path: PUTFH with
    // "dstfh" and no LOOKUP.
    FakeCompound last = server.compounds().back();
    EXPECT_EQ(last.tag, "COPY_STATUS");
    EXPECT_EQ(ops_of(last), (Ops{OP_PUTFH, OP_COPY_STATUS}));
    EXPECT_EQ(last.ops[0].fh, "dstfh");
}

TEST_F(EngineClone, StatusAndAbortNeedAnAttachedCopy)
{
    length4 bytes = 0;
    bool_t done = FALSE;
    nfsstat4 stat = NFS4_OK;
    // The session is connected but nothing was passed to insert_async, so both calls must refuse
    // on their own; the count of 0 at the end shows that they did not ask the server.
    EXPECT_EQ(nfs4_copystatus(nps, &bytes, &done, &stat), EINVAL);
    EXPECT_EQ(nfs4_copyabort(nps), EINVAL);
    EXPECT_EQ(nfs4_copystatus(nullptr, &bytes, &done, &stat), EINVAL);
    EXPECT_EQ(server.compound_count(), 0u);
}

/* ---- Copy notification ----------------------------------------------------- */

/* Answers COPY_NOTIFY with these locations (kept alive by the handler). */
FakeServer::Handler notify_answer(std::vector<netloc4> locs, nfsstat4 op_status = NFS4_OK)
{
    // The reply below points into this vector instead of copying it. Sharing it through a pointer
    // keeps that address the same for copies of the handler and valid as long as one of them
    // exists.
    auto keep = std::make_shared<std::vector<netloc4>>(std::move(locs));
    return [keep, op_status](const COMPOUND4args &args, FakeReply &reply) {
        fake_reply_all_ok(args, reply);
        nfs_resop4 &r = reply.results.back();
        if (r.resop != OP_COPY_NOTIFY)
            return;
        fake_set_status(&r, op_status);
        COPY_NOTIFY4resok *ok = &r.nfs_resop4_u.opcopy_notify.COPY_NOTIFY4res_u.cnr_resok;
        ok->cnr_source_server.cnr_source_server_len = (u_int)keep->size();
        ok->cnr_source_server.cnr_source_server_val = keep->data();
    };
}

// Builds a name or URL location; a type other than NL4_NAME fills the URL arm. The text is
// borrowed, not copied, so it must outlive the location. The callers pass literals.
netloc4 text_loc(netloc_type4 type, const char *text)
{
    netloc4 l;
    memset(&l, 0, sizeof l);
    l.nl_type = type;
    utf8string *s = type == NL4_NAME ? &l.netloc4_u.nl_name : &l.netloc4_u.nl_url;
    s->utf8string_len = (u_int)strlen(text);
    s->utf8string_val = const_cast<char *>(text);
    return l;
}

// Builds a network address location, borrowing both strings. The address is in universal form,
// whose last two numbers are the high and low byte of the port: in 10.1.2.3.8.1 the port is 8 *
// 256 + 1 = 2049, and an ending of .0.0 is port 0.
netloc4 addr_loc(const char *netid, const char *addr)
{
    netloc4 l;
    memset(&l, 0, sizeof l);
    l.nl_type = NL4_NETADDR;
    l.netloc4_u.nl_addr.na_r_netid = const_cast<char *>(netid);
    l.netloc4_u.nl_addr.na_r_addr = const_cast<char *>(addr);
    return l;
}

/* The destination the notices below name. */
const nfs4_dest_loc_t kDest = {"tcp", "10.20.30.40.0.0"};

TEST_F(EngineClone, NotificationKeepsADeepCopyOfTheLocationsInOrder)
{
    server.set_handler(
        notify_answer({text_loc(NL4_NAME, "filer-a"), addr_loc("tcp", "10.1.2.3.8.1"),
                       text_loc(NL4_URL, "nfs://filer-b/")}));
    nfs_fh4 fh = {0, nullptr};
    ASSERT_EQ(nfs4_copynotify(nps, "/a/b.vmdk", nps, &kDest, &fh), 0);
    EXPECT_EQ(std::string(fh.nfs_fh4_val, fh.nfs_fh4_len), "fh:/a/b.vmdk");
    // The handle returned by the call belongs to the caller and comes from the plugin's allocator,
    // so each call in this test is followed by a plugin_free.
    plugin_free(fh.nfs_fh4_val);
    ASSERT_EQ(nps->netloc_len, 3u);
    EXPECT_EQ(nps->netloc_info[0].nl_type, NL4_NAME);
    EXPECT_STREQ(nps->netloc_info[0].netloc4_u.nl_name.utf8string_val, "filer-a");
    // The length leaves out the terminator that the string comparison above relies on: "filer-a"
    // is 7.
    EXPECT_EQ(nps->netloc_info[0].netloc4_u.nl_name.utf8string_len, 7u);
    EXPECT_STREQ(nps->netloc_info[1].netloc4_u.nl_addr.na_r_netid, "tcp");
    EXPECT_STREQ(nps->netloc_info[1].netloc4_u.nl_addr.na_r_addr, "10.1.2.3.8.1");
    EXPECT_STREQ(nps->netloc_info[2].netloc4_u.nl_url.utf8string_val, "nfs://filer-b/");
    FakeCompound c = server.compounds().back();
    EXPECT_EQ(c.tag, "COPY_NOTIFY");
    // GETFH stands before COPY_NOTIFY in the same compound, so one round trip yields both the
    // source handle and the locations.
    EXPECT_EQ(ops_of(c), (Ops{OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_GETFH, OP_COPY_NOTIFY}));

    /* A second notice replaces the list; an empty answer leaves none. */
    server.set_handler(notify_answer({}));
    ASSERT_EQ(nfs4_copynotify(nps, "/a/b.vmdk", nps, &kDest, &fh), 0);
    plugin_free(fh.nfs_fh4_val);
    EXPECT_EQ(nps->netloc_len, 0u);
    EXPECT_EQ(nps->netloc_info, nullptr);

    /* A failed COPY_NOTIFY result under an OK compound is malformed. */
    server.set_handler(notify_answer({text_loc(NL4_NAME, "x")}, NFS4ERR_INVAL));
    // The old pointer was freed above. Clearing it keeps the plugin_free after the failing call
    // from releasing it a second time, should that call leave fh alone.
    fh = {0, nullptr};
    EXPECT_EQ(nfs4_copynotify(nps, "/a/b.vmdk", nps, &kDest, &fh), EPROTO);
    plugin_free(fh.nfs_fh4_val);
    EXPECT_EQ(nps->netloc_len, 0u);
}

TEST_F(EngineClone, NotificationUnderEveryFailingAllocation)
{
    server.set_handler(
        notify_answer({text_loc(NL4_NAME, "filer-a"), addr_loc("tcp", "10.1.2.3.8.1"),
                       text_loc(NL4_URL, "nfs://filer-b/")}));
    // Round n makes the n-th allocation of the call fail. The loop ends with the first round in
    // which the call needs fewer than n, so each allocation has been refused once by then.
    for (unsigned long n = 1;; n++) {
        SCOPED_TRACE(n);
        nfs_fh4 fh = {0, nullptr};
        unsigned long base = gPlugin_alloc_count;
        // The counter runs on over the whole process, so the point of failure is relative: with a
        // base of 120 and n = 3, allocation 123 fails.
        gPlugin_alloc_fail_at = base + n;
        int rc = nfs4_copynotify(nps, "/a/b.vmdk", nps, &kDest, &fh);
        // Switched off at once, so that the clean-up and later rounds do not meet the failure.
        gPlugin_alloc_fail_at = 0;
        plugin_free(fh.nfs_fh4_val);
        // A refused allocation is counted too. Fewer than n therefore means the failure point was
        // not reached, and the call must have succeeded in full.
        if (gPlugin_alloc_count - base < n) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(nps->netloc_len, 3u);
            break;
        }
        /* 71 when the reply check could not fold the GETFH, else 12. */
        EXPECT_TRUE(rc == ENOMEM || rc == EPROTO) << rc;
        /* Whatever failed, no half list remains (the leak check sees the rest). */
        EXPECT_TRUE(nps->netloc_len == 0 || nps->netloc_len == 3u);
        if (nps->netloc_len == 0) {
            EXPECT_EQ(nps->netloc_info, nullptr);
        }
        // Bounds the loop if the call keeps allocating without reaching a full success.
        ASSERT_LT(n, 200u);
    }
}

/* The destination is named numerically: a host name by the address its session reached. */
TEST_F(EngineClone, DestinationLocationIsNumeric)
{
    // The expected address is the given one with port 0 appended. An IPv6 zone such as %eth0 is
    // cut off, since it has a meaning only on this host, and the netid follows the address family.
    struct Row {
        const char *given;
        const char *uaddr; /* null: the test server's address */
        const char *netid;
    } rows[] = {
        {"10.20.30.40", "10.20.30.40.0.0", "tcp"},
        {"fd00::5", "fd00::5.0.0", "tcp6"},
        {"fe80::1%eth0", "fe80::1.0.0", "tcp6"},
        /* A name: the connected address, that of the test's server. */
        {"appliance.invalid", nullptr, "tcp"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.given);
        plugin_free(plugin.ps_rem_ip);
        // Allocated like the string it replaces, because the next round hands it to plugin_free.
        plugin.ps_rem_ip = plugin_strdup(row.given);
        nfs4_dest_loc_t loc;
        ASSERT_EQ(nfs4_dest_location(nps, &loc), 0);
        EXPECT_EQ(std::string(loc.dl_uaddr),
                  row.uaddr != nullptr ? row.uaddr : server.address() + ".0.0");
        EXPECT_STREQ(loc.dl_netid, row.netid);
    }
    EXPECT_EQ(nfs4_dest_location(nps, nullptr), EINVAL);

    /* The revoke names the location it is given; without one nothing is sent. */
    size_t sent = server.compound_count();
    EXPECT_EQ(nfs4_copyrevoke(nps, "/a", nullptr), EINVAL);
    EXPECT_EQ(server.compound_count(), sent);
    EXPECT_EQ(nfs4_copyrevoke(nps, "/a", &kDest), 0);
    FakeCompound c = server.compounds().back();
    EXPECT_EQ(c.tag, "COPY_REVOKE");
    EXPECT_EQ(ops_of(c), (Ops{OP_PUTROOTFH, OP_LOOKUP, OP_GETFH, OP_COPY_REVOKE}));
}

/* ---- The destination open --------------------------------------------------- */

TEST_F(EngineClone, PreCopyRefusesAPathWithoutAName)
{
    // None of these has a component left once empty and "." parts are skipped, so there is no name
    // to open and the call must refuse before sending.
    for (const char *path : {"/", "", "/./"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(nfs4_pre_copy(nps, path, 0), EINVAL);
    }
    EXPECT_EQ(nfs4_pre_copy(nullptr, "/a", 0), EINVAL);
    EXPECT_EQ(nfs4_pre_copy(nps, nullptr, 0), EINVAL);
    EXPECT_EQ(server.compound_count(), 0u);
}

TEST_F(EngineClone, OpenResultWithAnotherDelegationIsMalformed)
{
    // The OPEN keeps its success status and only the delegation type is changed, so the refusal
    // has to come from looking inside the result.
    server.set_handler([](const COMPOUND4args &args, FakeReply &reply) {
        fake_reply_all_ok(args, reply);
        for (auto &r : reply.results) {
            if (r.resop == OP_OPEN)
                r.nfs_resop4_u.opopen.OPEN4res_u.resok4.delegation.delegation_type =
                    OPEN_DELEGATE_NONE_EXT;
        }
    });
    EXPECT_EQ(nfs4_pre_copy(nps, "/vol/ds1/new", 0), EPROTO);
    EXPECT_EQ(count_tag("PRE_COPY_STEP1"), 1u);
    // The second step must not follow an OPEN whose result was not understood.
    EXPECT_EQ(count_tag("PRE_COPY_STEP2"), 0u);
}

}  // namespace
