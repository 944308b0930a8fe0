// STATX and RESVSPACE through the shipped plugin against a real appliance:
// the lazy mount, the host's figures, the exact compounds on the wire, real
// reservations, progress reports and path translation at the boundary.
#include "e2e_fixture.h"

#include <sys/stat.h>

namespace e2e {
namespace {

// Each test gets a plugin session of its own, opened in SetUp and ended in TearDown, and the
// appliance keeps a record of every compound it receives. A test makes a file in the exported
// directory, calls a primitive with the host's path for it, then checks the result and the
// records. Tests that compare exact records call Mount() first, because the first primitive of a
// session also sends the MOUNT compound.
class Primitives : public ApplianceTest {
  protected:
    Primitives() : ApplianceTest(false) {}
    void SetUp() override
    {
        ApplianceTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so its outcome has
        // to be asked for here before a session is started.
        if (!HasFatalFailure())
            id_ = StartDefault();
        ASSERT_NE(id_, 0u);
    }
    void TearDown() override
    {
        // googletest runs TearDown even after a fatal failure in SetUp, so there may be no session
        // to end; 0 marks that case.
        if (id_ != 0) {
            EXPECT_EQ(plugin().EndSession(id_), VIX_OK);
        }
        ApplianceTest::TearDown();
    }
    // Mounts with a first STATX and forgets the record of it.
    void Mount()
    {
        VixDiskLibNasPluginStatXResult out = {};
        MakeFile("mounted", 1);
        ASSERT_EQ(plugin().Statx(id_, HostPath("mounted").c_str(), &out), VIX_OK);
        app_.ClearRecords();
    }
    VixDiskLibNasPluginSessionID id_ = 0;
};

// No figure expected in these tests equals this value, so finding it afterwards shows that the
// plugin did not write the field.
constexpr uint64_t kSentinel = 0xabababababababULL;

VixDiskLibNasPluginStatXResult Untouched()
{
    VixDiskLibNasPluginStatXResult out = {};
    out.totalBytes = out.allocedBytes = out.uniqueBytes = kSentinel;
    return out;
}

// --- The lazy mount ------------------------------------------------------

TEST_F(Primitives, FirstPrimitiveMountsOnce)
{
    std::string file = MakeFile("a", 10);
    EXPECT_TRUE(app_.Records().empty()) << "StartSession must not mount";
    VixDiskLibNasPluginStatXResult out = {};
    ASSERT_EQ(plugin().Statx(id_, file.c_str(), &out), VIX_OK);
    ASSERT_EQ(plugin().Statx(id_, file.c_str(), &out), VIX_OK);
    std::vector<nas::CompoundRecord> recs = app_.Records();
    ASSERT_EQ(Tags(), (std::vector<std::string>{"MOUNT", "XSTAT", "XSTAT"}));
    // The mount walks the export path one component per LOOKUP, so /vol/ds1 takes two, and then
    // fetches the file handle it ends at.
    EXPECT_EQ(OpNumbers(recs[0]),
              (std::vector<uint32_t>{OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_GETFH}));
    EXPECT_EQ(recs[0].ops[1].name, "vol");
    EXPECT_EQ(recs[0].ops[2].name, "ds1");
    EXPECT_EQ(recs[0].minorversion, 0u);
    EXPECT_EQ(recs[0].cred_flavor, 1u);
}

TEST_F(Primitives, FailedMountIsRetriedAtTheNextPrimitive)
{
    nas::TempDir dir2;
    // This second session names an export the appliance does not have yet. The fixture's own
    // session sends nothing in this test, so every record below belongs to id2.
    VixDiskLibNasPluginSessionID id2 = Start(Datastore("/vol/ds2"));
    ASSERT_NE(id2, 0u);
    std::string file = HostPath("b");
    VixDiskLibNasPluginStatXResult out = Untouched();
    // No such export: the appliance's NFS4ERR_NOENT.
    EXPECT_EQ(plugin().Statx(id2, file.c_str(), &out), VIX_E_FILE_NOT_FOUND);
    EXPECT_EQ(out.totalBytes, kSentinel);
    // An unknown primitive still mounts first, and its failure is the mount's.
    EXPECT_EQ(plugin().Other(id2, VIXDISKLIB_NASPLUGIN_PRIM_INVALID), VIX_E_FILE_NOT_FOUND);
    // One MOUNT per call shows that the failure was not remembered: each primitive tried again.
    EXPECT_EQ(Tags(), (std::vector<std::string>{"MOUNT", "MOUNT"}));

    app_.AddExport("/vol/ds2", dir2.path());
    // With the export in place the mount succeeds, and only now does the unknown primitive get an
    // answer of its own.
    EXPECT_EQ(plugin().Other(id2, VIXDISKLIB_NASPLUGIN_PRIM_INVALID), VIX_E_NOT_SUPPORTED);
    EXPECT_EQ(Tags(), (std::vector<std::string>{"MOUNT", "MOUNT", "MOUNT"}));
    // Executable now: no further mount.
    EXPECT_EQ(plugin().Statx(id2, file.c_str(), &out), VIX_E_FILE_NOT_FOUND);
    // The file is missing from dir2 too, so the error is the same as for the failed mount. The
    // XSTAT record is what shows that the mount held and the lookup failed.
    EXPECT_EQ(Tags(), (std::vector<std::string>{"MOUNT", "MOUNT", "MOUNT", "XSTAT"}));
    EXPECT_EQ(plugin().EndSession(id2), VIX_OK);
}

// --- STATX -----------------------------------------------------------------

TEST_F(Primitives, StatxFiguresAsTheHostSeesThem)
{
    struct Row {
        uint64_t size, space_used;
        bool reserved;
        Figures expected;
    };
    // Total is the size and unique the space used, unless the file is reserved, when all three are
    // the size. Alloced is the space used while that is below the size. Otherwise it is kept under
    // the size, by 4096 for files larger than that (10000 gives 5904) and by one byte for 4096
    // (4095), so an unreserved file with data never looks fully allocated. An empty file gives 0.
    const Row rows[] = {
        {10000, 8192, true, {10000, 10000, 10000}},
        {10000, 8192, false, {10000, 8192, 8192}},
        {10000, 12288, false, {10000, 5904, 12288}},
        {4096, 4096, false, {4096, 4095, 4096}},
        {4097, 8192, false, {4097, 1, 8192}},
        {0, 0, false, {0, 0, 0}},
        {0, 4096, false, {0, 0, 4096}},
        {1ULL << 40, 1ULL << 41, false, {1ULL << 40, (1ULL << 40) - 4096, 1ULL << 41}},
    };
    std::string file = MakeFile("fig.vmdk", 1);
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.size << "/" << r.space_used << "/" << r.reserved);
        nas::FileOverride o;
        o.size = r.size;
        o.space_used = r.space_used;
        o.reserved = r.reserved;
        // The override is keyed by the appliance's path, not the host's, and replaces the figures
        // of the one-byte file made above, so a size of 1 TiB needs no disk space.
        app_.SetFileOverride("/vol/ds1/fig.vmdk", o);
        // Starting from the sentinel lets the rows that expect 0 prove that a zero was really
        // written.
        VixDiskLibNasPluginStatXResult out = Untouched();
        ASSERT_EQ(plugin().Statx(id_, file.c_str(), &out), VIX_OK);
        EXPECT_EQ(out.totalBytes, r.expected.total);
        EXPECT_EQ(out.allocedBytes, r.expected.alloced);
        EXPECT_EQ(out.uniqueBytes, r.expected.unique);
    }
}

