// CLONEFILE through the test-hooks plugin against real appliances: the
// exact compounds of a clone, background copies with progress and
// cancellation, COPY_REVOKE on every path after a granted notice, the
// owner fix-up, clones across two appliances (the destination pulling over
// the network) and the faults of the pull, the flags, NFS4ERR_DELAY in
// each clone compound and an allocation-failure sweep over every variant.
#include "e2e_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "nfs_client.h"

namespace e2e {
namespace {

// Clones files through the plugin and judges a clone three ways: the code the host gets, the bytes
// on the appliance's disk, and the compounds the appliance recorded. The base fixture starts a
// session and gets the mount out of the way, so that a test's records hold just its clone; a
// derived one adds a second appliance as the source. A test sets the appliance's options and copy
// policy, injects a fault if it needs one, runs the clone and then picks records by tag. Records,
// injected faults and options live in the appliance, so tests with several rounds clear or set
// them again before each clone.
constexpr VixDiskLibNasPluginCloneFileFlags kGuarded = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED;
constexpr VixDiskLibNasPluginCloneFileFlags kLazy = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY;
constexpr VixDiskLibNasPluginCloneFileFlags kSrcValid =
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID;
constexpr VixDiskLibNasPluginCloneFileFlags kDryRun = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN;
constexpr VixDiskLibNasPluginCloneFileFlags kSkipZeroes =
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES;

// A file that cannot be opened reads as an empty string; callers that care whether it exists check
// that separately.
std::string ReadLocal(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A file of `size` bytes whose content shows misplaced blocks.
void WritePattern(const std::string &path, size_t size)
{
    std::string data(size, '\0');
    // The first term repeats every 256 bytes; the second adds one per 4 KiB block. Byte 0 is 0 and
    // byte 4096 is 1, so two swapped blocks show up in any file of up to 256 blocks, or 1 MiB, the
    // largest size used here.
    for (size_t i = 0; i < size; i++)
        data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The owner and owner-group values the appliance answers for a local file
// in its numeric form: two XDR strings.
std::string OwnerValues(const std::string &local)
{
    struct stat st = {};
    EXPECT_EQ(stat(local.c_str(), &st), 0);
    std::string out;
    // User before group: values follow attribute numbers, owner being 36 and owner_group 37. Id
    // 1000 becomes the length 4 and "1000"; id 0 becomes the length 1, "0" and three zero bytes.
    for (unsigned id : {static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid)}) {
        std::string text = std::to_string(id);
        uint32_t n = static_cast<uint32_t>(text.size());
        out += std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                           static_cast<char>(n >> 8), static_cast<char>(n)};
        out += text;
        // The outer remainder turns a padding of 4 into 0 when the text already fills whole words.
        out += std::string((4 - text.size() % 4) % 4, '\0');
    }
    return out;
}

// The records of `app` carrying `tag`, in order; with `skip`, not those
// from that client address (a destination appliance pulling a copy).
std::vector<nas::CompoundRecord> WithTag(const nas::Appliance &app, const std::string &tag,
                                         const std::string &skip = "")
{
    std::vector<nas::CompoundRecord> out;
    for (const nas::CompoundRecord &r : app.Records())
        if (r.tag == tag && r.peer != skip)
            out.push_back(r);
    return out;
}

std::vector<std::string> TagsOf(const nas::Appliance &app, const std::string &skip = "")
{
    std::vector<std::string> tags;
    for (const nas::CompoundRecord &r : app.Records())
        if (r.peer != skip)
            tags.push_back(r.tag);
    return tags;
}

// The operations `app` received from the client at `peer`, compound by compound.
std::vector<std::vector<uint32_t>> OpsFrom(const nas::Appliance &app, const std::string &peer)
{
    std::vector<std::vector<uint32_t>> out;
    for (const nas::CompoundRecord &r : app.Records())
        if (r.peer == peer)
            out.push_back(OpNumbers(r));
    return out;
}

bool HasTag(const nas::Appliance &app, const std::string &tag)
{
    return !WithTag(app, tag).empty();
}

// The first operation `op` of a record.
const nas::OpRecord &Op(const nas::CompoundRecord &rec, uint32_t op)
{
    // Returned when nothing matches, so that the function can hand out a reference in that case
    // too. Any other result points into the record, which must outlive its use; a temporary record
    // lasts to the end of the full expression.
    static const nas::OpRecord none;
    for (const nas::OpRecord &o : rec.ops)
        if (o.op == op)
            return o;
    // Marks the test as failed without ending it; the caller goes on with an empty record.
    ADD_FAILURE() << "no operation " << op << " in " << rec.tag;
    return none;
}

nas::Location NetAddr(const std::string &netid, const std::string &addr)
{
    nas::Location l;
    l.type = 2;
    l.netid = netid;
    l.addr = addr;
    return l;
}

// Owns one plugin session on one appliance for the length of a test, with helpers to choose the
// appliance's behaviour, make patterned sources and call the clone.
class Clone : public ApplianceTest {
  protected:
    Clone() : ApplianceTest(true) {}
    void SetUp() override
    {
        ApplianceTest::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so it has to be checked
        // for here before a session is started.
        if (HasFatalFailure())
            return;
        id_ = StartDefault();
        ASSERT_NE(id_, 0u);
        // Mounted by a first STATX, so that records show only the clone.
        VixDiskLibNasPluginStatXResult out = {};
        MakeFile("mounted", 1);
        ASSERT_EQ(plugin().Statx(id_, HostPath("mounted").c_str(), &out), VIX_OK);
        app_.ClearRecords();
    }
    void TearDown() override
    {
        // TearDown also runs after a SetUp that failed early; an id of 0 means there is no session
        // to end. The session ends before the base class tears down what it talks to.
        if (id_ != 0) {
            EXPECT_EQ(plugin().EndSession(id_), VIX_OK);
        }
        ApplianceTest::TearDown();
    }
    void SetAppOptions(bool confirm, bool delegation, nas::CopyPolicy copy = {})
    {
        // Starts from the current options, so fields not named here keep their values.
        nas::ApplianceOptions o = app_.options();
        o.open_confirm = confirm;
        o.read_delegation = delegation;
        // Left out, the policy goes back to the default one. A call with two arguments therefore
        // also undoes an earlier background policy.
        o.copy = copy;
        app_.SetOptions(o);
    }
    VixError CloneFile(const std::string &src, const std::string &dst,
                       VixDiskLibNasPluginCloneFileFlags flags = 0,
                       nas_host::Progress *progress = nullptr,
                       const VixDiskLibNasPluginDataStoreParams *src_ds = nullptr)
    {
        // The plugin takes the source datastore before the progress record, the reverse of this
        // helper. The names are strings here, so tests of null names call the plugin directly.
        return plugin().Clone(id_, src.c_str(), dst.c_str(), flags, src_ds, progress);
    }
    // A source file with a pattern, and its host path.
    std::string Source(const std::string &rel, size_t size)
    {
        MakeFile(rel, 0);  // and its directories
        WritePattern(LocalPath(rel), size);
        return HostPath(rel);
    }
    bool SameContent(const std::string &a, const std::string &b)
    {
        return ReadLocal(LocalPath(a)) == ReadLocal(LocalPath(b));
    }

