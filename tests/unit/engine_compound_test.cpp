/*
 * The COMPOUND engine without a peer: path splitting, the reply check and
 * its folding into the session, renumbering before a retry, and the
 * single-result readers, on hand-built requests and replies.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "nfs4.h"
#include "plugin_util.h"

namespace {

/* ---- num_levels ---------------------------------------------------------- */

std::string path_of(int components)
{
    // Builds a path of exactly that many components: path_of(3) is "/d0/d1/d2".
    std::string p;
    for (int i = 0; i < components; i++)
        p += "/d" + std::to_string(i);
    return p;
}

TEST(NumLevels, SplitsSkippingEmptyAndDotComponents)
{
    // Only empty parts and a lone "." are skipped. ".." is kept as a component and not resolved,
    // so /a/../b has three, and names that merely begin with dots, such as "..." and ".hidden",
    // stay whole.
    struct Row {
        std::string path;
        int expected;
        std::vector<std::string> components;
    } rows[] = {
        {"/vol/a/./b//c/", 4, {"vol", "a", "b", "c"}},
        {"/", 0, {}},
        {"", 0, {}},
        {"././/.", 0, {}},
        {"/a/../b", 3, {"a", "..", "b"}},
        {"...", 1, {"..."}},
        {"rel/x", 2, {"rel", "x"}},
        {".hidden/.", 1, {".hidden"}},
    };
    for (auto &row : rows) {
        // num_levels takes a writable buffer, so each path is copied first. The iterator range
        // leaves out the terminator, which has to be added by hand.
        std::vector<char> buf(row.path.begin(), row.path.end());
        buf.push_back('\0');
        char *pathv[NFS4_MAX_LEVEL] = {};
        int n = num_levels(buf.data(), pathv, NFS4_MAX_LEVEL);
        // Fatal, because the loop below uses n to index the expected components and a wrong count
        // would read past them.
        ASSERT_EQ(n, row.expected) << row.path;
        for (int i = 0; i < n; i++)
            EXPECT_EQ(pathv[i], row.components[(size_t)i]) << row.path;
    }
}

TEST(NumLevels, FortyNineComponentsFitFiftyAreRefused)
{
    // The limit counts components and not characters or slashes: 49 followed by "/./" is still 49,
    // while the fiftieth turns the answer into -1.
    struct Row {
        std::string path;
        int expected;
    } rows[] = {
        {path_of(49), 49},
        {path_of(49) + "/./", 49},
        {path_of(50), -1},
        {path_of(51), -1},
    };
    for (auto &row : rows) {
        std::vector<char> buf(row.path.begin(), row.path.end());
        buf.push_back('\0');
        // One slot more than num_levels is told about. It starts as null and serves as a guard for
        // the check below.
        char *pathv[NFS4_MAX_LEVEL + 1] = {};
        EXPECT_EQ(num_levels(buf.data(), pathv, NFS4_MAX_LEVEL), row.expected);
        EXPECT_EQ(pathv[NFS4_MAX_LEVEL], nullptr); /* never written past the limit */
    }
}

/* ---- Hand-built requests and replies ------------------------------------- */

struct Request {
    // A request owning what its arguments point to: args refers to ops, and each LOOKUP in ops
    // refers to a string in names. A copy of the object would still point into the original, so it
    // is used where it is built.
    std::vector<nfs_argop4> ops;
    std::vector<std::string> names;
    COMPOUND4args args;

    explicit Request(std::vector<std::pair<nfs_opnum4, std::string>> layout)
    {
        // encode_nfs4_lookup stores the pointer it is given. Without room reserved for the whole
        // layout, a growing vector would move the strings and leave earlier LOOKUPs pointing at
        // freed memory.
        names.reserve(layout.size());
        for (auto &s : layout) {
            nfs_argop4 a;
            memset(&a, 0, sizeof a);
            a.argop = s.first;
            names.push_back(s.second);
            // The string of a layout entry counts only for LOOKUP; for other operations it is kept
            // but not used.
            if (s.first == OP_LOOKUP)
                encode_nfs4_lookup(&a, names.back().c_str());
            ops.push_back(a);
        }
        memset(&args, 0, sizeof args);
        // Set after the loop, since push_back may have moved the array while it grew.
        args.argarray.argarray_len = (u_int)ops.size();
        args.argarray.argarray_val = ops.data();
    }
};

