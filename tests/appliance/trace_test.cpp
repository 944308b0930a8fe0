// The lines of nas-appliance --trace and --print-records: the fields in
// their order, the time in UTC, and client text that cannot break a line.
#include <gtest/gtest.h>

#include "nfs4_prot.h"
#include "trace.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

nas::CompoundRecord Record(const std::string &tag)
{
    nas::CompoundRecord r;
    r.tag = tag;
    r.peer = "127.0.0.9";
    r.peer_port = 40312;
    r.xid = 0xabc;
    r.status = NFS4ERR_NOENT;
    r.ops.resize(3);
    r.ops[0].op = OP_PUTROOTFH;
    r.ops[1].op = OP_LOOKUP;
    r.ops[1].name = "a\nb";
    r.ops[1].status = NFS4ERR_NOENT;
    r.ops[2].op = OP_GETFH;
    r.performed = 2;
    return r;
}

TEST(TraceLine, FieldsInOrder)
{
    const system_clock::time_point at(milliseconds(1798931676123));  // 2027-01-02
    const struct Row {
        std::string line, want;
    } rows[] = {
        {nas::TraceLine(Record("X"), "127.0.0.5", std::chrono::microseconds(1234), at),
         "2027-01-02T23:14:36.123Z 127.0.0.9:40312 xid=0x00000abc \"X\" NFS4ERR_NOENT: PUTROOTFH "
         "NFS4_OK, LOOKUP(a\\x0ab) NFS4ERR_NOENT, GETFH not performed (server 127.0.0.5, 1.234 "
         "ms)"},
        // A tag cannot close its quotes early or start a line of its own.
        {nas::TraceLine(Record("t\" NFS4_OK\r\n\\"), "::1", std::chrono::microseconds(5),
                        system_clock::time_point(milliseconds(7))),
         "1970-01-01T00:00:00.007Z 127.0.0.9:40312 xid=0x00000abc \"t\\\" NFS4_OK\\x0d\\x0a\\\\\" "
         "NFS4ERR_NOENT: PUTROOTFH NFS4_OK, LOOKUP(a\\x0ab) NFS4ERR_NOENT, GETFH not performed "
         "(server ::1, 0.005 ms)"},
        {nas::NullTraceLine({"::1", 2049, 0xffffffffu}, "::1", at),
         "2027-01-02T23:14:36.123Z [::1]:2049 xid=0xffffffff NULL (server ::1)"},
        {nas::RecordLine(Record(""), "127.0.0.5"),
         "127.0.0.9:40312 xid=0x00000abc \"\" NFS4ERR_NOENT: PUTROOTFH NFS4_OK, LOOKUP(a\\x0ab) "
         "NFS4ERR_NOENT, GETFH not performed (server 127.0.0.5, minor 0, cred 0)"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(row.line, row.want);
}

}  // namespace