    VixDiskLibNasPluginSessionID id_ = 0;
};

// --- The exact compounds ----------------------------------------------------

TEST_F(Clone, SynchronousCloneWithinOneDatastore)
{
    SetAppOptions(false, false);
    std::string src = Source("dir/src.vmdk", 300000);
    ASSERT_EQ(mkdir(LocalPath("out").c_str(), 0755), 0);
    ASSERT_EQ(CloneFile(src, HostPath("out/new.vmdk")), VIX_OK);
    EXPECT_TRUE(SameContent("dir/src.vmdk", "out/new.vmdk"));

    EXPECT_EQ(Tags(), (std::vector<std::string>{"SETCLIENTID", "SETCLIENTID_CONFIRM", "COPY_NOTIFY",
                                                "PRE_COPY_STEP1", "PRE_COPY_STEP2", "COPY",
                                                "COPY_REVOKE", "GETATTR", "SETATTR"}));
    std::vector<nas::CompoundRecord> recs = app_.Records();
    for (const nas::CompoundRecord &r : recs) {
        EXPECT_EQ(r.minorversion, 0u) << r.tag;
        EXPECT_EQ(r.status, 0u) << r.tag;
    }
    const std::vector<uint32_t> src_path = {OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_LOOKUP,
                                            OP_LOOKUP};
    auto with = [](std::vector<uint32_t> a, std::vector<uint32_t> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const nas::Location dest = NetAddr("tcp", address_ + ".0.0");

    const nas::CompoundRecord &notify = recs[2];
    EXPECT_EQ(OpNumbers(notify), with(src_path, {OP_GETFH, OP_COPY_NOTIFY}));
    EXPECT_EQ(notify.ops[3].name, "dir");
    EXPECT_EQ(notify.ops[4].name, "src.vmdk");
    EXPECT_EQ(notify.ops[6].locations, std::vector<nas::Location>{dest});

    const nas::CompoundRecord &step1 = recs[3];
    EXPECT_EQ(OpNumbers(step1), (std::vector<uint32_t>{OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP,
                                                       OP_LOOKUP, OP_OPEN, OP_GETFH}));
    EXPECT_EQ(step1.ops[3].name, "out");
    const nas::OpRecord &open = step1.ops[4];
    EXPECT_EQ(open.name, "new.vmdk");
    EXPECT_EQ(open.seqid, 0u);
    EXPECT_EQ(open.share_access, 1u);
    EXPECT_EQ(open.share_deny, 0u);
    EXPECT_EQ(open.opentype, 1);
    EXPECT_EQ(open.createmode, 0);
    EXPECT_EQ(open.mask, (std::vector<uint32_t>{0, 2, 0}));
    EXPECT_EQ(open.attr_vals, std::string("\x00\x00\x01\xE4", 4));
    EXPECT_EQ(open.clientid, Op(recs[1], OP_SETCLIENTID_CONFIRM).clientid);
    EXPECT_FALSE(open.owner.empty());

    const nas::CompoundRecord &step2 = recs[4];
    EXPECT_EQ(OpNumbers(step2), (std::vector<uint32_t>{OP_PUTFH, OP_CLOSE}));
    EXPECT_EQ(step2.ops[1].seqid, 1u);

    const nas::CompoundRecord &copy = recs[5];
    EXPECT_EQ(OpNumbers(copy),
              (std::vector<uint32_t>{OP_RENEW, OP_PUTFH, OP_SAVEFH, OP_PUTROOTFH, OP_LOOKUP,
                                     OP_LOOKUP, OP_LOOKUP, OP_LOOKUP, OP_COPY, OP_GETFH}));
    EXPECT_EQ(copy.ops[7].name, "new.vmdk");
    const nas::OpRecord &c = copy.ops[8];
    EXPECT_EQ(c.flags, 4u);
    EXPECT_EQ(c.src_offset, 0u);
    EXPECT_EQ(c.dst_offset, 0u);
    EXPECT_EQ(c.count, 0u);
    // The locations COPY_NOTIFY answered: this appliance's own address.
    EXPECT_EQ(c.locations, std::vector<nas::Location>{NetAddr("tcp", app_.UniversalAddress())});

    EXPECT_EQ(OpNumbers(recs[6]), with(src_path, {OP_GETFH, OP_COPY_REVOKE}));
    EXPECT_EQ(recs[6].ops[6].locations, std::vector<nas::Location>{dest});
    EXPECT_EQ(OpNumbers(recs[7]), with(src_path, {OP_GETFH, OP_GETATTR}));
    EXPECT_EQ(recs[7].ops[6].mask, (std::vector<uint32_t>{0, 0x30}));
    const nas::CompoundRecord &setattr = recs[8];
    EXPECT_EQ(OpNumbers(setattr), with(src_path, {OP_SETATTR}));
    EXPECT_EQ(setattr.ops[5].mask, (std::vector<uint32_t>{0, 0x30}));
    EXPECT_EQ(setattr.ops[5].attr_vals, OwnerValues(LocalPath("dir/src.vmdk")));
    EXPECT_EQ(setattr.ops[5].stateid, nas::StateId{});

    EXPECT_EQ(app_.OpenStates(), 0u);
    EXPECT_EQ(app_.Grants(), 0u);
}

TEST_F(Clone, OpenConfirmAndReadDelegation)
{
    SetAppOptions(true, true);
    std::string src = Source("src", 5000);
    ASSERT_EQ(CloneFile(src, HostPath("dst")), VIX_OK);
    EXPECT_TRUE(SameContent("src", "dst"));
    std::vector<nas::CompoundRecord> confirm = WithTag(app_, "PRE_COPY_STEP1.5");
    std::vector<nas::CompoundRecord> step2 = WithTag(app_, "PRE_COPY_STEP2");
    ASSERT_EQ(confirm.size(), 1u);
    ASSERT_EQ(step2.size(), 1u);
    EXPECT_EQ(OpNumbers(confirm[0]), (std::vector<uint32_t>{OP_PUTFH, OP_OPEN_CONFIRM}));
    EXPECT_EQ(confirm[0].ops[1].seqid, 1u);
    EXPECT_EQ(OpNumbers(step2[0]), (std::vector<uint32_t>{OP_PUTFH, OP_DELEGRETURN, OP_CLOSE}));
    const nas::OpRecord &close = step2[0].ops[2];
    EXPECT_EQ(close.seqid, 2u);
    // The confirmed stateid: the open's, one generation on.
    const nas::StateId &opened = confirm[0].ops[1].stateid;
    EXPECT_EQ(close.stateid.other, opened.other);
    EXPECT_EQ(close.stateid.seqid, opened.seqid + 1);
    EXPECT_NE(step2[0].ops[1].stateid.other, opened.other) << "DELEGRETURN names the delegation";
    EXPECT_EQ(app_.OpenStates(), 0u);
    EXPECT_EQ(app_.Delegations(), 0u);
}

// Every clone is a new client with a new open owner, and neither name
// reseeds the host's own random generator.
TEST_F(Clone, FreshNamesLeaveTheHostsRandomSequenceAlone)
{
    SetAppOptions(false, false);
    std::string src = Source("src", 5000);
    srand(7);
    const int first = rand(), second = rand();
    srand(7);
    ASSERT_EQ(CloneFile(src, HostPath("a")), VIX_OK);
    ASSERT_EQ(CloneFile(src, HostPath("b")), VIX_OK);
    EXPECT_EQ(rand(), first);
    EXPECT_EQ(rand(), second);

    std::vector<nas::CompoundRecord> clients = WithTag(app_, "SETCLIENTID");
    std::vector<nas::CompoundRecord> opens = WithTag(app_, "PRE_COPY_STEP1");
    ASSERT_EQ(clients.size(), 2u);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_NE(clients[0].ops[0].owner, clients[1].ops[0].owner);
    const std::string a = Op(opens[0], OP_OPEN).owner, b = Op(opens[1], OP_OPEN).owner;
    EXPECT_NE(a, b);
    for (const std::string &owner : {a, b}) {
        EXPECT_FALSE(owner.empty());
        EXPECT_EQ(owner.find_first_not_of("0123456789"), std::string::npos) << owner;
    }
}

TEST_F(Clone, GuardedAndUnguardedCreates)
{
    SetAppOptions(false, false);
    std::string src = Source("src", 70000);

    ASSERT_EQ(CloneFile(src, HostPath("guarded-new"), kGuarded), VIX_OK);
    EXPECT_TRUE(SameContent("src", "guarded-new"));
    EXPECT_EQ(Op(WithTag(app_, "PRE_COPY_STEP1").back(), OP_OPEN).createmode, 1);
    EXPECT_EQ(Op(WithTag(app_, "COPY").back(), OP_COPY).flags, 5u);

    // An existing destination is refused at the OPEN: no COPY, the notice withdrawn.
    WritePattern(LocalPath("exists"), 10);
    app_.ClearRecords();
    EXPECT_EQ(CloneFile(src, HostPath("exists"), kGuarded), VIX_E_ALREADY_EXISTS);
    EXPECT_EQ(Tags(), (std::vector<std::string>{"SETCLIENTID", "SETCLIENTID_CONFIRM", "COPY_NOTIFY",
                                                "PRE_COPY_STEP1", "COPY_REVOKE"}));
    EXPECT_EQ(ReadLocal(LocalPath("exists")).size(), 10u);

    // Unguarded onto the same file replaces it whole.
    app_.ClearRecords();
    ASSERT_EQ(CloneFile(src, HostPath("exists")), VIX_OK);
    EXPECT_EQ(Op(WithTag(app_, "PRE_COPY_STEP1").back(), OP_OPEN).createmode, 0);
    EXPECT_EQ(Op(WithTag(app_, "COPY").back(), OP_COPY).flags, 4u);
    EXPECT_TRUE(SameContent("src", "exists"));
}

TEST_F(Clone, ShareDeniedInTheLastPreCopyStepStillCopies)
{
    SetAppOptions(false, false);
    std::string src = Source("src", 9000);
    app_.InjectStatus({static_cast<int>(OP_CLOSE), 10015, 1});
    ASSERT_EQ(CloneFile(src, HostPath("dst")), VIX_OK);
    EXPECT_EQ(WithTag(app_, "PRE_COPY_STEP2").at(0).status, 10015u);
    EXPECT_TRUE(HasTag(app_, "COPY"));
    EXPECT_TRUE(SameContent("src", "dst"));
}

TEST_F(Clone, OntoItsOwnSourceLosesNothing)
{
    std::string src = Source("self", 200000);
    // Taken before the clone, since afterwards source and destination are one file and comparing
    // them would prove nothing.
    std::string before = ReadLocal(LocalPath("self"));
    EXPECT_EQ(CloneFile(src, src), VIX_OK);
    EXPECT_EQ(ReadLocal(LocalPath("self")), before);
    EXPECT_EQ(CloneFile(src, src, kGuarded), VIX_E_ALREADY_EXISTS);
    EXPECT_EQ(ReadLocal(LocalPath("self")), before);
}

// A path naming the datastore itself is no file to clone from or into; it
// is refused after the client identity, before anything else is sent.
TEST_F(Clone, DatastoreRootIsRefused)
{
    std::string src = Source("src", 100);
    // Three spellings of the same directory: trailing slashes and "." components must not make the
    // root look like a file name.
    const std::string roots[] = {kLocalMount, std::string(kLocalMount) + "/",
                                 std::string(kLocalMount) + "/././/"};
    for (const std::string &root : roots) {
        for (bool as_source : {true, false}) {
            SCOPED_TRACE(root + (as_source ? " as source" : " as destination"));
            app_.ClearRecords();
            // Each spelling is tried on both sides, with a good path on the other, so the refusal
            // has one possible cause.
            EXPECT_EQ(CloneFile(as_source ? root : src, as_source ? HostPath("dst") : root),
                      VIX_E_INVALID_ARG);
            EXPECT_EQ(Tags(), (std::vector<std::string>{"SETCLIENTID", "SETCLIENTID_CONFIRM"}));
        }
    }
    // A path outside the mount point is refused the same way.
    app_.ClearRecords();
    EXPECT_EQ(CloneFile("/elsewhere/src", HostPath("dst")), VIX_E_INVALID_ARG);
    EXPECT_EQ(Tags(), (std::vector<std::string>{"SETCLIENTID", "SETCLIENTID_CONFIRM"}));
}

// --- Background copies, progress and cancellation ---------------------------

nas::CopyPolicy PerPoll(uint64_t bytes_per_poll, uint32_t final_status = 0,
                        uint32_t polls_per_step = 1)
{
    nas::CopyPolicy p;
    p.mode = nas::CopyMode::kAsync;
    p.pacing = nas::CopyPacing::kPerPoll;
    p.bytes_per_poll = bytes_per_poll;
    p.final_status = final_status;
    p.polls_per_step = polls_per_step;
    return p;
}

std::string U32(uint32_t v)
{
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
}

TEST_F(Clone, BackgroundCopyReportsProgressAndFixesOwners)
{
    SetAppOptions(false, false, PerPoll(256 << 10));
    std::string src = Source("big", 1 << 20);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        std::string dst = "copy" + std::to_string(round);
        app_.ClearRecords();
        plugin().RecordSleeps();
        nas_host::Progress progress(300000);
        ASSERT_EQ(CloneFile(src, HostPath(dst), 0, &progress), VIX_OK);
        EXPECT_TRUE(SameContent("big", dst));
        // Polls at 256, 512, 768 and 1024 KiB: a report whenever more than
        // 300000 bytes came since the last one. Each clone counts from 0.
        EXPECT_EQ(progress.reports, (std::vector<uint64_t>{512 << 10, 512 << 10}));
        EXPECT_EQ(plugin().Sleeps(), (std::vector<unsigned>{1, 1, 1, 1}));
        EXPECT_EQ(Tags(), (std::vector<std::string>{
                              "SETCLIENTID", "SETCLIENTID_CONFIRM", "COPY_NOTIFY", "PRE_COPY_STEP1",
                              "PRE_COPY_STEP2", "COPY", "COPY_STATUS", "COPY_STATUS", "COPY_STATUS",
                              "COPY_STATUS", "COPY_REVOKE", "GETATTR", "SETATTR"}));
        std::vector<nas::CompoundRecord> polls = WithTag(app_, "COPY_STATUS");
        EXPECT_EQ(OpNumbers(polls[0]), (std::vector<uint32_t>{OP_PUTFH, OP_COPY_STATUS}));
        // The poll names the destination file, by the handle the GETFH after COPY gave.
        EXPECT_EQ(polls[0].ops[0].fh, WithTag(app_, "PRE_COPY_STEP2").at(0).ops[0].fh);
    }
    EXPECT_EQ(app_.RunningCopies(), 0u);
}

TEST_F(Clone, BackgroundCopyWithRealOneSecondPauses)
{
    SetAppOptions(false, false, PerPoll(64 << 10));
    std::string src = Source("small", 100 << 10);
    // Puts back the real sleep, so this test does spend the seconds; its file is small enough for
    // two polls.
    plugin().ResetSeams();
    nas_host::Progress progress(1);
    ASSERT_EQ(CloneFile(src, HostPath("dst"), 0, &progress), VIX_OK);
    EXPECT_TRUE(SameContent("small", "dst"));
    // 100 KiB at 64 KiB a poll: the second report holds just the 36 KiB that were left.
    EXPECT_EQ(progress.reports, (std::vector<uint64_t>{64 << 10, 36 << 10}));
}

TEST_F(Clone, CancelledByTheProgressCallback)
{
    SetAppOptions(false, false, PerPoll(64 << 10));
    std::string src = Source("big", 1 << 20);
    nas_host::Progress progress(1);
    progress.answer = [](size_t n, uint64_t) { return n < 1; };
    EXPECT_EQ(CloneFile(src, HostPath("dst"), 0, &progress), VIX_E_CANCELLED);
    EXPECT_EQ(progress.reports.size(), 2u);
    std::vector<std::string> tags = Tags();
    std::vector<std::string> tail(tags.end() - 3, tags.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"COPY_STATUS", "COPY_ABORT", "COPY_REVOKE"}));
    EXPECT_FALSE(HasTag(app_, "SETATTR"));
    EXPECT_EQ(OpNumbers(WithTag(app_, "COPY_ABORT")[0]),
              (std::vector<uint32_t>{OP_PUTFH, OP_COPY_ABORT}));
    EXPECT_EQ(app_.RunningCopies(), 0u);