TEST_F(Primitives, StatxOfARealFile)
{
    std::string file = MakeFile("vm1/real.vmdk", 10000);
    struct stat st;
    ASSERT_EQ(stat(LocalPath("vm1/real.vmdk").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes, whatever the block size of the file system.
    uint64_t used = static_cast<uint64_t>(st.st_blocks) * 512;
    VixDiskLibNasPluginStatXResult out = Untouched();
    ASSERT_EQ(plugin().Statx(id_, file.c_str(), &out), VIX_OK);
    EXPECT_EQ(out.totalBytes, 10000u);
    EXPECT_EQ(out.uniqueBytes, used);
    // The space taken depends on the file system under the export, so both cases are allowed for.
    // With 4 KiB blocks 10000 bytes take 12288, which is not below the size, and the figure is
    // 5904.
    EXPECT_EQ(out.allocedBytes, used < 10000 ? used : 10000 - 4096);
}

TEST_F(Primitives, StatxOnTheWire)
{
    Mount();
    std::string file = MakeFile("vm1/disk.vmdk", 3);
    VixDiskLibNasPluginStatXResult out = {};
    ASSERT_EQ(plugin().Statx(id_, file.c_str(), &out), VIX_OK);
    std::vector<nas::CompoundRecord> recs = app_.Records();
    ASSERT_EQ(recs.size(), 1u);
    const nas::CompoundRecord &r = recs[0];
    EXPECT_EQ(r.tag, "XSTAT");
    EXPECT_EQ(r.minorversion, 0u);
    EXPECT_EQ(r.cred_flavor, 1u);
    ASSERT_EQ(OpNumbers(r), (std::vector<uint32_t>{OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_LOOKUP,
                                                   OP_LOOKUP, OP_GETATTR}));
    // /vmfs/volumes/ds1/vm1/disk.vmdk became /vol/ds1//vm1/disk.vmdk.
    EXPECT_EQ(r.ops[1].name, "vol");
    EXPECT_EQ(r.ops[2].name, "ds1");
    EXPECT_EQ(r.ops[3].name, "vm1");
    EXPECT_EQ(r.ops[4].name, "disk.vmdk");
    // Attribute n is bit n % 32 of word n / 32, so the words ask for 4 (the size), 32 + 13 = 45
    // (the space used) and 64 + 13 = 77, the attribute a reservation sets.
    EXPECT_EQ(r.ops[5].mask, (std::vector<uint32_t>{0x10, 0x2000, 0x2000}));
}

TEST_F(Primitives, StatxOfAMissingFile)
{
    Mount();
    VixDiskLibNasPluginStatXResult out = Untouched();
    EXPECT_EQ(plugin().Statx(id_, HostPath("nope").c_str(), &out), VIX_E_FILE_NOT_FOUND);
    EXPECT_EQ(out.totalBytes, kSentinel);
    EXPECT_EQ(out.allocedBytes, kSentinel);
    EXPECT_EQ(out.uniqueBytes, kSentinel);
    // One compound was sent, so the error is the appliance's answer and not a check made in the
    // plugin.
    ASSERT_EQ(app_.Records().size(), 1u);
    EXPECT_EQ(app_.Records()[0].status, 2u);  // NFS4ERR_NOENT
}

TEST_F(Primitives, NullFileNameSendsNothing)
{
    Mount();
    VixDiskLibNasPluginStatXResult out = Untouched();
    EXPECT_EQ(plugin().Statx(id_, nullptr, &out), VIX_E_INVALID_ARG);
    EXPECT_EQ(out.totalBytes, kSentinel);
    nas_host::Progress progress;
    EXPECT_EQ(plugin().ResvSpace(id_, nullptr, &progress), VIX_E_INVALID_ARG);
    EXPECT_TRUE(progress.reports.empty());
    EXPECT_TRUE(app_.Records().empty());
}

// --- RESVSPACE ---------------------------------------------------------------

TEST_F(Primitives, ResvSpaceReallyReservesAndReportsTheSizeOnce)
{
    const uint64_t size = 1 << 20;
    std::string file = MakeFile("thin.vmdk", size, /*sparse=*/true);
    struct stat st;
    ASSERT_EQ(stat(LocalPath("thin.vmdk").c_str(), &st), 0);
    // Without this the check after the reservation would prove nothing: a file already fully
    // allocated would pass it.
    ASSERT_LT(static_cast<uint64_t>(st.st_blocks) * 512, size) << "the file should start sparse";
    Mount();

    nas_host::Progress progress(/*update_bytes=*/0);           // not consulted for a reservation
    progress.answer = [](size_t, uint64_t) { return false; };  // ignored
    EXPECT_EQ(plugin().ResvSpace(id_, file.c_str(), &progress), VIX_OK);
    EXPECT_EQ(progress.reports, (std::vector<uint64_t>{size}));

    ASSERT_EQ(stat(LocalPath("thin.vmdk").c_str(), &st), 0);
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, size);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);

    std::vector<nas::CompoundRecord> recs = app_.Records();
    // The reservation goes first and the statistics are read after it; they supply the size that
    // is reported as progress.
    ASSERT_EQ(Tags(), (std::vector<std::string>{"SPACE_RESERVE", "XSTAT"}));
    ASSERT_EQ(OpNumbers(recs[0]),
              (std::vector<uint32_t>{OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_LOOKUP, OP_SETATTR}));
    EXPECT_EQ(recs[0].ops[3].name, "thin.vmdk");
    const nas::OpRecord &setattr = recs[0].ops[4];
    EXPECT_EQ(setattr.mask, (std::vector<uint32_t>{0, 0, 0x2000}));
    // The value is an XDR boolean, true as four big-endian bytes. The explicit length is needed
    // because a string built from the literal alone would end at its first NUL.
    EXPECT_EQ(setattr.attr_vals, std::string("\0\0\0\1", 4));
    EXPECT_EQ(setattr.stateid, nas::StateId());

    // The appliance now reports the reservation: all three figures are the size.
    VixDiskLibNasPluginStatXResult out = {};
    ASSERT_EQ(plugin().Statx(id_, file.c_str(), &out), VIX_OK);
    EXPECT_EQ(out.totalBytes, size);
    EXPECT_EQ(out.allocedBytes, size);
    EXPECT_EQ(out.uniqueBytes, size);
}