// A reply owning its results and handle bytes. It is filled in the same order as a request: first
// the results, then res pointing at them, so results must not grow afterwards.
struct Reply {
    std::vector<nfs_resop4> results;
    // A deque, because push_back leaves its existing elements where they are; handles set earlier
    // keep valid pointers when another is added.
    std::deque<std::string> keep;
    COMPOUND4res res;

    /* status is an integer: a reply may carry a number nfsstat4 does not hold. */
    Reply(int32_t status, std::vector<std::pair<nfs_opnum4, nfsstat4>> layout)
    {
        for (auto &s : layout) {
            nfs_resop4 r;
            memset(&r, 0, sizeof r);
            r.resop = s.first;
            // The result unions begin with their status, so one copy to the start of the union
            // sets it whichever operation the entry stands for. The rest stays zero.
            memcpy(&r.nfs_resop4_u, &s.second, sizeof s.second);
            results.push_back(r);
        }
        memset(&res, 0, sizeof res);
        // Copied as bytes instead of converted, so that a value such as 65536 arrives unchanged in
        // a field of an enum type.
        memcpy(&res.status, &status, sizeof status);
        res.resarray.resarray_len = (u_int)results.size();
        res.resarray.resarray_val = results.data();
    }

    // Gives result i a handle. The caller must make sure that it is a GETFH: the union arm is
    // written without a check. The length comes from the string object, so a handle may contain
    // zero bytes.
    void set_fh(size_t i, const std::string &fh)
    {
        keep.push_back(fh);
        nfs_fh4 &o = results[i].nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
        o.nfs_fh4_len = (u_int)fh.size();
        o.nfs_fh4_val = const_cast<char *>(keep.back().data());
    }
};

// Gives each test a session of its own, so names and handles folded in by one test cannot be seen
// by the next.
class ReplyCheck : public ::testing::Test {
  protected:
    void SetUp() override
    {
        nps = get_new_nfs4_session();
        ASSERT_NE(nps, nullptr);
    }
    void TearDown() override { nfs4_free_session(nps); }

    // "(none)" stands for a name that was never set, which differs from the "/" that a lone
    // PUTROOTFH leaves.
    std::string cur_name() const
    {
        return nps->ns_cur_file->nd_name ? nps->ns_cur_file->nd_name : "(none)";
    }
    // Built from pointer and length, not as a C string, so that zero bytes inside a handle are
    // compared too.
    std::string cur_fh() const
    {
        const nfs_fh4 &fh = nps->ns_cur_file->nd_fh;
        return fh.nfs_fh4_val ? std::string(fh.nfs_fh4_val, fh.nfs_fh4_len) : "(none)";
    }

    nfs4_session_t *nps = nullptr;
};

const nfsstat4 OK = NFS4_OK;
const nfsstat4 NOENT = NFS4ERR_NOENT;