    // The session goes on: the next clone runs to its end.
    nas_host::Progress again(1);
    EXPECT_EQ(CloneFile(src, HostPath("dst2"), 0, &again), VIX_OK);
    EXPECT_TRUE(SameContent("big", "dst2"));
    EXPECT_EQ(again.reports.size(), 16u);
}

// One COPY_STATUS claiming 2^64-1 bytes costs one report: the lower counts
// after it are the truth once they have stayed below it for three polls,
// and the host hears from the copy again and can still cancel it.
TEST_F(Clone, ImpossibleCountCostsAtMostOneReport)
{
    SetAppOptions(false, false, PerPoll(64 << 10));
    std::string src = Source("big", 1 << 20);
    // NFS4_OK, no tag, PUTFH OK, COPY_STATUS OK: 2^64-1 bytes, still running.
    const std::string impossible = U32(0) + U32(0) + U32(2) + U32(OP_PUTFH) + U32(0) +
                                   U32(OP_COPY_STATUS) + U32(0) + U32(0xffffffff) +
                                   U32(0xffffffff) + U32(0);
    nas_host::Progress progress(1);
    progress.answer = [&](size_t n, uint64_t) {
        if (n == 0)
            app_.InjectRawReply({impossible, 1, "COPY_STATUS"});
        return n < 3;
    };
    EXPECT_EQ(CloneFile(src, HostPath("dst"), 0, &progress), VIX_E_CANCELLED);
    // Polls: 64K, the impossible count, 192K, 256K and 320K below it (the
    // third re-bases), then 384K and 448K reported from there.
    const uint64_t step = 64 << 10;
    EXPECT_EQ(progress.reports, (std::vector<uint64_t>{step, UINT64_MAX - step, step, step}));
    EXPECT_EQ(WithTag(app_, "COPY_STATUS").size(), 7u);
    std::vector<std::string> tags = Tags();
    EXPECT_EQ(std::vector<std::string>(tags.end() - 2, tags.end()),
              (std::vector<std::string>{"COPY_ABORT", "COPY_REVOKE"}));
    EXPECT_EQ(app_.RunningCopies(), 0u);
    EXPECT_EQ(app_.Grants(), 0u);
}