TEST_F(Primitives, RefusedReservationStillReadsAndReports)
{
    std::string file = MakeFile("r.vmdk", 7000);
    Mount();
    app_.InjectStatus({OP_SETATTR, 10004, -1, 77});  // NFS4ERR_NOTSUPP
    nas_host::Progress progress;
    // The result is that of the SETATTR, yet the XSTAT still follows and its size is reported, so
    // a progress report does not mean that the space was reserved.
    EXPECT_EQ(plugin().ResvSpace(id_, file.c_str(), &progress), VIX_E_NOT_SUPPORTED);
    EXPECT_EQ(progress.reports, (std::vector<uint64_t>{7000}));
    EXPECT_EQ(Tags(), (std::vector<std::string>{"SPACE_RESERVE", "XSTAT"}));
}

TEST_F(Primitives, ReservationWhoseStatisticsFailReportsNothing)
{
    std::string file = MakeFile("s.vmdk", 7000);
    Mount();
    app_.InjectStatus({OP_GETATTR, 5, 1, -1});  // NFS4ERR_IO on the statistics
    nas_host::Progress progress;
    // The reservation itself succeeded, and that alone decides the result. Without statistics
    // there is no size to report, so the callback is not called.
    EXPECT_EQ(plugin().ResvSpace(id_, file.c_str(), &progress), VIX_OK);
    EXPECT_TRUE(progress.reports.empty());
    EXPECT_EQ(Tags(), (std::vector<std::string>{"SPACE_RESERVE", "XSTAT"}));
}