TEST_F(ReplyCheck, ShapeThenStatusThenResultsEachWithItsOwnError)
{
    /* The usual request: PUTROOTFH, LOOKUP a, LOOKUP b, GETFH. */
    const std::vector<std::pair<nfs_opnum4, std::string>> path_req = {
        {OP_PUTROOTFH, ""}, {OP_LOOKUP, "a"}, {OP_LOOKUP, "b"}, {OP_GETFH, ""}};
    // The rows fix an order of checks. Extra results or a wrong operation give 71 (EPROTO) even
    // under an error status; then a known error status is returned as it is, such as 2 or 10008;
    // only under NFS4_OK are the single results looked at. A short array is malformed under
    // NFS4_OK but normal under an error, as a server stops at the operation that failed.
    struct Row {
        const char *what;
        std::vector<std::pair<nfs_opnum4, std::string>> req;
        int32_t status;
        std::vector<std::pair<nfs_opnum4, nfsstat4>> res;
        bool accepted;
        int error; /* -7: left untouched */
    } rows[] = {
        {"complete reply",
         path_req,
         OK,
         {{OP_PUTROOTFH, OK}, {OP_LOOKUP, OK}, {OP_LOOKUP, OK}, {OP_GETFH, OK}},
         true,
         -7},
        {"short result array under NFS4_OK",
         path_req,
         OK,
         {{OP_PUTROOTFH, OK}, {OP_LOOKUP, OK}, {OP_LOOKUP, OK}},
         false,
         71},
        {"no results under NFS4_OK", path_req, OK, {}, false, 71},
        {"more results than operations, even under an error status",
         path_req,
         NOENT,
         {{OP_PUTROOTFH, OK}, {OP_LOOKUP, OK}, {OP_LOOKUP, OK}, {OP_GETFH, OK}, {OP_GETFH, NOENT}},
         false,
         71},
        {"mismatched operation",
         path_req,
         OK,
         {{OP_PUTROOTFH, OK}, {OP_GETATTR, OK}, {OP_LOOKUP, OK}, {OP_GETFH, OK}},
         false,
         71},
        {"mismatched operation is not reported as the server's status",
         path_req,
         NOENT,
         {{OP_PUTROOTFH, OK}, {OP_GETATTR, NOENT}},
         false,
         71},
        {"GETFH failing under NFS4_OK",
         path_req,
         OK,
         {{OP_PUTROOTFH, OK}, {OP_LOOKUP, OK}, {OP_LOOKUP, OK}, {OP_GETFH, NFS4ERR_STALE}},
         false,
         71},
        {"LOOKUP failing under NFS4_OK is passed over",
         path_req,
         OK,
         {{OP_PUTROOTFH, OK}, {OP_LOOKUP, OK}, {OP_LOOKUP, NOENT}, {OP_GETFH, OK}},
         true,
         -7},
        {"server status with the results up to the failing operation",
         path_req,
         NOENT,
         {{OP_PUTROOTFH, OK}, {OP_LOOKUP, NOENT}},
         false,
         2},
        {"server status without results", path_req, NFS4ERR_DELAY, {}, false, 10008},
        {"a status outside nfsstat4 is malformed", path_req, 65536, {}, false, 71},
        {"an unassigned status below 100 is malformed, not an errno", path_req, 4, {}, false, 71},
        {"an unassigned status in the upper block is malformed", path_req, 10073, {}, false, 71},
        {"the highest status below 100 is the server's", path_req, NFS4ERR_STALE, {}, false, 70},
        {"the highest upper status is the server's",
         path_req,
         NFS4ERR_DELEG_REVOKED,
         {},
         false,
         10087},
        {"operation 2 is outside the table",
         {{OP_PUTROOTFH, ""}, {(nfs_opnum4)2, ""}},
         OK,
         {{OP_PUTROOTFH, OK}, {(nfs_opnum4)2, OK}},
         false,
         71},
        {"operation 64 is outside the table",
         {{OP_PUTROOTFH, ""}, {(nfs_opnum4)64, ""}},
         OK,
         {{OP_PUTROOTFH, OK}, {(nfs_opnum4)64, OK}},
         false,
         71},
        {"operation 10043 is outside the table",
         {{(nfs_opnum4)10043, ""}},
         OK,
         {{(nfs_opnum4)10043, OK}},
         false,
         71},
        {"ILLEGAL is in the table",
         {{OP_ILLEGAL, ""}},
         OK,
         {{OP_ILLEGAL, NFS4ERR_OP_ILLEGAL}},
         true,
         -7},
        {"an operation without a rule is not looked at",
         {{OP_PUTFH, ""}, {OP_GETATTR, ""}},
         OK,
         {{OP_PUTFH, OK}, {OP_GETATTR, NFS4ERR_ACCESS}},
         true,
         -7},
        {"SETCLIENTID failing under NFS4_OK",
         {{OP_SETCLIENTID, ""}},
         OK,
         {{OP_SETCLIENTID, NFS4ERR_CLID_INUSE}},
         false,
         71},
        {"SETCLIENTID_CONFIRM failing under NFS4_OK",
         {{OP_SETCLIENTID_CONFIRM, ""}},
         OK,
         {{OP_SETCLIENTID_CONFIRM, NFS4ERR_STALE_CLIENTID}},
         false,
         71},
    };
    for (auto &row : rows) {
        Request req(row.req);
        Reply rep(row.status, row.res);
        // Failing GETFH results get a handle too, so that a refusal is due to the status and not
        // to missing bytes.
        for (size_t i = 0; i < rep.results.size(); i++)
            if (rep.results[i].resop == OP_GETFH)
                rep.set_fh(i, "fh");
        // The value is no status or errno used in the table, so an accepted reply that wrote
        // anything to error, even 0, would be noticed.
        int error = -7;
        EXPECT_EQ(nfs4_parse_compound_reply(&rep.res, &req.args, nps, &error) != 0, row.accepted)
            << row.what;
        EXPECT_EQ(error, row.error) << row.what;
    }
}