// A background copy whose count does not rise above the highest seen for
// 600 s of pauses (the polls' and the DELAY retries' together, as asked of
// the sleep seam) has stalled: COPY_ABORT, COPY_REVOKE and ETIMEDOUT, which
// the host sees as VIX_E_FAIL. A count that rises once every 599 s of
// pauses is polled to its end.
TEST_F(Clone, BackgroundCopyWithoutProgressEndsAsStalled)
{
    struct Row {
        const char *what;
        uint32_t polls_per_step;  // the appliance moves the copy on every such poll
        bool flip;                // COPY_STATUS answered NFS4ERR_DELAY and NFS4_OK in turn
        VixError expected;
        size_t answered;  // COPY_STATUS compounds answered NFS4_OK
        unsigned paused;  // seconds of pauses asked for
    } rows[] = {
        {"rising once every 599 s", 599, false, VIX_OK, 2 * 599, 2 * 599},
        {"frozen", 1000, false, VIX_E_FAIL, 600, 600},
        {"DELAY and OK in turn", 1000, true, VIX_E_FAIL, 100, 600},
    };
    const uint64_t step = 64 << 10;
    std::string src = Source("two-steps", 2 * step);
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        SetAppOptions(false, false, PerPoll(step, 0, row.polls_per_step));
        app_.ClearRecords();
        app_.ClearFaults();
        if (row.flip)
            app_.InjectDelay({100000, "COPY_STATUS", -1, false, 2});
        plugin().RecordSleeps();
        nas_host::Progress progress(1);
        std::string dst = "dst" + std::to_string(n++);
        EXPECT_EQ(CloneFile(src, HostPath(dst), 0, &progress), row.expected);
        std::vector<unsigned> sleeps = plugin().Sleeps();
        unsigned paused = 0;
        for (unsigned s : sleeps)
            paused += s;
        EXPECT_EQ(paused, row.paused);
        size_t answered = 0;
        for (const nas::CompoundRecord &r : WithTag(app_, "COPY_STATUS"))
            answered += r.status == 0;
        EXPECT_EQ(answered, row.answered);
        std::vector<std::string> tags = Tags();
        if (row.expected == VIX_OK) {
            EXPECT_TRUE(SameContent("two-steps", dst));
            EXPECT_EQ(progress.reports, (std::vector<uint64_t>{step, step}));
            EXPECT_FALSE(HasTag(app_, "COPY_ABORT"));
            EXPECT_EQ(tags.back(), "SETATTR");
        } else {
            EXPECT_TRUE(progress.reports.empty());
            EXPECT_EQ(std::vector<std::string>(tags.end() - 3, tags.end()),
                      (std::vector<std::string>{"COPY_STATUS", "COPY_ABORT", "COPY_REVOKE"}));
        }
        EXPECT_TRUE(HasTag(app_, "COPY_REVOKE"));
        EXPECT_EQ(app_.RunningCopies(), 0u);
        EXPECT_EQ(app_.Grants(), 0u);
    }
    app_.ClearFaults();
}