TEST_F(Primitives, ReservationWithoutProgressCallback)
{
    std::string file = MakeFile("n.vmdk", 7000);
    Mount();
    EXPECT_EQ(plugin().ResvSpace(id_, file.c_str(), nullptr), VIX_OK);
    // A record without a callback is left as the host gave it.
    nas_host::Progress progress;
    progress.record()->callback = nullptr;
    progress.record()->progressBytes = kSentinel;
    EXPECT_EQ(plugin().ResvSpace(id_, file.c_str(), &progress), VIX_OK);
    // The sentinel is still there, so the plugin checks for the callback before it stores the byte
    // count.
    EXPECT_EQ(progress.record()->progressBytes, kSentinel);
    // The statistics were read both times all the same.
    EXPECT_EQ(Tags(),
              (std::vector<std::string>{"SPACE_RESERVE", "XSTAT", "SPACE_RESERVE", "XSTAT"}));
}

TEST_F(Primitives, MissingFileReservation)
{
    Mount();
    nas_host::Progress progress;
    EXPECT_EQ(plugin().ResvSpace(id_, HostPath("nope").c_str(), &progress), VIX_E_FILE_NOT_FOUND);
    EXPECT_TRUE(progress.reports.empty());
}

// --- Host paths --------------------------------------------------------------