TEST_F(ReplyCheck, MissingArgumentsAreRefused)
{
    Request req({{OP_PUTROOTFH, ""}});
    Reply rep(OK, {{OP_PUTROOTFH, OK}});
    // Set back to 0 before each call, so that a 22 (EINVAL) left by the previous one cannot pass
    // for a new answer.
    int error = 0;
    EXPECT_FALSE(nfs4_parse_compound_reply(nullptr, &req.args, nps, &error));
    EXPECT_EQ(error, 22);
    error = 0;
    EXPECT_FALSE(nfs4_parse_compound_reply(&rep.res, nullptr, nps, &error));
    EXPECT_EQ(error, 22);
    error = 0;
    EXPECT_FALSE(nfs4_parse_compound_reply(&rep.res, &req.args, nullptr, &error));
    EXPECT_EQ(error, 22);
    // With nowhere to put the error the call must still return false and not write through the
    // null pointer.
    EXPECT_FALSE(nfs4_parse_compound_reply(&rep.res, &req.args, nps, nullptr));
}

TEST_F(ReplyCheck, FoldsNameAndHandleIntoTheCurrentFile)
{
    Request req({{OP_PUTROOTFH, ""}, {OP_LOOKUP, "a"}, {OP_LOOKUP, "b"}, {OP_GETFH, ""}});
    Reply rep(OK, {{OP_PUTROOTFH, OK}, {OP_LOOKUP, OK}, {OP_LOOKUP, OK}, {OP_GETFH, OK}});
    // Three bytes with a zero in the middle: a copy made with string functions would end after the
    // "h".
    rep.set_fh(3, std::string("h\0b", 3));
    int error = 0;
    ASSERT_TRUE(nfs4_parse_compound_reply(&rep.res, &req.args, nps, &error));
    // Two LOOKUPs were folded and the last one names the current file; "a" was only a directory on
    // the way.
    EXPECT_EQ(cur_name(), "b");
    EXPECT_EQ(cur_fh(), std::string("h\0b", 3));
    /* The handle is a copy, not a pointer into the reply. */
    EXPECT_NE(nps->ns_cur_file->nd_fh.nfs_fh4_val, rep.keep.back().data());

    /* Without GETFH only the name changes; the old copies are released. */
    Request root({{OP_PUTROOTFH, ""}});
    Reply root_rep(OK, {{OP_PUTROOTFH, OK}});
    ASSERT_TRUE(nfs4_parse_compound_reply(&root_rep.res, &root.args, nps, &error));
    EXPECT_EQ(cur_name(), "/");
    // Name and handle are folded independently. After this reply the name is "/" while the handle
    // is still that of "b", so the two describe the same file only when the compound ended in a
    // GETFH.
    EXPECT_EQ(cur_fh(), std::string("h\0b", 3));

    /* A LOOKUP that failed leaves the name of the last one that did not. */
    Request two({{OP_PUTROOTFH, ""}, {OP_LOOKUP, "x"}, {OP_LOOKUP, "y"}});
    // A LOOKUP failure under NFS4_OK does not refuse the reply, but its name must not be taken:
    // "x" succeeded, "y" did not.
    Reply two_rep(OK, {{OP_PUTROOTFH, OK}, {OP_LOOKUP, OK}, {OP_LOOKUP, NOENT}});
    ASSERT_TRUE(nfs4_parse_compound_reply(&two_rep.res, &two.args, nps, &error));
    EXPECT_EQ(cur_name(), "x");
    EXPECT_EQ(error, 0);
}