TEST_F(Clone, WithoutAProgressRecordTheCopyRunsToItsEnd)
{
    SetAppOptions(false, false, PerPoll(256 << 10));
    std::string src = Source("big", 1 << 20);
    // A step of 0 counts as no wish for reports. The callback would cancel if it were asked, so a
    // clone that succeeds shows it was not.
    nas_host::Progress no_step(0);
    no_step.answer = [](size_t, uint64_t) { return false; };
    EXPECT_EQ(CloneFile(src, HostPath("a"), 0, nullptr), VIX_OK);
    EXPECT_EQ(CloneFile(src, HostPath("b"), 0, &no_step), VIX_OK);
    EXPECT_TRUE(no_step.reports.empty());
    EXPECT_TRUE(SameContent("big", "a"));
    EXPECT_TRUE(SameContent("big", "b"));
    EXPECT_FALSE(HasTag(app_, "COPY_ABORT"));
}

// A copy that ends in failure reports its final status; an undefined one is
// a malformed reply, never a host code by accident (4 would read as
// cancelled, 12 as out of memory).
TEST_F(Clone, CopyEndingInFailure)
{
    // 28 is NFS4ERR_NOSPC and 10008 NFS4ERR_DELAY. As the final status of a copy, DELAY reaches
    // the host as a busy object, whereas a compound answered with DELAY is sent again.
    struct Row {
        uint32_t final_status;
        VixError expected;
    } rows[] = {
        {10006, VIX_E_FAIL}, {28, VIX_E_DISK_FULL}, {10008, VIX_E_OBJECT_IS_BUSY},
        {4, VIX_E_FAIL},     {12, VIX_E_FAIL},
    };
    std::string src = Source("big", 512 << 10);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.final_status);
        SetAppOptions(false, false, PerPoll(256 << 10, row.final_status));
        app_.ClearRecords();
        nas_host::Progress progress(1);
        EXPECT_EQ(CloneFile(src, HostPath("dst"), 0, &progress), row.expected);
        EXPECT_TRUE(HasTag(app_, "COPY_REVOKE"));
        // The copy has already ended by itself, so there is nothing to abort; the notice is
        // withdrawn all the same.
        EXPECT_FALSE(HasTag(app_, "COPY_ABORT"));
        EXPECT_FALSE(HasTag(app_, "GETATTR"));
        EXPECT_FALSE(HasTag(app_, "SETATTR"));
        // No report after the poll that told of the failure.
        EXPECT_EQ(progress.reports.size(), 1u);
    }
}

TEST_F(Clone, FailingNotificationSendsNothingMore)
{
    std::string src = Source("src", 100);
    struct Row {
        const char *what;
        std::string src;
        uint32_t status;  // injected at COPY_NOTIFY, 0: none
        VixError expected;
    } rows[] = {
        {"missing source", HostPath("missing"), 0, VIX_E_FILE_NOT_FOUND},
        {"refused notice", src, 13, VIX_E_FILE_ACCESS_ERROR},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        app_.ClearRecords();
        if (row.status != 0)
            app_.InjectStatus({static_cast<int>(OP_COPY_NOTIFY), row.status, 1});
        EXPECT_EQ(CloneFile(row.src, HostPath("dst")), row.expected);
        EXPECT_EQ(Tags(),
                  (std::vector<std::string>{"SETCLIENTID", "SETCLIENTID_CONFIRM", "COPY_NOTIFY"}));
    }
    EXPECT_EQ(access(LocalPath("dst").c_str(), F_OK), -1);
}

TEST_F(Clone, FailingCopyIsRevokedWithoutFixUp)
{
    SetAppOptions(false, false);
    std::string src = Source("src", 100);
    app_.InjectStatus({static_cast<int>(OP_COPY), 28, 1});
    EXPECT_EQ(CloneFile(src, HostPath("dst")), VIX_E_DISK_FULL);
    std::vector<std::string> tags = Tags();
    EXPECT_EQ(std::vector<std::string>(tags.end() - 2, tags.end()),
              (std::vector<std::string>{"COPY", "COPY_REVOKE"}));
}

TEST_F(Clone, RefusedFixUpDoesNotFailTheClone)
{
    std::string src = Source("src", 100);
    app_.InjectStatus({static_cast<int>(OP_SETATTR), 1, 1});
    EXPECT_EQ(CloneFile(src, HostPath("dst")), VIX_OK);
    EXPECT_EQ(WithTag(app_, "SETATTR").at(0).status, 1u);
    EXPECT_TRUE(SameContent("src", "dst"));
}

// --- NFS4ERR_DELAY in the clone's compounds ---------------------------------

