/*
 * The table of requests the plugin sends (request_table.h).
 */
#include "request_table.h"

/* `count` copies of one word, for the long handles of the boundary rows. */
std::string words(const char *word, int count)
{
    std::string s;
    for (int i = 0; i < count; i++)
        s += std::string(word) + " ";
    return s;
}

/* Stateid whose `other` holds twelve consecutive bytes from `first`. */
stateid4 sid(uint32_t seqid, uint8_t first)
{
    stateid4 s;
    s.seqid = seqid;
    for (int i = 0; i < NFS4_OTHER_SIZE; i++)
        s.other[i] = (char)(first + i);
    return s;
}

void PrintTo(const RequestRow &r, std::ostream *os) { *os << r.name; }

const RequestRow kRequests[] = {
    {"SetattrSpaceReservation",
     [](Req &r) {
         r.op(OP_PUTROOTFH);
         r.op(OP_LOOKUP).nfs_argop4_u.oplookup.objname = r.str("vm");
         SETATTR4args &s = r.op(OP_SETATTR).nfs_argop4_u.opsetattr;
         s.obj_attributes.attrmask = r.mask({0, 0, 0x2000});
         s.obj_attributes.attr_vals = r.vals("00 00 00 01");
         r.finish("SPACE_RESERVE");
     },
     "0000000D 53504143 455F5245 53455256 45000000"
     "00000000 00000003"
     "00000018"
     "0000000F 00000002 766D0000"
     "00000022 00000000 00000000 00000000 00000000"
     "00000003 00000000 00000000 00002000 00000004 00000001"},

    {"GetattrExtendedStatistics",
     [](Req &r) {
         r.op(OP_PUTROOTFH);
         r.op(OP_LOOKUP).nfs_argop4_u.oplookup.objname = r.str("a");
         r.op(OP_GETATTR).nfs_argop4_u.opgetattr.attr_request = r.mask({0x10, 0x2000, 0x2000});
         r.finish("XSTAT");
     },
     "00000005 58535441 54000000"
     "00000000 00000003"
     "00000018"
     "0000000F 00000001 61000000"
     "00000009 00000003 00000010 00002000 00002000"},

    {"OpenCreateUncheckedModeClaimNull",
     [](Req &r) {
         r.op(OP_PUTROOTFH);
         r.op(OP_LOOKUP).nfs_argop4_u.oplookup.objname = r.str("d");
         OPEN4args &o = r.op(OP_OPEN).nfs_argop4_u.opopen;
         o.seqid = 0;
         o.share_access = OPEN4_SHARE_ACCESS_READ;
         o.share_deny = OPEN4_SHARE_DENY_NONE;
         o.owner.clientid = 0x0102030405060708ULL;
         o.owner.owner.owner_len = 5;
         o.owner.owner.owner_val = r.cstr("12345");
         o.openhow.opentype = OPEN4_CREATE;
         o.openhow.openflag4_u.how.mode = UNCHECKED4;
         fattr4 &a = o.openhow.openflag4_u.how.createhow4_u.createattrs;
         a.attrmask = r.mask({0, 0x2, 0});
         a.attr_vals = r.vals("00 00 01 E4");
         o.claim.claim = CLAIM_NULL;
         o.claim.open_claim4_u.file = r.str("f.vmdk");
         r.op(OP_GETFH);
         r.finish("PRE_COPY_STEP1");
     },
     "0000000E 5052455F 434F5059 5F535445 50310000"
     "00000000 00000004"
     "00000018"
     "0000000F 00000001 64000000"
     "00000012 00000000 00000001 00000000"
     "01020304 05060708 00000005 31323334 35000000"
     "00000001 00000000 00000003 00000000 00000002 00000000 00000004 000001E4"
     "00000000 00000006 662E766D 646B0000"
     "0000000A"},

    {"OpenCreateGuarded",
     [](Req &r) {
         r.op(OP_PUTROOTFH);
         OPEN4args &o = r.op(OP_OPEN).nfs_argop4_u.opopen;
         o.seqid = 0;
         o.share_access = OPEN4_SHARE_ACCESS_READ;
         o.owner.clientid = 0xFFFFFFFF00000001ULL;
         o.owner.owner.owner_len = 9;
         o.owner.owner.owner_val = r.cstr("987654321");
         o.openhow.opentype = OPEN4_CREATE;
         o.openhow.openflag4_u.how.mode = GUARDED4;
         fattr4 &a = o.openhow.openflag4_u.how.createhow4_u.createattrs;
         a.attrmask = r.mask({0, 0x2, 0});
         a.attr_vals = r.vals("00 00 01 E4");
         o.claim.claim = CLAIM_NULL;
         o.claim.open_claim4_u.file = r.str("x");
         r.op(OP_GETFH);
         r.finish("PRE_COPY_STEP1");
     },
     "0000000E 5052455F 434F5059 5F535445 50310000"
     "00000000 00000003"
     "00000018"
     "00000012 00000000 00000001 00000000"
     "FFFFFFFF 00000001 00000009 39383736 35343332 31000000"
     "00000001 00000001 00000003 00000000 00000002 00000000 00000004 000001E4"
     "00000000 00000001 78000000"
     "0000000A"},

    {"OpenConfirm",
     [](Req &r) {
         r.op(OP_PUTFH).nfs_argop4_u.opputfh.object = r.fh("DEADBEEF CAFEF00D");
         OPEN_CONFIRM4args &c = r.op(OP_OPEN_CONFIRM).nfs_argop4_u.opopen_confirm;
         c.open_stateid = sid(1, 0x01);
         c.seqid = 1;
         r.finish("PRE_COPY_STEP1.5");
     },
     "00000010 5052455F 434F5059 5F535445 50312E35"
     "00000000 00000002"
     "00000016 00000008 DEADBEEF CAFEF00D"
     "00000014 00000001 01020304 05060708 090A0B0C 00000001"},

    {"DelegreturnThenClose",
     [](Req &r) {
         r.op(OP_PUTFH).nfs_argop4_u.opputfh.object = r.fh("01 02 03 04 05");
         r.op(OP_DELEGRETURN).nfs_argop4_u.opdelegreturn.deleg_stateid = sid(2, 0x11);
         CLOSE4args &c = r.op(OP_CLOSE).nfs_argop4_u.opclose;
         c.seqid = 2;
         c.open_stateid = sid(3, 0xA1);
         r.finish("PRE_COPY_STEP2");
     },
     "0000000E 5052455F 434F5059 5F535445 50320000"
     "00000000 00000003"
     "00000016 00000005 01020304 05000000"
     "00000008 00000002 11121314 15161718 191A1B1C"
     "00000004 00000002 00000003 A1A2A3A4 A5A6A7A8 A9AAABAC"},

    {"SetclientidWithCallbackLocation",
     [](Req &r) {
         SETCLIENTID4args &s = r.op(OP_SETCLIENTID).nfs_argop4_u.opsetclientid;
         memcpy(s.client.verifier, "1234567", 8); /* seven digits and a zero byte */
         s.client.id.id_len = 5;
         s.client.id.id_val = r.cstr("nas-1");
         s.callback.cb_program = 0;
         s.callback.cb_location.na_r_netid = r.cstr("tcp");
         s.callback.cb_location.na_r_addr = r.cstr("127.0.0.1.0.0");
         s.callback_ident = 0;
         r.finish("SETCLIENTID");
     },
     "0000000B 53455443 4C49454E 54494400"
     "00000000 00000001"
     "00000023 31323334 35363700 00000005 6E61732D 31000000"
     "00000000 00000003 74637000 0000000D 3132372E 302E302E 312E302E 30000000"
     "00000000"},

    {"SetclientidConfirm",
     [](Req &r) {
         SETCLIENTID_CONFIRM4args &c =
             r.op(OP_SETCLIENTID_CONFIRM).nfs_argop4_u.opsetclientid_confirm;
         c.clientid = 0x0000000100000002ULL;
         memcpy(c.setclientid_confirm, "\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7", 8);
         r.finish("SETCLIENTID_CONFIRM");
     },
     "00000013 53455443 4C49454E 5449445F 434F4E46 49524D00"
     "00000000 00000001"
     "00000024 00000001 00000002 A0A1A2A3 A4A5A6A7"},

    {"CopyWithTwoSourceServers",
     [](Req &r) {
         r.op(OP_RENEW).nfs_argop4_u.oprenew.clientid = 0x0000000100000002ULL;
         r.op(OP_PUTFH).nfs_argop4_u.opputfh.object = r.fh("0A0B0C0D");
         r.op(OP_SAVEFH);
         r.op(OP_PUTROOTFH);
         r.op(OP_LOOKUP).nfs_argop4_u.oplookup.objname = r.str("b");
         COPY4args &c = r.op(OP_COPY).nfs_argop4_u.opcopy;
         c.ca_src_offset = 0;
         c.ca_dst_offset = 0;
         c.ca_count = 0;
         c.ca_flags = 5;
         r.locs.push_back({r.addr("tcp", "10.0.0.1.8.1"), r.name("filer")});
         c.ca_source_server.ca_source_server_len = 2;
         c.ca_source_server.ca_source_server_val = r.locs.back().data();
         r.op(OP_GETFH);
         r.finish("COPY");
     },
     "00000004 434F5059"
     "00000000 00000007"
     "0000001E 00000001 00000002"
     "00000016 00000004 0A0B0C0D"
     "00000020"
     "00000018"
     "0000000F 00000001 62000000"
     "0000003D 00000000 00000000 00000000 00000000 00000000 00000000 00000005"
     "00000000"
     "00000002"
     "00000002 00000003 74637000 0000000C 31302E30 2E302E31 2E382E31"
     "00000000 00000005 66696C65 72000000"
     "0000000A"},

    {"CopyNotifyIpv4Destination",
     [](Req &r) {
         r.op(OP_PUTROOTFH);
         r.op(OP_LOOKUP).nfs_argop4_u.oplookup.objname = r.str("a");
         r.op(OP_LOOKUP).nfs_argop4_u.oplookup.objname = r.str("b.vmdk");
         r.op(OP_GETFH);
         r.op(OP_COPY_NOTIFY).nfs_argop4_u.opcopy_notify.cna_dest_server =
             r.addr("tcp", "10.20.30.40.0.0");
         r.finish("COPY_NOTIFY");
     },
     "0000000B 434F5059 5F4E4F54 49465900"
     "00000000 00000005"
     "00000018"
     "0000000F 00000001 61000000"
     "0000000F 00000006 622E766D 646B0000"
     "0000000A"
     "0000003B 00000002 00000003 74637000 0000000F 31302E32 302E3330 2E34302E 302E3000"},

    {"CopyRevokeIpv6Destination",
     [](Req &r) {
         r.op(OP_PUTROOTFH);
         r.op(OP_GETFH);
         r.op(OP_COPY_REVOKE).nfs_argop4_u.opcopy_revoke.cra_dest_server =
             r.addr("tcp6", "fd00::5.0.0");
         r.finish("COPY_REVOKE");
     },
     "0000000B 434F5059 5F524556 4F4B4500"
     "00000000 00000003"
     "00000018"
     "0000000A"
     "0000003C 00000002 00000004 74637036 0000000B 66643030 3A3A352E 302E3000"},

    {"CopyAbort",
     [](Req &r) {
         r.op(OP_PUTFH).nfs_argop4_u.opputfh.object = r.fh("01020304");
         r.op(OP_COPY_ABORT).nfs_argop4_u.opcopy_abort.caa_state_id = sid(7, 0x01);
         r.finish("COPY_ABORT");
     },
     "0000000A 434F5059 5F41424F 52540000"
     "00000000 00000002"
     "00000016 00000004 01020304"
     "0000003E 00000007 01020304 05060708 090A0B0C"},

    {"CopyStatus",
     [](Req &r) {
         r.op(OP_PUTFH).nfs_argop4_u.opputfh.object = r.fh("01020304");
         r.op(OP_COPY_STATUS).nfs_argop4_u.opcopy_status.csa_stateid = sid(7, 0x01);
         r.finish("COPY_STATUS");
     },
     "0000000B 434F5059 5F535441 54555300"
     "00000000 00000002"
     "00000016 00000004 01020304"
     "0000003F 00000007 01020304 05060708 090A0B0C"},

    {"GetattrOwnerAndGroupAfterGetfh",
     [](Req &r) {
         r.op(OP_PUTROOTFH);
         r.op(OP_LOOKUP).nfs_argop4_u.oplookup.objname = r.str("c");
         r.op(OP_GETFH);
         r.op(OP_GETATTR).nfs_argop4_u.opgetattr.attr_request = r.mask({0, 0x30});
         r.finish("GETATTR");
     },
     "00000007 47455441 54545200"
     "00000000 00000004"
     "00000018"
     "0000000F 00000001 63000000"
     "0000000A"
     "00000009 00000002 00000000 00000030"},

    /* Owner of four characters, group of five: 20 value bytes in all. */
    {"SetattrOwnerAndGroup",
     [](Req &r) {
         r.op(OP_PUTROOTFH);
         r.op(OP_LOOKUP).nfs_argop4_u.oplookup.objname = r.str("c");
         SETATTR4args &s = r.op(OP_SETATTR).nfs_argop4_u.opsetattr;
         s.obj_attributes.attrmask = r.mask({0, 0x30});
         s.obj_attributes.attr_vals = r.vals("00000004 726F6F74 00000005 77686565 6C000000");
         r.finish("SETATTR");
     },
     "00000007 53455441 54545200"
     "00000000 00000003"
     "00000018"
     "0000000F 00000001 63000000"
     "00000022 00000000 00000000 00000000 00000000 00000002 00000000 00000030"
     "00000014 00000004 726F6F74 00000005 77686565 6C000000"},

    {"MountLookupsKeepDotDot",
     [](Req &r) {
         r.op(OP_PUTROOTFH);
         r.op(OP_LOOKUP).nfs_argop4_u.oplookup.objname = r.str("vol");
         r.op(OP_LOOKUP).nfs_argop4_u.oplookup.objname = r.str("..");
         r.op(OP_GETFH);
         r.finish("MOUNT");
     },
     "00000005 4D4F554E 54000000"
     "00000000 00000004"
     "00000018"
     "0000000F 00000003 766F6C00"
     "0000000F 00000002 2E2E0000"
     "0000000A"},

    {"EmptyTagAndIllegalOperation",
     [](Req &r) {
         r.op(OP_ILLEGAL);
         r.finish("");
     },
     "00000000 00000000 00000001 0000273C"},
};

const size_t kRequestCount = sizeof kRequests / sizeof kRequests[0];