TEST_F(ReplyCheck, AnErrorStatusFoldsNothing)
{
    Request req({{OP_PUTROOTFH, ""}, {OP_LOOKUP, "a"}, {OP_GETFH, ""}});
    // The reply ends at the failing LOOKUP, as a server's would.
    Reply rep(NOENT, {{OP_PUTROOTFH, OK}, {OP_LOOKUP, NOENT}});
    int error = 0;
    EXPECT_FALSE(nfs4_parse_compound_reply(&rep.res, &req.args, nps, &error));
    EXPECT_EQ(error, 2);
    // Not even the "/" of the successful PUTROOTFH is taken over: folding starts only after the
    // reply as a whole has been accepted.
    EXPECT_EQ(cur_name(), "(none)");
}

TEST_F(ReplyCheck, FoldsTheClientIdentity)
{
    Request req({{OP_SETCLIENTID, ""}});
    Reply rep(OK, {{OP_SETCLIENTID, OK}});
    SETCLIENTID4resok &ok = rep.results[0].nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.resok4;
    // All eight bytes differ, so a client id cut to 32 bits or with its halves exchanged would not
    // compare equal.
    ok.clientid = 0xA1B2C3D4E5F60718ULL;
    memcpy(ok.setclientid_confirm, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    int error = 0;
    ASSERT_TRUE(nfs4_parse_compound_reply(&rep.res, &req.args, nps, &error));
    EXPECT_EQ(nps->clnt_id, 0xA1B2C3D4E5F60718ULL);
    // The verifier is eight opaque bytes without a terminator, hence memcmp.
    EXPECT_EQ(memcmp(nps->clnt_verifier, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
}

TEST_F(ReplyCheck, ExhaustedMemoryWhileFoldingIsAProtocolError)
{
    Request req({{OP_PUTROOTFH, ""}, {OP_GETFH, ""}});
    Reply rep(OK, {{OP_PUTROOTFH, OK}, {OP_GETFH, OK}});
    rep.set_fh(1, "fh");
    // Two values are to be kept from this reply, the name "/" and the handle. Refusing the first
    // allocation in one round and the second in the other covers a failure at either point.
    for (unsigned long nth = 1; nth <= 2; nth++) {
        gPlugin_alloc_fail_at = gPlugin_alloc_count + nth;
        int error = 0;
        EXPECT_FALSE(nfs4_parse_compound_reply(&rep.res, &req.args, nps, &error)) << nth;
        // Reported as 71 and not as ENOMEM, which is why callers such as the copy notification may
        // return EPROTO when memory runs out.
        EXPECT_EQ(error, 71) << nth;
    }
    // The failure point is global; left set, it could strike in a later test.
    gPlugin_alloc_fail_at = 0;
}

/* ---- Renumbering before a retry ------------------------------------------ */

TEST(RetryRenumbering, StampsOnlyTheFirstOpenOpenConfirmOrCloseTheApplianceReached)
{
    /* reached: results in the DELAY reply; the DELAY came from the last of them. */
    struct Row {
        // The operation is stamped only if it lies within the first reached results. With {PUTFH,
        // DELEGRETURN, CLOSE} and 3 reached, index 2 gets a new number; with 2 reached, the CLOSE
        // was never seen and keeps its own.
        const char *what;
        std::vector<nfs_opnum4> ops;
        u_int reached;
        int stamped; /* index, or -1 */
    } rows[] = {
        {"OPEN", {OP_PUTROOTFH, OP_LOOKUP, OP_OPEN, OP_GETFH}, 3, 2},
        {"OPEN, DELAY at the GETFH after it", {OP_PUTROOTFH, OP_LOOKUP, OP_OPEN, OP_GETFH}, 4, 2},
        {"OPEN_CONFIRM", {OP_PUTFH, OP_OPEN_CONFIRM}, 2, 1},
        {"CLOSE after DELEGRETURN", {OP_PUTFH, OP_DELEGRETURN, OP_CLOSE}, 3, 2},
        {"the first of CLOSE and OPEN", {OP_PUTFH, OP_CLOSE, OP_OPEN, OP_OPEN_CONFIRM}, 2, 1},
        {"none of them", {OP_PUTROOTFH, OP_LOOKUP, OP_GETATTR}, 3, -1},
        /* A DELAY before the operation used up no number: a retry keeps it. */
        {"DELAY at the PUTFH before OPEN_CONFIRM", {OP_PUTFH, OP_OPEN_CONFIRM}, 1, -1},
        {"DELAY at the DELEGRETURN before CLOSE", {OP_PUTFH, OP_DELEGRETURN, OP_CLOSE}, 2, -1},
        {"DELAY at a LOOKUP before OPEN", {OP_PUTROOTFH, OP_LOOKUP, OP_OPEN, OP_GETFH}, 2, -1},
    };
    for (auto &row : rows) {
        nfs4_session_t s;
        memset(&s, 0, sizeof s);
        // The number the next operation must carry. It differs from the old ones, which start at
        // 100, so a stamped operation can be told from an untouched one.
        s.cur_seqid = 7;
        std::vector<nfs_argop4> ops(row.ops.size());
        // Zeroed as raw memory, padding and unused union bytes included, because the operations
        // are later compared byte by byte.
        memset(ops.data(), 0, ops.size() * sizeof(nfs_argop4));
        for (size_t i = 0; i < ops.size(); i++) {
            ops[i].argop = row.ops[i];
            /* Distinct old numbers, to see that the others stay. */
            if (row.ops[i] == OP_OPEN)
                ops[i].nfs_argop4_u.opopen.seqid = 100 + (uint32_t)i;
            if (row.ops[i] == OP_CLOSE)
                ops[i].nfs_argop4_u.opclose.seqid = 100 + (uint32_t)i;
            if (row.ops[i] == OP_OPEN_CONFIRM)
                ops[i].nfs_argop4_u.opopen_confirm.seqid = 100 + (uint32_t)i;
        }
        // Taken before the call, so that a change anywhere in an operation that should stay is
        // found, not only in its seqid.
        std::vector<nfs_argop4> before = ops;
        COMPOUND4args args;
        memset(&args, 0, sizeof args);
        args.argarray.argarray_len = (u_int)ops.size();
        args.argarray.argarray_val = ops.data();

        nfs4_prepare_retry_compound(&s, &args, row.reached);

        for (size_t i = 0; i < ops.size(); i++) {
            if ((int)i == row.stamped) {
                // The number sits in a different union arm for each of the three operations, so
                // argop selects where to read it.
                uint32_t seqid = ops[i].argop == OP_OPEN ? ops[i].nfs_argop4_u.opopen.seqid
                                 : ops[i].argop == OP_CLOSE
                                     ? ops[i].nfs_argop4_u.opclose.seqid
                                     : ops[i].nfs_argop4_u.opopen_confirm.seqid;
                EXPECT_EQ(seqid, 7u) << row.what;
            } else {
                EXPECT_EQ(memcmp(&ops[i], &before[i], sizeof(nfs_argop4)), 0)
                    << row.what << " " << i;
            }
        }
        // A stamp uses up the session's number: the operation carries 7 and the session moves on
        // to 8. Without a stamp the session stays at 7, and a later retry sends the same number
        // again.
        EXPECT_EQ(s.cur_seqid, row.stamped >= 0 ? 8u : 7u) << row.what;
    }
}

TEST(SeqidRule, EveryStatusButRfc7530sListUsesTheNumberUp)
{
    // A server advances the owner's number for failed operations too, so the client has to follow,
    // or its next request is answered with NFS4ERR_BAD_SEQID. Thus NFS4ERR_EXIST on an OPEN moves
    // 7 to 8, while the listed statuses, an operation not reached and one without a number leave
    // 7.
    struct Row {
        int32_t op, status;
        seqid4 next;
    } rows[] = {
        {OP_OPEN, NFS4_OK, 8},
        {OP_OPEN_CONFIRM, NFS4ERR_DELAY, 8}, /* delayed at the operation: performed for the owner */
        {OP_CLOSE, NFS4ERR_SHARE_DENIED, 8},
        {OP_OPEN, NFS4ERR_EXIST, 8},
        {OP_OPEN, NFS4_SEQID_UNREACHED, 7},
        {OP_CLOSE, NFS4ERR_STALE_CLIENTID, 7},
        {OP_CLOSE, NFS4ERR_STALE_STATEID, 7},
        {OP_OPEN_CONFIRM, NFS4ERR_BAD_STATEID, 7},
        {OP_OPEN, NFS4ERR_BAD_SEQID, 7},
        {OP_OPEN, NFS4ERR_BADXDR, 7},
        {OP_CLOSE, NFS4ERR_RESOURCE, 7},
        {OP_OPEN, NFS4ERR_NOFILEHANDLE, 7},
        {OP_OPEN, NFS4ERR_MOVED, 7},
        {OP_GETFH, NFS4_OK, 7}, /* carries no number */
        {OP_DELEGRETURN, NFS4ERR_DELAY, 7},
    };
    for (auto &row : rows)
        EXPECT_EQ(nfs4_next_seqid(7, row.op, row.status), row.next) << row.op << " " << row.status;
    // Unsigned arithmetic takes 0xFFFFFFFF to 0; the wrap is a normal step and not an error.
    EXPECT_EQ(nfs4_next_seqid(0xFFFFFFFFu, OP_CLOSE, NFS4_OK), 0u); /* wraps as seqid4 does */
}

/* ---- Readers and small helpers ------------------------------------------- */

TEST(Readers, GetfhCopiesOnlyASuccessfulGetfh)
{
    // Four cases in one reply: a good handle, a failed GETFH, another operation, and a handle of
    // length zero.
    Reply rep(OK, {{OP_GETFH, OK}, {OP_GETFH, NFS4ERR_STALE}, {OP_LOOKUP, OK}, {OP_GETFH, OK}});
    rep.set_fh(0, "abc");
    rep.set_fh(3, "");
    nfs_fh4 fh = {0, nullptr};
    ASSERT_TRUE(decode_nfs4_getfh(&rep.results[0], &fh));
    EXPECT_EQ(std::string(fh.nfs_fh4_val, fh.nfs_fh4_len), "abc");
    plugin_free(fh.nfs_fh4_val);

    // The length 9 is a marker: a reader that refuses must leave its output alone, so it has to be
    // 9 after the three calls.
    nfs_fh4 untouched = {9, nullptr};
    EXPECT_FALSE(decode_nfs4_getfh(&rep.results[1], &untouched));
    EXPECT_FALSE(decode_nfs4_getfh(&rep.results[2], &untouched));
    EXPECT_FALSE(decode_nfs4_getfh(nullptr, &untouched));
    EXPECT_EQ(untouched.nfs_fh4_len, 9u);

    /* An empty handle still gets bytes of its own, so "handle present" holds. */
    ASSERT_TRUE(decode_nfs4_getfh(&rep.results[3], &fh));
    EXPECT_EQ(fh.nfs_fh4_len, 0u);
    EXPECT_NE(fh.nfs_fh4_val, nullptr);
    plugin_free(fh.nfs_fh4_val);

    // Makes the very next allocation fail, the one for the copy of the handle; the reader must
    // then answer false although the result itself is good.
    gPlugin_alloc_fail_at = gPlugin_alloc_count + 1;
    EXPECT_FALSE(decode_nfs4_getfh(&rep.results[0], &untouched));
    gPlugin_alloc_fail_at = 0;
}

TEST(Readers, GetattrOnlyFromASuccessfulGetattr)
{
    Reply rep(OK, {{OP_GETATTR, OK}, {OP_GETATTR, NFS4ERR_ACCESS}, {OP_SETATTR, OK}});
    // Unlike the GETFH reader this one returns a pointer into the reply and copies nothing, so the
    // attributes are valid only as long as the reply is.
    EXPECT_EQ(decode_nfs4_getattr(&rep.results[0]),
              &rep.results[0].nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes);
    EXPECT_EQ(decode_nfs4_getattr(&rep.results[1]), nullptr);
    EXPECT_EQ(decode_nfs4_getattr(&rep.results[2]), nullptr);
}

TEST(Readers, Utf8StringCopyIsTerminated)
{
    // The source has no terminator after its third byte; a copy that ignored the length would
    // yield "abcdef".
    utf8string src = {3, const_cast<char *>("abcdef")};
    utf8string dst = {0, nullptr};
    ASSERT_TRUE(copy_nfs4_utf8string(&dst, &src));
    EXPECT_EQ(dst.utf8string_len, 3u);
    EXPECT_STREQ(dst.utf8string_val, "abc");
    // Hands back the string's own pointer and no second copy, so the single plugin_free below is
    // enough.
    EXPECT_EQ(decode_nfs4_utf8string(&dst), dst.utf8string_val);
    plugin_free(dst.utf8string_val);
    EXPECT_FALSE(copy_nfs4_utf8string(nullptr, &src));
    EXPECT_FALSE(copy_nfs4_utf8string(&dst, nullptr));
}

TEST(Builders, RefuseMissingTargetsAndShareWhatTheyPointTo)
{
    nfs_argop4 a;
    memset(&a, 0, sizeof a);
    bitmap4 mask = {0, nullptr};
    attrlist4 vals = {0, nullptr};
    verifier4 v = {};
    // A builder must answer false when its target or a structure it has to refer to is null.
    // SETATTR needs both the mask and the values, so each is left out in turn.
    EXPECT_FALSE(encode_nfs4_utf8string(nullptr, "x"));
    EXPECT_FALSE(encode_nfs4_putrootfh(nullptr));
    EXPECT_FALSE(encode_nfs4_getfh(nullptr));
    EXPECT_FALSE(encode_nfs4_putfh(&a, nullptr));
    EXPECT_FALSE(encode_nfs4_lookup(nullptr, "x"));
    EXPECT_FALSE(encode_nfs4_getattr(&a, nullptr));
    EXPECT_FALSE(encode_nfs4_setattr(&a, &mask, nullptr));
    EXPECT_FALSE(encode_nfs4_setattr(&a, nullptr, &vals));
    EXPECT_FALSE(encode_nfs4_setclientid(&a, v, nullptr, 0, "tcp", "a.0.0"));
    EXPECT_FALSE(encode_nfs4_setclientid_confirm(nullptr, 1, v));

    const char *name = "component";
    ASSERT_TRUE(encode_nfs4_lookup(&a, name));
    EXPECT_EQ(a.argop, OP_LOOKUP);
    // Pointers are compared, not texts: the builder shares the caller's string, which must
    // therefore live until the request has been sent. Request above reserves its names for this
    // reason.
    EXPECT_EQ(a.nfs_argop4_u.oplookup.objname.utf8string_val, name);
    EXPECT_EQ(a.nfs_argop4_u.oplookup.objname.utf8string_len, 9u);

    char bytes[] = "handle";
    nfs_fh4 fh = {6, bytes};
    ASSERT_TRUE(encode_nfs4_putfh(&a, &fh));
    EXPECT_EQ(a.argop, OP_PUTFH);
    // The same holds for a handle: its bytes stay the caller's and are not copied.
    EXPECT_EQ(a.nfs_argop4_u.opputfh.object.nfs_fh4_val, bytes);

    ASSERT_TRUE(encode_nfs4_savefh(&a));
    EXPECT_EQ(a.argop, OP_SAVEFH);
}

TEST(RpcErrors, StatusShiftedBySixteenBits)
{
    // The client library's status is multiplied by 65536: RPC_TIMEDOUT is 5 and gives 327680. The
    // smallest failure, 1, becomes 65536, above the highest NFS status accepted here, 10087, so
    // one integer can carry either kind without confusion.
    EXPECT_EQ(translate_rpc_error(RPC_TIMEDOUT), 327680);
    EXPECT_EQ(translate_rpc_error(RPC_CANTENCODEARGS), 65536);
    EXPECT_EQ(translate_rpc_error(RPC_CANTDECODERES), 131072);
    EXPECT_EQ(translate_rpc_error(RPC_PROGUNAVAIL), 524288);
}

}  // namespace