// The DELAY, at operation `op` of the compound `tag` (or, with op -1, at
// its first OPEN, OPEN_CONFIRM or CLOSE, else its first operation), and
// the sequence numbers the successful tries then carry. A DELAY at an
// operation before the seqid-bearing one used up no number.
TEST_F(Clone, DelayInEachCloneCompound)
{
    struct Row {
        const char *tag;
        int op;
        bool confirm, delegation;
        uint32_t open, open_confirm, close;  // seqids of the successful tries
    } rows[] = {
        {"PRE_COPY_STEP1", -1, false, false, 1, 0, 2},
        {"PRE_COPY_STEP1", static_cast<int>(OP_LOOKUP), false, false, 0, 0, 1},
        {"PRE_COPY_STEP1.5", -1, true, false, 0, 2, 3},
        {"PRE_COPY_STEP1.5", static_cast<int>(OP_PUTFH), true, false, 0, 1, 2},
        {"PRE_COPY_STEP2", -1, false, false, 0, 0, 2},
        {"PRE_COPY_STEP2", static_cast<int>(OP_PUTFH), false, false, 0, 0, 1},
        {"PRE_COPY_STEP2", static_cast<int>(OP_DELEGRETURN), false, true, 0, 0, 1},
        {"COPY", -1, false, false, 0, 0, 1},
        {"COPY", static_cast<int>(OP_COPY), false, false, 0, 0, 1},
    };
    std::string src = Source("src", 5000);
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.tag << " op " << row.op);
        SetAppOptions(row.confirm, row.delegation);
        app_.ClearRecords();
        plugin().RecordSleeps();
        app_.InjectDelay({1, row.tag, row.op, row.op >= 0});
        std::string dst = "dst" + std::to_string(n++);
        ASSERT_EQ(CloneFile(src, HostPath(dst)), VIX_OK);
        EXPECT_TRUE(SameContent("src", dst));
        EXPECT_EQ(plugin().Sleeps(), (std::vector<unsigned>{5}));
        std::vector<nas::CompoundRecord> tries = WithTag(app_, row.tag);
        ASSERT_EQ(tries.size(), 2u);
        EXPECT_EQ(tries[0].status, 10008u);
        EXPECT_EQ(tries[1].status, 0u);
        EXPECT_EQ(Op(WithTag(app_, "PRE_COPY_STEP1").back(), OP_OPEN).seqid, row.open);
        if (row.confirm) {
            EXPECT_EQ(Op(WithTag(app_, "PRE_COPY_STEP1.5").back(), OP_OPEN_CONFIRM).seqid,
                      row.open_confirm);
        }
        EXPECT_EQ(Op(WithTag(app_, "PRE_COPY_STEP2").back(), OP_CLOSE).seqid, row.close);
        EXPECT_EQ(app_.OpenStates(), 0u);
    }
}

// A retry sends the whole compound again, operations that had succeeded
// included: a DELEGRETURN before a delayed CLOSE names a delegation already
// returned, and a guarded OPEN before a delayed GETFH finds its own file.
// The host is told the error.
TEST_F(Clone, RetryResendsOperationsThatAlreadySucceeded)
{
    std::string src = Source("src", 5000);
    SetAppOptions(false, true);
    app_.InjectDelay({1, "PRE_COPY_STEP2", static_cast<int>(OP_CLOSE), true});
    EXPECT_EQ(CloneFile(src, HostPath("deleg")), VIX_E_FAIL);
    std::vector<nas::CompoundRecord> tries = WithTag(app_, "PRE_COPY_STEP2");
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_EQ(tries[1].status, 10025u) << "NFS4ERR_BAD_STATEID";
    EXPECT_FALSE(HasTag(app_, "COPY"));

    SetAppOptions(false, false);
    app_.ClearRecords();
    app_.InjectDelay({1, "PRE_COPY_STEP1", static_cast<int>(OP_GETFH), true});
    EXPECT_EQ(CloneFile(src, HostPath("guarded"), kGuarded), VIX_E_ALREADY_EXISTS);
    EXPECT_EQ(WithTag(app_, "PRE_COPY_STEP1").back().status, 17u);
}

// --- The flags ----------------------------------------------------------------

TEST_F(Clone, DryRunLazyAndSkipZeroes)
{
    std::string src = Source("src", 3000);
    app_.ClearRecords();
    EXPECT_EQ(CloneFile(src, HostPath("dry"), kDryRun), VIX_OK);
    EXPECT_EQ(access(LocalPath("dry").c_str(), F_OK), -1);
    // The datastore is already mounted, so a dry run within it has no compound to send.
    EXPECT_TRUE(Tags().empty());

    // A dry run does not look at the names; a real clone refuses missing ones.
    EXPECT_EQ(plugin().Clone(id_, nullptr, nullptr, kDryRun, nullptr, nullptr), VIX_OK);
    EXPECT_EQ(plugin().Clone(id_, nullptr, HostPath("x").c_str(), 0, nullptr, nullptr),
              VIX_E_INVALID_ARG);
    EXPECT_EQ(plugin().Clone(id_, src.c_str(), nullptr, 0, nullptr, nullptr), VIX_E_INVALID_ARG);
    // Null names are turned down before the client identity is set up; a path that cannot be used
    // is found out only after it.
    EXPECT_TRUE(Tags().empty());

    // LAZY alone and SKIPZEROES are ordinary clones.
    for (VixDiskLibNasPluginCloneFileFlags flags : {kLazy, kSkipZeroes}) {
        SCOPED_TRACE(flags);
        app_.ClearRecords();
        // The flag's value in the name gives each round its own destination.
        std::string dst = "plain" + std::to_string(flags);
        EXPECT_EQ(CloneFile(src, HostPath(dst), flags), VIX_OK);
        EXPECT_TRUE(SameContent("src", dst));
        EXPECT_TRUE(HasTag(app_, "COPY"));
        EXPECT_TRUE(HasTag(app_, "SETATTR"));
    }
}

// --- Across two datastores ------------------------------------------------------

constexpr const char *kSrcMount = "/vmfs/volumes/ds2";
constexpr const char *kSrcExport = "/vol/ds2";

// Adds a second appliance that holds the source files. The plugin is given only its datastore
// parameters: the clone opens a session to it by itself and has to close it again.
class CloneAcross : public Clone {
  protected:
    void SetUp() override
    {
        Clone::SetUp();
        if (HasFatalFailure())
            return;
        src_app_.AddExport(kSrcExport, src_dir_.path());
        src_app_.Start();
        src_ds_ = PluginTest::Datastore(src_app_.address(), kSrcExport, kSrcMount);
    }
    void TearDown() override
    {
        // The base class ends the plugin's session first, while both appliances are still up.
        Clone::TearDown();
        src_app_.Stop();
    }
    std::string SourceThere(const std::string &rel, size_t size)
    {
        // Writes straight into the exported directory and, unlike Source, creates no directories,
        // so the name must be a plain file name.
        WritePattern(src_dir_.path() + "/" + rel, size);
        return std::string(kSrcMount) + "/" + rel;
    }
    std::string There(const std::string &rel) { return ReadLocal(src_dir_.path() + "/" + rel); }

    // Declared before the appliance, so it is destroyed after it.
    nas::TempDir src_dir_;
    nas::Appliance src_app_;
    VixDiskLibNasPluginDataStoreParams src_ds_ = {};
};

