// File-handle and attribute operations on real files: PUTROOTFH, LOOKUP,
// GETFH, PUTFH, SAVEFH/RESTOREFH, GETATTR, SETATTR, per-file overrides and
// exports added and removed while running.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"

namespace nastest {
namespace {

// Sends real COMPOUNDs to a running appliance and compares each reply, byte for byte where
// attributes are concerned, with the files behind the export. A test makes or changes files under
// Local(), chains the operations in an Ops, sends it with Run and reads the results by position.
// PUTROOTFH is result 0 and every path component adds one LOOKUP, so what follows /vol/ds1/f is
// result 4. Attribute masks are lists of 32-bit words, and the expected values are big-endian
// bytes in attribute-number order. The test of owner names builds its own appliance, because its
// options go in at construction.
class OpsTest : public ApplianceTest {};

TEST_F(OpsTest, PathResolvesComponentByComponent)
{
    mkdir(Local("dir").c_str(), 0755);
    WriteFile(Local("dir/f"), "hello");
    Ops ops;
    ops.Path("/vol/ds1/dir/f").GetFh();
    auto r = Run("MOUNT", ops);
    ASSERT_EQ(r->status(), NFS4_OK);
    // PUTROOTFH, four LOOKUPs (vol, ds1, dir, f) and GETFH make six results, so the handle is at
    // index 5.
    ASSERT_EQ(r->count(), 6u);
    std::string fh = Handle(r->op(5));
    EXPECT_LE(fh.size(), 128u);
    // The handle is stable while the appliance runs.
    std::string again;
    // This walks the path again in a second COMPOUND, so equal handles mean that a handle does not
    // depend on the request that asked for it.
    ASSERT_EQ(client->GetHandle("/vol/ds1/dir/f", &again), NFS4_OK);
    EXPECT_EQ(fh, again);
    // Record 0 is the first COMPOUND sent. The GetHandle above added a later one.
    auto rec = app.Records()[0];
    ASSERT_EQ(rec.ops.size(), 6u);
    EXPECT_EQ(rec.ops[1].name, "vol");
    EXPECT_EQ(rec.ops[2].name, "ds1");
    EXPECT_EQ(rec.ops[4].name, "f");
}

TEST_F(OpsTest, LookupErrorsStopTheCompoundThere)
{
    WriteFile(Local("file"), "x");
    struct Case {
        const char *path;
        nfsstat4 status;
        size_t results;  // PUTROOTFH + the lookups performed
    } cases[] = {
        {"/vol/nope", NFS4ERR_NOENT, 3},
        {"/vol/ds1/nope", NFS4ERR_NOENT, 4},
        {"/vol/ds1/file/below", NFS4ERR_NOTDIR, 5},
        {"/vol/ds1/..", NFS4ERR_BADNAME, 4},
    };
    // The failing LOOKUP is itself counted and nothing after it is. For /vol/nope that gives
    // PUTROOTFH, vol and nope, so 3; for /vol/ds1/file/below the lookup of file succeeds and below
    // fails on a non-directory, so 5. The GETFH at the end of each chain never shows up.
    for (const auto &c : cases) {
        Ops ops;
        ops.Path(c.path).GetFh();
        auto r = Run("LOOKUP", ops);
        EXPECT_EQ(r->status(), c.status) << c.path;
        EXPECT_EQ(r->count(), c.results) << c.path;
        EXPECT_EQ(r->op_status(r->count() - 1), c.status) << c.path;
    }
}

// An operation the appliance has no row for is answered NFS4ERR_NOTSUPP,
// OP_ILLEGAL NFS4ERR_OP_ILLEGAL; either ends the compound there, and the
// record keeps its number.
TEST_F(OpsTest, OperationsNotServedEndTheCompound)
{
    const struct {
        nfs_opnum4 op;
        nfsstat4 status;
    } cases[] = {
        {OP_LOOKUPP, NFS4ERR_NOTSUPP},
        {OP_ILLEGAL, NFS4ERR_OP_ILLEGAL},
    };
    for (const auto &c : cases) {
        app.ClearRecords();
        Ops ops;
        ops.PutRootFh().Raw(c.op).GetFh();
        auto r = Run("NOT_SERVED", ops);
        EXPECT_EQ(r->status(), c.status) << c.op;
        ASSERT_EQ(r->count(), 2u) << c.op;
        EXPECT_EQ(r->op(1).resop, c.op);
        EXPECT_EQ(r->op_status(1), c.status) << c.op;
        auto rec = app.Records().at(0);
        EXPECT_EQ(rec.ops.at(1).op, static_cast<uint32_t>(c.op));
        EXPECT_EQ(rec.performed, 2u) << c.op;
    }
}

TEST_F(OpsTest, PutFhRefusesGarbageAndStaleHandles)
{
    WriteFile(Local("gone"), "x");
    std::string fh;
    // The handle has to be fetched while the file exists; the unlink afterwards is what makes it
    // stale.
    ASSERT_EQ(client->GetHandle("/vol/ds1/gone", &fh), NFS4_OK);
    unlink(Local("gone").c_str());
    std::string wrong_boot = fh;
    // One flipped bit in byte 16 keeps the handle well formed but no longer of this run, so the
    // answer is STALE and not BADHANDLE. The test relies on the handle's layout here: if its
    // fields move, this index has to move too.
    wrong_boot[16] ^= 1;
    struct Case {
        const char *what;
        std::string fh;
        nfsstat4 status;
    } cases[] = {
        {"garbage", "not a handle", NFS4ERR_BADHANDLE},
        {"empty", "", NFS4ERR_BADHANDLE},
        {"removed file", fh, NFS4ERR_STALE},
        {"other boot", wrong_boot, NFS4ERR_STALE},
    };
    for (const auto &c : cases) {
        Ops ops;
        ops.PutFh(c.fh).GetAttr({0x10});
        auto r = Run("PUTFH", ops);
        EXPECT_EQ(r->status(), c.status) << c.what;
        // A single result shows that the GETATTR behind the refused PUTFH was not run.
        EXPECT_EQ(r->count(), 1u) << c.what;
    }
    struct Bare {
        nfs_opnum4 op;
        nfsstat4 status;
    } bare[] = {
        {OP_GETFH, NFS4ERR_NOFILEHANDLE},
        {OP_SAVEFH, NFS4ERR_NOFILEHANDLE},
        {OP_RESTOREFH, NFS4ERR_RESTOREFH},
    };
    // A COMPOUND starts with neither a current nor a saved handle. GETFH and SAVEFH miss the
    // current one, while RESTOREFH misses the saved one and has an error of its own.
    for (const auto &b : bare) {
        Ops none;
        none.Raw(b.op);
        EXPECT_EQ(Run("BARE", none)->status(), b.status) << b.op;
    }
    Ops dir;
    dir.Path("/vol/ds1").CopyNotify(NetAddr("127.0.0.2"));
    EXPECT_EQ(Run("COPY_NOTIFY", dir)->status(), NFS4ERR_ISDIR);
}

TEST_F(OpsTest, AnotherAppliancesHandleIsAcceptedButOnlyForCopy)
{
    nas::TempDir other_dir;
    nas::Appliance other;
    // Both appliances export the same path, so only the handle itself can tell them apart.
    other.AddExport("/vol/ds1", other_dir.path());
    other.Start();
    WriteFile(other_dir.path() + "/f", "x");
    Client oc(other.address());
    std::string foreign;
    ASSERT_EQ(oc.GetHandle("/vol/ds1/f", &foreign), NFS4_OK);
    Ops ops;
    // PUTFH, SAVEFH and RESTOREFH merely carry the foreign handle about and succeed. PUTROOTFH in
    // between makes sure that the handle GETATTR meets really came back from the saved slot.
    // GETATTR needs the file, so it is the fifth and failing result.
    ops.PutFh(foreign).SaveFh().PutRootFh().RestoreFh().GetAttr({0x10});
    auto r = Run("FOREIGN", ops);
    EXPECT_EQ(r->status(), NFS4ERR_STALE);
    ASSERT_EQ(r->count(), 5u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(r->op_status(i), NFS4_OK) << i;
}

TEST_F(OpsTest, ExtendedStatisticsAreTheTwentyBytesOfTheRealFile)
{
    WriteFile(Local("f"), std::string(10000, 'a'));
    struct stat st;
    ASSERT_EQ(stat(Local("f").c_str(), &st), 0);
    Ops ops;
    // The three mask words ask for bit 4 of word 0 (the size), bit 13 of word 1 (the space used)
    // and bit 13 of word 2, which is attribute 2 * 32 + 13 = 77 (the reservation flag).
    ops.Path("/vol/ds1/f").GetAttr({0x10, 0x2000, 0x2000});
    auto r = Run("XSTAT", ops);
    ASSERT_EQ(r->status(), NFS4_OK);
    const auto &mask = AttrOk(*r, 4).obj_attributes.attrmask;
    ASSERT_EQ(mask.bitmap4_len, 3u);
    EXPECT_EQ(mask.bitmap4_val[0], 0x10u);
    EXPECT_EQ(mask.bitmap4_val[1], 0x2000u);
    EXPECT_EQ(mask.bitmap4_val[2], 0x2000u);
    // Eight bytes of size, eight of space used and four of flag make the twenty. st_blocks counts
    // units of 512 bytes whatever the file system's block size is.
    EXPECT_EQ(AttrBytes(*r, 4),
              U64Bytes(10000) + U64Bytes(static_cast<uint64_t>(st.st_blocks) * 512) + U32Bytes(0));
}

TEST_F(OpsTest, ReservationAllocatesTheWholeFileAndIsRemembered)
{
    int fd = open(Local("thin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1000000), 0);  // all hole
    close(fd);
    Ops set;
    // The two leading zero words are needed to reach word 2, and the value is a four-byte XDR
    // boolean.
    set.Path("/vol/ds1/thin").SetAttr({0, 0, 0x2000}, U32Bytes(1));
    auto r = Run("SPACE_RESERVE", set);
    ASSERT_EQ(r->status(), NFS4_OK);
    const auto &attrsset = r->op(4).nfs_resop4_u.opsetattr.attrsset;
    ASSERT_EQ(attrsset.bitmap4_len, 3u);
    EXPECT_EQ(attrsset.bitmap4_val[2], 0x2000u);
    struct stat st;
    ASSERT_EQ(stat(Local("thin").c_str(), &st), 0);
    uint64_t used = static_cast<uint64_t>(st.st_blocks) * 512;
    // Rounds the size up to whole blocks: with 4096-byte blocks, 1000000 becomes 245 * 4096 =
    // 1003520. The check below is "at least", since a file system may charge a file for more than
    // its data.
    uint64_t whole_blocks = (1000000 + st.st_blksize - 1) / st.st_blksize * st.st_blksize;
    EXPECT_GE(used, whole_blocks);
    Ops get;
    get.Path("/vol/ds1/thin").GetAttr({0x10, 0x2000, 0x2000});
    auto g = Run("XSTAT", get);
    // The size is still 1000000 and the flag now reads 1, where an untouched file gives 0.
    EXPECT_EQ(AttrBytes(*g, 4), U64Bytes(1000000) + U64Bytes(used) + U32Bytes(1));
}

TEST_F(OpsTest, OwnerAndGroupRoundTripAndAreApplied)
{
    WriteFile(Local("f"), "x");
    struct stat st;
    ASSERT_EQ(stat(Local("f").c_str(), &st), 0);
    Ops get;
    // Bits 4 and 5 of word 1 are attributes 36 and 37, the owner and the owning group, each sent
    // as a counted string.
    get.Path("/vol/ds1/f").GetAttr({0, 0x30});
    auto r = Run("GETATTR", get);
    ASSERT_EQ(r->status(), NFS4_OK);
    ASSERT_EQ(AttrOk(*r, 4).obj_attributes.attrmask.bitmap4_len, 2u);
    auto owner = std::to_string(st.st_uid), group = std::to_string(st.st_gid);
    // XDR fills strings up to a multiple of four: "0" gets three zero bytes and "1000" none. The
    // outer % 4 is what keeps a full string from getting four.
    auto pad = [](const std::string &s) { return s + std::string((4 - s.size() % 4) % 4, '\0'); };
    EXPECT_EQ(AttrBytes(*r, 4),
              U32Bytes(owner.size()) + pad(owner) + U32Bytes(group.size()) + pad(group));
    // The raw values are accepted back, and a new owner is applied with chown
    // where the process may (these tests run as root) or remembered.
    std::string vals = U32Bytes(4) + "4242" + U32Bytes(4) + "4343";
    Ops set;
    set.Path("/vol/ds1/f").SetAttr({0, 0x30}, vals);
    ASSERT_EQ(Run("SETATTR", set)->status(), NFS4_OK);
    Ops again;
    again.Path("/vol/ds1/f").GetAttr({0, 0x30});
    EXPECT_EQ(AttrBytes(*Run("GETATTR", again), 4), vals);
    if (geteuid() == 0) {
        ASSERT_EQ(stat(Local("f").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4343u);
    }
    Ops bad;
    // The name is 13 bytes long, so three zero bytes complete it to 16. The encoding is therefore
    // valid and only the unknown user can be the reason for the refusal.
    bad.Path("/vol/ds1/f")
        .SetAttr({0, 0x10}, U32Bytes(13) + "no-such-user@" + std::string(3, '\0'));
    EXPECT_EQ(Run("SETATTR", bad)->status(), NFS4ERR_BADOWNER);
}

// Where chown is refused (here: an immutable file, refused even to root),
// the owner and group are remembered and presented.
TEST_F(OpsTest, OwnerThatCannotBeAppliedIsRemembered)
{
    WriteFile(Local("locked"), "x");
    int fd = open(Local("locked").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The request is declared over a long (valgrind checks all of it); the
    // kernel reads an int, the low half on this little-endian machine.
    long flags = FS_IMMUTABLE_FL;
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        close(fd);
        GTEST_SKIP() << "cannot make a file immutable here";
    }
    struct stat before;
    ASSERT_EQ(fstat(fd, &before), 0);
    std::string vals = U32Bytes(4) + "4242" + U32Bytes(4) + "4343";
    Ops set;
    set.Path("/vol/ds1/locked").SetAttr({0, 0x30}, vals);
    // The results are kept in locals and compared after the flag is cleared. A failing ASSERT at
    // this point would leave the test with the file still immutable.
    nfsstat4 st = Run("SETATTR", set)->status();
    Ops get;
    get.Path("/vol/ds1/locked").GetAttr({0, 0x30});
    std::string got = AttrBytes(*Run("GETATTR", get), 4);
    struct stat after;
    fstat(fd, &after);
    flags = 0;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);  // so that the directory can be removed
    close(fd);
    EXPECT_EQ(st, NFS4_OK);
    EXPECT_EQ(got, vals);
    EXPECT_EQ(after.st_uid, before.st_uid);  // the file itself is unchanged
}

TEST_F(OpsTest, SetAttrRefusesWhatItCannotSet)
{
    WriteFile(Local("f"), "x");
    // The first mask is attribute 20, which can be read but not set, and the second is attribute 2
    // * 32 + 30 = 94. The last two name a settable attribute with a value of the wrong length: no
    // bytes, then eight where four belong.
    const AttrCase cases[] = {
        {"read-only attribute", {1u << 20}, U64Bytes(1), NFS4ERR_INVAL},
        {"unknown attribute", {0, 0, 1u << 30}, U32Bytes(1), NFS4ERR_ATTRNOTSUPP},
        {"short value", {0, 0, 0x2000}, "", NFS4ERR_BADXDR},
        {"trailing bytes", {0, 0, 0x2000}, U32Bytes(1) + U32Bytes(1), NFS4ERR_BADXDR},
    };
    for (const auto &c : cases) {
        Ops ops;
        ops.Path("/vol/ds1/f").SetAttr(c.mask, c.vals);
        EXPECT_EQ(Run("SETATTR", ops)->status(), c.status) << c.what;
    }
}

TEST_F(OpsTest, OverridesPresentAnyFigures)
{
    WriteFile(Local("f"), "abc");
    nas::FileOverride o;
    o.size = 1u << 20;
    o.space_used = 4096;
    o.reserved = true;
    // The override is keyed by the exported path, not the local one. The real file stays three
    // bytes long.
    app.SetFileOverride("/vol/ds1/f", o);
    Ops ops;
    ops.Path("/vol/ds1/f").GetAttr({0x10, 0x2000, 0x2000});
    auto r = Run("XSTAT", ops);
    EXPECT_EQ(AttrBytes(*r, 4), U64Bytes(0x100000) + U64Bytes(0x1000) + U32Bytes(1));
    // This wins over reserved, which is still true: the attribute leaves both mask and values. Two
    // 8-byte figures remain, 16 bytes, and the mask shrinks to two words because its third would
    // be empty.
    o.omit_reserved = true;
    app.SetFileOverride("/vol/ds1/f", o);
    Ops again;
    again.Path("/vol/ds1/f").GetAttr({0x10, 0x2000, 0x2000});
    auto g = Run("XSTAT", again);
    EXPECT_EQ(AttrBytes(*g, 4).size(), 16u);
    EXPECT_EQ(AttrOk(*g, 4).obj_attributes.attrmask.bitmap4_len, 2u);
}

TEST(OwnerNames, NamesFormatUsesAccountNames)
{
    nas::ApplianceOptions o;
    o.owner_format = nas::OwnerFormat::kNames;
    o.owner_domain = "example";
    nas::TempDir dir;
    nas::Appliance app(o);
    app.AddExport("/vol/ds1", dir.path());
    app.Start();
    WriteFile(dir.path() + "/f", "x");
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to root";
    ASSERT_EQ(chown((dir.path() + "/f").c_str(), 0, 0), 0);
    Client c(app.address());
    Ops ops;
    ops.Path("/vol/ds1/f").GetAttr({0, 0x30});
    auto r = c.Compound("GETATTR", ops);
    // "root@example" is exactly 12 bytes, so no padding follows. User 0 and group 0 must both be
    // called root on the machine running this.
    std::string want = U32Bytes(12) + "root@example" + U32Bytes(12) + "root@example";
    EXPECT_EQ(AttrBytes(*r, 4), want);
    // Names are accepted back.
    Ops set;
    set.Path("/vol/ds1/f").SetAttr({0, 0x30}, want);
    EXPECT_EQ(c.Compound("SETATTR", set)->status(), NFS4_OK);
}

TEST_F(OpsTest, ExportsComeAndGoWhileRunning)
{
    nas::TempDir second;
    WriteFile(second.path() + "/f", "x");
    std::string fh;
    EXPECT_EQ(client->GetHandle("/vol/ds2/f", &fh), NFS4ERR_NOENT);
    app.AddExport("/vol/ds2", second.path());
    ASSERT_EQ(client->GetHandle("/vol/ds2/f", &fh), NFS4_OK);
    // An export may not lie inside another one, even though the directory itself exists.
    EXPECT_THROW(app.AddExport("/vol/ds2/inner", second.path()), std::invalid_argument);
    EXPECT_TRUE(app.RemoveExport("/vol/ds2"));
    Ops ops;
    ops.PutFh(fh).GetAttr({0x10});
    // The handle was valid a moment ago and goes stale with its export, while a lookup by path
    // finds no such name.
    EXPECT_EQ(Run("GETATTR", ops)->status(), NFS4ERR_STALE);
    EXPECT_EQ(client->GetHandle("/vol/ds2/f", &fh), NFS4ERR_NOENT);
}

}  // namespace
}  // namespace nastest