TEST_F(Primitives, HostPathOutsideTheMountPointSendsNothing)
{
    MakeFile("x", 1);
    Mount();
    // The first and third paths begin with all the bytes of /vmfs/volumes/ds1, so a plain prefix
    // comparison would accept them; the mount point must be followed by a slash. The others are
    // another datastore, a parent of the mount point, an empty path and a relative one.
    for (const char *path : {"/vmfs/volumes/ds10/x", "/vmfs/volumes/ds2/x", "/vmfs/volumes/ds1x",
                             "/vmfs/volumes", "", "relative/x"}) {
        SCOPED_TRACE(path);
        VixDiskLibNasPluginStatXResult out = Untouched();
        EXPECT_EQ(plugin().Statx(id_, path, &out), VIX_E_INVALID_ARG);
        EXPECT_EQ(out.totalBytes, kSentinel);
        nas_host::Progress progress;
        EXPECT_EQ(plugin().ResvSpace(id_, path, &progress), VIX_E_INVALID_ARG);
        EXPECT_TRUE(progress.reports.empty());
    }
    EXPECT_TRUE(app_.Records().empty());
}

TEST_F(Primitives, MountPointWithTrailingSlash)
{
    // The same export is opened again with a slash after the mount point, while MakeFile still
    // returns paths under the mount point without one.
    VixDiskLibNasPluginSessionID id2 = Start(Datastore(kExport, std::string(kLocalMount) + "/"));
    ASSERT_NE(id2, 0u);
    std::string file = MakeFile("vm1/t.vmdk", 321);
    VixDiskLibNasPluginStatXResult out = {};
    ASSERT_EQ(plugin().Statx(id2, file.c_str(), &out), VIX_OK);
    EXPECT_EQ(out.totalBytes, 321u);
    // ds1x is outside even though its bytes begin like the mount point without its slash.
    EXPECT_EQ(plugin().Statx(id2, "/vmfs/volumes/ds1x/vm1/t.vmdk", &out), VIX_E_INVALID_ARG);
    EXPECT_EQ(plugin().EndSession(id2), VIX_OK);
}

TEST_F(Primitives, PathsOf49And50Components)
{
    Mount();
    // vol and ds1 are two components of the appliance path; 47 more make 49.
    std::string rel;
    // 46 directories and the file f make the 47 components below the export.
    for (int i = 0; i < 46; i++)
        rel += "d" + std::to_string(i) + "/";
    std::string file49 = MakeFile(rel + "f", 49);
    VixDiskLibNasPluginStatXResult out = {};
    ASSERT_EQ(plugin().Statx(id_, file49.c_str(), &out), VIX_OK);
    EXPECT_EQ(out.totalBytes, 49u);
    std::vector<nas::CompoundRecord> recs = app_.Records();
    ASSERT_EQ(recs.size(), 1u);
    // PUTROOTFH, one LOOKUP for each of the 49 components and the GETATTR: 51 operations.
    EXPECT_EQ(recs[0].ops.size(), 1u + 49u + 1u);

    app_.ClearRecords();
    // One more directory makes 50 components. The file does exist, so the errors below come from
    // the depth of its path and not from a failed lookup.
    std::string file50 = MakeFile(rel + "d46/f", 50);
    out = Untouched();
    EXPECT_EQ(plugin().Statx(id_, file50.c_str(), &out), VIX_E_OUT_OF_MEMORY);
    EXPECT_EQ(out.totalBytes, kSentinel);
    nas_host::Progress progress;
    EXPECT_EQ(plugin().ResvSpace(id_, file50.c_str(), &progress), VIX_E_OUT_OF_MEMORY);
    EXPECT_TRUE(progress.reports.empty());
    EXPECT_TRUE(app_.Records().empty());
}

}  // namespace
}  // namespace e2e