TEST_F(CloneAcross, SynchronousAndBackground)
{
    std::string src = SourceThere("src.vmdk", 700000);
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "synchronous");
        SetAppOptions(false, false, background ? PerPoll(256 << 10) : nas::CopyPolicy{});
        app_.ClearRecords();
        src_app_.ClearRecords();
        std::string dst = background ? "bg" : "sync";
        nas_host::Progress progress(1);
        ASSERT_EQ(CloneFile(src, HostPath(dst), kSrcValid, &progress, &src_ds_), VIX_OK);
        EXPECT_EQ(ReadLocal(LocalPath(dst)), There("src.vmdk"));
        EXPECT_EQ(progress.reports.size(), background ? 3u : 0u);

        // The source appliance: from the plugin, its own session's mount, the
        // notice naming the destination appliance, its withdrawal and the
        // owner read; from the destination appliance's address, the pull: the
        // length, the data found by SEEK and read (per poll in the background).
        EXPECT_EQ(TagsOf(src_app_, address_),
                  (std::vector<std::string>{"MOUNT", "COPY_NOTIFY", "COPY_REVOKE", "GETATTR"}));
        const nas::Location dest = NetAddr("tcp", address_ + ".0.0");
        EXPECT_EQ(Op(WithTag(src_app_, "COPY_NOTIFY")[0], OP_COPY_NOTIFY).locations,
                  std::vector<nas::Location>{dest});
        EXPECT_EQ(Op(WithTag(src_app_, "COPY_REVOKE")[0], OP_COPY_REVOKE).locations,
                  std::vector<nas::Location>{dest});
        const std::vector<uint32_t> size{OP_PUTFH, OP_GETATTR}, seek{OP_PUTFH, OP_SEEK},
            read{OP_PUTFH, OP_READ};
        using Pull = std::vector<std::vector<uint32_t>>;
        const Pull pulled = background ? Pull{size, size, seek, seek, read, size, read, size, read}
                                       : Pull{size, seek, seek, read};
        EXPECT_EQ(OpsFrom(src_app_, address_), pulled);
        for (const nas::CompoundRecord &r : WithTag(src_app_, "READ"))
            EXPECT_EQ(r.peer, address_);
        // The destination: the identity, the open, the copy pulling from the
        // source appliance's locations, the owner written.
        std::vector<std::string> tags = Tags();
        EXPECT_EQ(tags.front(), "SETCLIENTID");
        EXPECT_EQ(tags.back(), "SETATTR");
        EXPECT_FALSE(HasTag(app_, "COPY_NOTIFY"));
        EXPECT_FALSE(HasTag(app_, "COPY_REVOKE"));
        EXPECT_EQ(Op(WithTag(app_, "COPY")[0], OP_COPY).locations,
                  std::vector<nas::Location>{NetAddr("tcp", src_app_.UniversalAddress())});
        EXPECT_EQ(Op(WithTag(app_, "SETATTR")[0], OP_SETATTR).attr_vals,
                  OwnerValues(src_dir_.path() + "/src.vmdk"));
        // The temporary source session is gone.
        EXPECT_EQ(ClientSocketsTo(src_app_.address()), 0);
        EXPECT_EQ(src_app_.Grants(), 0u);
    }
}

