/*
 * Error translation, table-driven: every errno 1..124 and the values around
 * the range edges, every clnt_stat shifted into the upper half, the NFSv4
 * statuses, and the assertion that stops a translation of success.
 */
#include <cerrno>
#include <climits>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include "plugin_errno.h"
#include "sync_client_vm.h"
#include "unit_util.h"

namespace {

/* The errno values with a code of their own; all other values 1..124 give VIX_E_FAIL. */
const std::map<int, VixError> &errno_expected()
{
    // The map is built once, on the first call, by running the lambda in place. Later calls return
    // a reference to the same table.
    static const std::map<int, VixError> m = [] {
        std::map<int, VixError> r;
        // Assignment means a number listed under two codes keeps the later one without complaint.
        // The map then holds fewer entries, which the size check in EveryErrnoValue catches.
        auto put = [&r](VixError v, std::initializer_list<int> es) {
            for (int e : es)
                r[e] = v;
        };
        put(VIX_E_FILE_ACCESS_ERROR, {EPERM, EACCES});
        put(VIX_E_FILE_NOT_FOUND, {ENOENT, ENODEV});
        put(VIX_E_CANCELLED, {EINTR});
        put(VIX_E_INVALID_ARG,
            {E2BIG, EBADF, EFAULT, ENOTDIR, EISDIR, EINVAL, ERANGE, ENAMETOOLONG, EOVERFLOW, EBADFD,
             EDESTADDRREQ, EMSGSIZE, EPROTOTYPE, EMEDIUMTYPE});
        put(VIX_E_OUT_OF_MEMORY, {ENOMEM, ENOBUFS});
        put(VIX_E_OBJECT_IS_BUSY, {EBUSY, ETXTBSY});
        put(VIX_E_ALREADY_EXISTS, {EEXIST});
        put(VIX_E_FILE_TOO_BIG, {EFBIG});
        put(VIX_E_DISK_FULL, {ENOSPC});
        put(VIX_E_FILE_READ_ONLY, {EROFS});
        put(VIX_E_NOT_SUPPORTED, {ENOSYS, ENOPKG, ENOPROTOOPT, EPROTONOSUPPORT, ESOCKTNOSUPPORT,
                                  ENOTSUP, EPFNOSUPPORT, EAFNOSUPPORT});
        put(VIX_E_CANNOT_CONNECT_TO_HOST,
            {ENETDOWN, ENETUNREACH, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH});
        put(VIX_E_HOST_CONNECTION_LOST, {ENETRESET, ECONNABORTED, ECONNRESET});
        put(VIX_E_OPERATION_ALREADY_IN_PROGRESS, {EALREADY, EINPROGRESS});
        return r;
    }();
    return m;
}

TEST(ErrorMap, EveryErrnoValue)
{
    // The lists above name 45 distinct numbers, and 124 - 79 = 45. If two names shared a value on
    // the platform, the size would fall short and the test would stop here.
    ASSERT_EQ(errno_expected().size(), 124u - 79u); /* the rest, 79 values, fail plainly */
    int plain = 0;
    for (int e = 1; e <= 124; e++) {
        auto it = errno_expected().find(e);
        VixError want = it == errno_expected().end() ? VIX_E_FAIL : it->second;
        // Counting the misses guards the keys as well: with 45 entries, the count is 79 only if
        // each key lies within 1..124.
        plain += it == errno_expected().end();
        // In this range the general entry point and the errno mapper must agree, so both are held
        // to the same expectation.
        EXPECT_EQ(plugin_make_vixerror(e), want) << "errno " << e;
        EXPECT_EQ(plugin_map_errno_to_vixerror(e), want) << "errno " << e;
    }
    EXPECT_EQ(plain, 79);
}

TEST(ErrorMap, AroundTheRangeEdges)
{
    // These rows sit on both sides of the points where plugin_make_vixerror changes its reading of
    // the number. NFSv4 statuses under 125 are read as errno values: 28 and 17 match ENOSPC and
    // EEXIST and translate well, while 63 is a different errno from ENAMETOOLONG and falls to the
    // plain failure.
    const struct {
        int in;
        VixError out;
    } rows[] = {
        {-1, VIX_E_FAIL},
        {-124, VIX_E_FAIL},
        {INT_MIN, VIX_E_FAIL},
        {-(5 << 16), VIX_E_FAIL}, /* negative: the errno range, not an RPC status */
        {1, VIX_E_FILE_ACCESS_ERROR},
        {124, VIX_E_INVALID_ARG},
        {125, VIX_E_FAIL},
        {126, VIX_E_FAIL},
        {10087, VIX_E_FAIL},
        {10088, VIX_E_FAIL},
        {65535, VIX_E_FAIL},
        {65536, VIX_E_FAIL}, /* clnt_stat 0 with low bits 0 */
        {INT_MAX, VIX_E_FAIL},
        /* the Parts' own examples */
        {EINVAL, VIX_E_INVALID_ARG},
        {EPROTO, VIX_E_FAIL},
        {ENOPROTOOPT, VIX_E_NOT_SUPPORTED},
        {ENOPKG, VIX_E_NOT_SUPPORTED},
        {ENOMEM, VIX_E_OUT_OF_MEMORY},
        {EINTR, VIX_E_CANCELLED},
        {ECONNREFUSED, VIX_E_CANNOT_CONNECT_TO_HOST},
        /* NFSv4 statuses below 125 take the errno path */
        {28 /* NFS4ERR_NOSPC */, VIX_E_DISK_FULL},
        {17 /* NFS4ERR_EXIST */, VIX_E_ALREADY_EXISTS},
        {63 /* NFS4ERR_NAMETOOLONG, not ENAMETOOLONG */, VIX_E_FAIL},
    };
    for (auto &r : rows)
        EXPECT_EQ(plugin_make_vixerror(r.in), r.out) << r.in;
    // Called directly, the errno mapper answers 0 with a plain failure, whereas
    // plugin_make_vixerror asserts on it.
    for (int e : {0, -1, 125, INT_MIN, INT_MAX})
        EXPECT_EQ(plugin_map_errno_to_vixerror(e), VIX_E_FAIL) << e;
}

TEST(ErrorMap, EveryRpcStatusShifted)
{
    std::map<int, VixError> want = {
        {RPC_TIMEDOUT, VIX_E_HOST_CONNECTION_LOST},
        {RPC_VERSMISMATCH, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
        {RPC_AUTHERROR, VIX_E_AUTHENTICATION_FAIL},
        {RPC_PROGUNAVAIL, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
        {RPC_PROGVERSMISMATCH, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
        {RPC_PROCUNAVAIL, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
        {RPC_CANTDECODEARGS, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
        {RPC_SYSTEMERROR, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
        {RPC_UNKNOWNHOST, VIX_E_HOST_NOT_CONNECTED},
        {RPC_UNKNOWNPROTO, VIX_E_NOT_SUPPORTED},
        {RPC_UNKNOWNADDR, VIX_E_HOST_NOT_CONNECTED},
        {RPC_NOBROADCAST, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
    };
    /* The library's numbering is the one the table is written in. */
    EXPECT_EQ(RPC_TIMEDOUT, 5);
    EXPECT_EQ(RPC_NOBROADCAST, 21);
    EXPECT_EQ(RPC_STALERACHANDLE, 25);

    // Status 0 can only be tried on the mapper itself: shifted, it is still 0, which
    // plugin_make_vixerror refuses.
    EXPECT_EQ(plugin_map_rpcerror_to_vixerror(0), VIX_E_FAIL); /* RPC_SUCCESS */
    for (int s = 1; s <= 30; s++) {
        // The count test comes first because operator[] would insert a zero-valued entry for a
        // missing status and return that as the expectation.
        VixError w = want.count(s) ? want[s] : VIX_E_FAIL;
        EXPECT_EQ(plugin_make_vixerror(s << 16), w) << "clnt_stat " << s;
        // For status 5, 5 << 16 is 327680 and with all low bits set 393215. Both must give
        // VIX_E_HOST_CONNECTION_LOST.
        EXPECT_EQ(plugin_make_vixerror((s << 16) | 0xffff), w) << "low bits ignored, " << s;
        EXPECT_EQ(plugin_map_rpcerror_to_vixerror(s), w) << "clnt_stat " << s;
    }
    // 0x7fff is the largest status that still fits a positive int after the shift.
    EXPECT_EQ(plugin_make_vixerror(0x7fff << 16), VIX_E_FAIL);
    EXPECT_EQ(plugin_map_rpcerror_to_vixerror(-1), VIX_E_FAIL);
    EXPECT_EQ(plugin_map_rpcerror_to_vixerror(INT_MAX), VIX_E_FAIL);
}

TEST(ErrorMap, NfsStatuses)
{
    const std::map<int, VixError> want = {
        {10004 /* NFS4ERR_NOTSUPP */, VIX_E_NOT_SUPPORTED},
        {10032 /* NFS4ERR_ATTRNOTSUPP */, VIX_E_NOT_SUPPORTED},
        {10008 /* NFS4ERR_DELAY */, VIX_E_OBJECT_IS_BUSY},
        {10018 /* NFS4ERR_RESOURCE */, VIX_E_OBJECT_IS_BUSY},
    };
    // The sweep takes in numbers the protocol doesn't define, which must fail plainly too. ASSERT
    // ends it at the first mismatch instead of reporting up to 65411 of them.
    for (int s = 125; s <= 65535; s++) {
        auto it = want.find(s);
        VixError w = it == want.end() ? VIX_E_FAIL : it->second;
        ASSERT_EQ(plugin_make_vixerror(s), w) << "status " << s;
    }
    for (auto &kv : want)
        EXPECT_EQ(plugin_map_nfserror_to_vixerror(kv.first), kv.second);
    EXPECT_EQ(plugin_map_nfserror_to_vixerror(10087), VIX_E_FAIL);
    EXPECT_EQ(plugin_map_nfserror_to_vixerror(125), VIX_E_FAIL);
}

/* The values of `enum nfsstat4` in the protocol definition, read from its text. */
std::set<int> nfsstat4_values()
{
    // If the file can't be opened, both loops end at once and the set is empty, so the caller's
    // size check fails.
    std::ifstream in(std::string(NAS_SRC_DIR) + "/nfs4/nfs4_prot.x");
    std::string line;
    // The empty body skips lines up to and including the one that opens the enumeration.
    while (std::getline(in, line) && line.find("enum nfsstat4 {") == std::string::npos) {
    }
    std::set<int> values;
    // Group 2 holds the decimal value: "NFS4ERR_EXIST = 17" yields 17. The anchor leaves out lines
    // where other text precedes the name.
    const std::regex value(R"(^\s*NFS4(ERR)?_[A-Z0-9_]+\s*=\s*([0-9]+))");
    // Stopping at the closing brace keeps constants defined further down out of the set.
    while (std::getline(in, line) && line.find("};") == std::string::npos) {
        std::smatch m;
        if (std::regex_search(line, m, value))
            values.insert(std::stoi(m[2]));
    }
    return values;
}

/* The table of defined statuses is the protocol's enumeration, gaps and all,
 * so a status added to the definition cannot be left out of the reply check. */
TEST(ErrorNumbers, DefinedNfsStatusesAreTheProtocolsEnumeration)
{
    std::set<int> defined = nfsstat4_values();
    // 10001 to 10087 spans 87 numbers, and the gaps at 10002 and 10073 leave 85.
    ASSERT_EQ(defined.size(), 1u + 18u + 85u); /* NFS4_OK, 1 to 70, 10001 to 10087 */
    ASSERT_EQ(defined.count(10002) + defined.count(10073), 0u);
    for (int s = -1; s <= PLUGIN_RPC_ERROR_MIN + 1; s++) {
        // NFS4_OK is in the enumeration but must be reported as not defined, since the function
        // answers for errors only.
        bool want = s != NFS4_OK && defined.count(s) == 1;
        ASSERT_EQ(plugin_nfs4_error_defined(s), want) << "status " << s;
    }
    EXPECT_FALSE(plugin_nfs4_error_defined(INT_MIN));
    EXPECT_FALSE(plugin_nfs4_error_defined(INT_MAX));
}

TEST(ErrorMapDeathTest, SuccessIsNotAnError)
{
    // The threadsafe style runs the test binary afresh for the child rather than continuing from a
    // bare fork, so threads already running in the parent do no harm.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string line =
        expected_assertion("vmware/plugin_session", "errorno != 0", "plugin_make_vixerror");
    EXPECT_DEATH(plugin_make_vixerror(0), assertion_output(line));
}

}  // namespace