// The destination's connection drops at the first COPY_STATUS: the clone
// ends with that error, without COPY_ABORT, and the source withdraws its
// grant all the same, naming the destination exactly as the notice did,
// also when the host gave the destination by a name (here the legacy
// three-part form of its address, which only the resolver reads).
TEST_F(CloneAcross, FailingStatusStillRevokesOnTheSource)
{
    SetAppOptions(false, false, PerPoll(64 << 10));
    std::string src = SourceThere("src", 512 << 10);
    unsigned a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(sscanf(address_.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    const std::string by_name =
        std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c * 256 + d);
    const nas::Location dest = NetAddr("tcp", address_ + ".0.0");
    for (const std::string &given : {address_, by_name}) {
        SCOPED_TRACE(given);
        VixDiskLibNasPluginSessionID id = Start(PluginTest::Datastore(given));
        ASSERT_NE(id, 0u);
        app_.ClearRecords();
        src_app_.ClearRecords();
        app_.InjectDrop({static_cast<int>(OP_COPY_STATUS), false, 1});
        nas_host::Progress progress(1);
        EXPECT_EQ(plugin().Clone(id, src.c_str(), HostPath("dst").c_str(), kSrcValid, &src_ds_,
                                 &progress),
                  VIX_E_FAIL);
        EXPECT_EQ(plugin().EndSession(id), VIX_OK);
        EXPECT_FALSE(HasTag(app_, "COPY_ABORT"));
        EXPECT_FALSE(HasTag(app_, "SETATTR"));
        ASSERT_EQ(TagsOf(src_app_, address_),
                  (std::vector<std::string>{"MOUNT", "COPY_NOTIFY", "COPY_REVOKE"}));
        EXPECT_EQ(Op(WithTag(src_app_, "COPY_NOTIFY").at(0), OP_COPY_NOTIFY).locations,
                  std::vector<nas::Location>{dest});
        EXPECT_EQ(Op(WithTag(src_app_, "COPY_REVOKE").at(0), OP_COPY_REVOKE).locations,
                  std::vector<nas::Location>{dest});
        EXPECT_EQ(src_app_.Grants(), 0u);
        EXPECT_EQ(ClientSocketsTo(src_app_.address()), 0);
    }
}

// Each fault of the pull ends the clone with the plugin's error for the
// status the destination gives it, within the pull's deadline (the polls'
// pauses are only recorded here); the session goes on, a new clone succeeds
// once the fault is gone, and neither a grant nor a connection is left.
TEST_F(CloneAcross, PullFaultsEndTheCloneWithTheirError)
{
    const std::string src = SourceThere("src.vmdk", 700000);
    const auto deadline = std::chrono::milliseconds(1000);
    nas::ApplianceOptions o = app_.options();
    o.pull_deadline = deadline;
    app_.SetOptions(o);
    nastest::Client revoker(src_app_.address());
    bool withdraw = false;  // the grant withdrawn at the first progress report
    struct Row {
        const char *what;
        std::function<void(nas::Appliance &)> fault;  // on the source
        bool withdraw;
        VixError error;
    } rows[] = {
        {"a silent source",
         [](nas::Appliance &a) {
             a.InjectRead({0, 0, nas::ReadFault::kSilent});
         },
         false, VIX_E_FAIL},
        {"eof before the length",
         [](nas::Appliance &a) {
             a.InjectRead({0, 300000, nas::ReadFault::kEof});
         },
         false, VIX_E_FAIL},
        {"a malformed reply",
         [](nas::Appliance &a) {
             a.InjectRawReply({"\x01", 1, "READ"});
         },
         false, VIX_E_FAIL},
        {"the grant withdrawn during the pull", [](nas::Appliance &) {}, true,
         VIX_E_FILE_ACCESS_ERROR},
    };
    for (bool background : {false, true}) {
        for (const Row &row : rows) {
            if (row.withdraw && !background)
                continue;  // a synchronous clone reports nothing before its end
            SCOPED_TRACE(testing::Message()
                         << row.what << (background ? ", background" : ", synchronous"));
            SetAppOptions(false, false, background ? PerPoll(128 << 10) : nas::CopyPolicy{});
            row.fault(src_app_);
            withdraw = row.withdraw;
            nas_host::Progress progress(1);
            progress.answer = [&](size_t, uint64_t) {
                if (withdraw) {
                    nastest::Ops ops;
                    ops.Path("/vol/ds2/src.vmdk").CopyRevoke(NetAddr("tcp", address_ + ".0.0"));
                    EXPECT_EQ(revoker.Compound("COPY_REVOKE", ops)->status(), NFS4_OK);
                    withdraw = false;
                }
                return true;
            };
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(CloneFile(src, HostPath("dst"), kSrcValid, &progress, &src_ds_), row.error);
            EXPECT_LT(std::chrono::steady_clock::now() - start, deadline + std::chrono::seconds(1));
            EXPECT_NE(ReadLocal(LocalPath("dst")), There("src.vmdk"));
            src_app_.ClearFaults();
            EXPECT_EQ(src_app_.Grants(), 0u);
            EXPECT_EQ(ClientSocketsTo(src_app_.address()), 1) << "the revoker's only";
            EXPECT_EQ(app_.RunningCopies(), 0u);
            // The same session clones again.
            unlink(LocalPath("dst").c_str());
            EXPECT_EQ(CloneFile(src, HostPath("dst"), kSrcValid, nullptr, &src_ds_), VIX_OK);
            EXPECT_TRUE(ReadLocal(LocalPath("dst")) == There("src.vmdk"));
            EXPECT_EQ(src_app_.Grants(), 0u);
            EXPECT_EQ(ClientSocketsTo(src_app_.address()), 1);
            unlink(LocalPath("dst").c_str());
            if (HasFailure())
                return;
        }
    }
}

TEST_F(CloneAcross, SourceDatastoreRefusals)
{
    std::string src = SourceThere("src", 100);
    // LAZY with a source datastore: refused before anything is contacted.
    EXPECT_EQ(CloneFile(src, HostPath("dst"), kSrcValid | kLazy, nullptr, &src_ds_),
              VIX_E_NOT_SUPPORTED);
    // The refusal has to come from the flags alone, without a connection to the source.
    EXPECT_EQ(src_app_.ConnectionsAccepted(), 0u);

    // Copies of the good parameters with one field spoilt in each; the null entry stands for the
    // flag being set with no parameters given.
    VixDiskLibNasPluginDataStoreParams nfs3 = src_ds_;
    nfs3.fsType = "NFS3";
    VixDiskLibNasPluginDataStoreParams no_mount = src_ds_;
    no_mount.localMountPoint = nullptr;
    const VixDiskLibNasPluginDataStoreParams *refused[] = {&nfs3, &no_mount, nullptr};
    for (const VixDiskLibNasPluginDataStoreParams *bad : refused) {
        EXPECT_EQ(CloneFile(src, HostPath("dst"), kSrcValid, nullptr, bad), VIX_E_INVALID_ARG);
    }
    EXPECT_EQ(src_app_.ConnectionsAccepted(), 0u);

    // An unreachable source appliance: its connection error.
    // (An address of this test's that no appliance listens on any more.)
    nas::Appliance nobody;
    nobody.Start();
    // Kept in a variable because the parameters below hold a bare pointer into it, which must stay
    // valid through the clone.
    std::string nobody_address = nobody.address();
    nobody.Stop();
    VixDiskLibNasPluginDataStoreParams gone = src_ds_;
    gone.remoteIP = nobody_address.c_str();
    EXPECT_EQ(CloneFile(src, HostPath("dst"), kSrcValid, nullptr, &gone),
              VIX_E_CANNOT_CONNECT_TO_HOST);
    EXPECT_EQ(access(LocalPath("dst").c_str(), F_OK), -1);
    // The source is contacted before the destination is given a client identity, so a failure
    // there leaves no trace on the destination.
    EXPECT_FALSE(HasTag(app_, "SETCLIENTID"));
}

TEST_F(CloneAcross, DryRunProvesBothDatastores)
{
    std::string src = SourceThere("src", 100);
    EXPECT_EQ(CloneFile(src, HostPath("dst"), kSrcValid | kDryRun, nullptr, &src_ds_), VIX_OK);
    // Unlike a dry run within the mounted datastore, this one does reach out: it needs a session
    // to the source, hence the mount and the one NULL call, and closes it afterwards.
    EXPECT_EQ(TagsOf(src_app_), (std::vector<std::string>{"MOUNT"}));
    EXPECT_EQ(src_app_.NullCalls(), 1u);
    EXPECT_EQ(ClientSocketsTo(src_app_.address()), 0);
    EXPECT_EQ(access(LocalPath("dst").c_str(), F_OK), -1);
    // An unknown source export fails the dry run with the mount's error.
    VixDiskLibNasPluginDataStoreParams wrong =
        PluginTest::Datastore(src_app_.address(), "/vol/none", kSrcMount);
    // The appliance answers but does not have this export, so the error is a missing file and not
    // a failed connection.
    EXPECT_EQ(CloneFile(src, HostPath("dst"), kSrcValid | kDryRun, nullptr, &wrong),
              VIX_E_FILE_NOT_FOUND);
    EXPECT_EQ(ClientSocketsTo(src_app_.address()), 0);
}

// --- Allocation failures --------------------------------------------------------

// Every allocation of every clone variant failing in turn: an error (or
// VIX_OK when the failure hits a step whose result is ignored), nothing
// leaked (valgrind and ASan), no copy grant left on either appliance, and
// both sessions usable afterwards.
TEST_F(CloneAcross, AllocationFailureSweep)
{
    std::string local_src = Source("src", 300000);
    std::string remote_src = SourceThere("src", 300000);
    struct Variant {
        const char *what;
        bool background, across;
    } variants[] = {
        {"synchronous", false, false},
        {"background", true, false},
        {"across datastores", true, true},
    };
    // The first clone mounts; the sweeps measure clones after it.
    ASSERT_EQ(CloneFile(local_src, HostPath("warm")), VIX_OK);
    for (const Variant &v : variants) {
        SetAppOptions(true, true, v.background ? PerPoll(128 << 10) : nas::CopyPolicy{});
        const std::string &src = v.across ? remote_src : local_src;
        const VixDiskLibNasPluginDataStoreParams *ds = v.across ? &src_ds_ : nullptr;
        VixDiskLibNasPluginCloneFileFlags flags = v.across ? kSrcValid : 0;
        int run = 0;
        Sweep(
            plugin(), v.what,
            [&](Arm &arm) {
                nas_host::Progress progress(1);
                std::string dst = HostPath("sweep" + std::to_string(run++));
                arm();
                VixError rc = plugin().Clone(id_, src.c_str(), dst.c_str(), flags, ds, &progress);
                arm.off();
                return rc == VIX_OK;
            },
            [&](bool) {
                // (A copy accepted before the failure runs on at the appliance:
                // without its record there is nothing to abort it by.)
                EXPECT_EQ(ClientSocketsTo(src_app_.address()), 0);
                // Whatever failed after the notice was granted withdrew it.
                EXPECT_EQ(src_app_.Grants(), 0u);
                EXPECT_EQ(app_.Grants(), 0u);
                // Both sessions still work.
                EXPECT_EQ(CloneFile(src, HostPath("after"), flags, nullptr, ds), VIX_OK);
                EXPECT_EQ(ReadLocal(LocalPath("after")).size(), 300000u);
            });
    }
}

}  // namespace
}  // namespace e2e
