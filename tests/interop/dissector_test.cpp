/*
 * The dissector of program 400010 (tools/wireshark/nas400010.lua) against
 * hand-made captures of its edge cases (malformed records, READ data cut
 * by the snap length, SEEK, NFS passed on to Wireshark's RPC) and against
 * live captures of the plugin and the appliances: the demo, a clone with
 * NFS4ERR_DELAY and a cancelled clone, each compared field by field with
 * what the appliances recorded. Hand-made cases need tshark; live ones
 * also root (they capture on lo). Either way a case that cannot run is
 * skipped by name.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "capture.h"
#include "demo.h"
#include "dissection.h"
#include "handmade.h"
#include "loopback.h"
#include "nas_host.h"

/*
 * The records of the demo's appliances, which live inside RunDemo: the
 * test links with --wrap of nas::Appliance::Stop, so that each appliance
 * the demo stops hands its address and record here first.
 */
struct Stopped {
    std::string address;
    std::vector<nas::CompoundRecord> records;
};
static std::vector<Stopped> gStopped;

extern "C" void __real__ZN3nas9Appliance4StopEv(nas::Appliance *self);
extern "C" void __wrap__ZN3nas9Appliance4StopEv(nas::Appliance *self)
{
    if (self->running())
        gStopped.push_back({self->address(), self->Records()});
    __real__ZN3nas9Appliance4StopEv(self);
}

namespace interop {
namespace {

constexpr uint32_t kProgram = 400010;
/* What the tests' captures keep of each frame: every compound the plugin
   and the appliance send fits, READ data does not. */
constexpr int kSnapLen = 2048;

std::string skip_reason(bool capture)
{
    std::string why = tshark_unavailable_reason();
    if (why.empty() && capture && geteuid() != 0)
        why = "not running as root (the case captures on lo)";
    return why;
}

#define SKIP_WITHOUT(capture)                                                                      \
    do {                                                                                           \
        std::string why_ = skip_reason(capture);                                                   \
        if (!why_.empty())                                                                         \
            GTEST_SKIP() << "the dissector cannot be run here: " << why_;                          \
    } while (0)

std::string join(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

/* Whether some frame holds `field` with `value` among its occurrences. */
bool shown(const Dissection &d, const std::string &field, const std::string &value)
{
    for (const Frame &f : d.frames)
        for (const std::string &v : f.all(field))
            if (v == value)
                return true;
    return false;
}

bool shown_at_all(const Dissection &d, const std::string &field)
{
    for (const Frame &f : d.frames)
        if (f.has(field))
            return true;
    return false;
}

/* A case's directory stays, and is named, when the case failed or
   INTEROP_KEEP is set (as in the rest of the suite). */
void keep_or_remove(const std::string &dir, const char *file)
{
    if (testing::Test::HasFailure() || getenv("INTEROP_KEEP") != nullptr) {
        fprintf(stderr, "capture kept in %s/%s\n", dir.c_str(), file);
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

/* ---- Hand-made captures ---------------------------------------------- */

/* A COMPOUND call of the given operations (already encoded after their number). */
std::string compound_call(uint32_t xid, const std::string &tag, const std::vector<Xdr> &ops)
{
    Xdr x = call_header(xid, kProgram, 1, 1);
    x.opaque(tag).u32(0).u32(static_cast<uint32_t>(ops.size()));
    for (const Xdr &op : ops)
        x.append(op);
    return record(x);
}

std::string compound_reply(uint32_t xid, uint32_t status, const std::string &tag,
                           const std::vector<Xdr> &results, uint32_t count_said = ~0u)
{
    Xdr x = reply_header(xid);
    x.u32(status).opaque(tag).u32(count_said != ~0u ? count_said
                                                    : static_cast<uint32_t>(results.size()));
    for (const Xdr &r : results)
        x.append(r);
    return record(x);
}

Xdr op(uint32_t number)
{
    Xdr x;
    x.u32(number);
    return x;
}

Xdr stateid(uint32_t seqid)
{
    Xdr x;
    x.u32(seqid).fixed(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12));
    return x;
}

Xdr netaddr_loc(const std::string &addr)
{
    Xdr x;
    x.u32(2).opaque("tcp").opaque(addr);
    return x;
}

struct Case {
    const char *what;
    /* Writes the capture. */
    void (*make)(PcapFile *p);
    /* Fields (name, value) that some frame must show. */
    std::vector<std::pair<std::string, std::string>> fields;
    /* The expert item that must show, "" for none; besides it no fault. */
    std::string expert;
};

void truncated_record(PcapFile *p)
{
    /* COPY whose record ends after ca_src_offset. */
    int c = p->connect(40001);
    Xdr copy = op(61);
    copy.u64(0);
    p->segment(c, true, compound_call(1, "COPY", {op(24), copy}));
}

/* A reply whose record mark promises 100 bytes more than the appliance
   sends before it closes the connection. */
void connection_ends_inside_a_record(PcapFile *p)
{
    int c = p->connect(40012);
    p->segment(c, true, compound_call(14, "MOUNT", {op(24)}));
    Xdr putroot = op(24);
    putroot.u32(0);
    std::string reply = compound_reply(14, 0, "MOUNT", {putroot});
    uint32_t mark = 0x80000000u | static_cast<uint32_t>(reply.size() - 4 + 100);
    reply.replace(0, 4, Xdr().u32(mark).bytes());
    p->segment(c, false, reply);
    p->close(c, false);
}

void lying_count(PcapFile *p)
{
    int c = p->connect(40002);
    p->segment(c, true, compound_call(2, "MOUNT", {op(24), op(10)}));
    Xdr putroot = op(24);
    putroot.u32(0);
    Xdr getfh = op(10);
    getfh.u32(0).opaque("handle");
    p->segment(c, false, compound_reply(2, 0, "MOUNT", {putroot, getfh}, 1000));
}

void unknown_op(PcapFile *p)
{
    int c = p->connect(40003);
    p->segment(c, true, compound_call(3, "ODD", {op(24), op(64)}));
}

void unknown_status(PcapFile *p)
{
    int c = p->connect(40004);
    p->segment(c, true, compound_call(4, "ODD", {op(24)}));
    Xdr putroot = op(24);
    putroot.u32(4242);
    p->segment(c, false, compound_reply(4, 4242, "ODD", {putroot}));
}

void bad_netloc(PcapFile *p)
{
    int c = p->connect(40005);
    Xdr notify = op(59);
    notify.u32(3).opaque("?");
    p->segment(c, true, compound_call(5, "COPY_NOTIFY", {op(24), notify}));
}

/* A pull as the second site makes it: READ of 100000 bytes, whose reply
   the snap length cuts in both its segments, then a GETATTR. */
void cut_read(PcapFile *p)
{
    int c = p->connect(40006);
    Xdr putfh = op(22);
    putfh.opaque("handle");
    Xdr read = op(25);
    read.append(stateid(1)).u64(0).u32(100000);
    p->segment(c, true, compound_call(6, "READ", {putfh, read}), kSnapLen);
    Xdr putfh_res = op(22);
    putfh_res.u32(0);
    Xdr read_res = op(25);
    read_res.u32(0).u32(1).opaque(std::string(100000, 'd'));
    p->segments(c, false, compound_reply(6, 0, "READ", {putfh_res, read_res}), 60000, kSnapLen);
    Xdr getattr = op(9);
    getattr.u32(1).u32(0x10);
    p->segment(c, true, compound_call(7, "XSTAT", {putfh, getattr}), kSnapLen);
    Xdr getattr_res = op(9);
    getattr_res.u32(0).u32(1).u32(0x10).opaque(Xdr().u64(100000).bytes());
    p->segment(c, false, compound_reply(7, 0, "XSTAT", {putfh_res, getattr_res}), kSnapLen);
}

void seek(PcapFile *p)
{
    int c = p->connect(40007);
    Xdr putfh = op(22);
    putfh.opaque("handle");
    Xdr seek = op(69);
    seek.append(stateid(2)).u64(4096).u32(1); /* NFS4_CONTENT_HOLE */
    p->segment(c, true, compound_call(8, "SEEK", {putfh, seek}));
    Xdr putfh_res = op(22);
    putfh_res.u32(0);
    Xdr seek_res = op(69);
    seek_res.u32(0).u32(0).u64(8192);
    p->segment(c, false, compound_reply(8, 0, "SEEK", {putfh_res, seek_res}));
}

/* The worked COPY and COPY_STATUS results of the protocol definition. */
void copy_results(PcapFile *p)
{
    int c = p->connect(40008);
    Xdr copy = op(61);
    copy.u64(0).u64(0).u64(0).u32(5).opaque("").u32(1).append(netaddr_loc("127.1.2.3.8.1"));
    Xdr status = op(63);
    status.append(stateid(7));
    const std::vector<Xdr> results[] = {
        {Xdr().u32(61).u32(0).u32(0)},
        {Xdr().u32(61).u32(0).u32(1).append(stateid(7))},
        {Xdr().u32(61).u32(10008).u64(4096)},
        {Xdr().u32(63).u32(0).u64(4096).u32(0)},
        {Xdr().u32(63).u32(0).u64(4096).u32(1).u32(0)},
    };
    uint32_t xid = 20;
    for (const std::vector<Xdr> &r : results) {
        bool is_copy = r[0].bytes()[3] == 61;
        p->segment(c, true,
                   compound_call(xid, is_copy ? "COPY" : "COPY_STATUS", {is_copy ? copy : status}));
        uint32_t st = r[0].bytes()[7] == 0 ? 0 : 10008;
        p->segment(c, false, compound_reply(xid, st, is_copy ? "COPY" : "COPY_STATUS", r));
        xid++;
    }
}

/* A call in two segments of a capture that holds them whole. */
void split_record(PcapFile *p)
{
    int c = p->connect(40009);
    Xdr lookup = op(15);
    lookup.opaque("disk.vmdk");
    std::string call = compound_call(9, "XSTAT", {op(24), lookup, op(9).u32(1).u32(0x10)});
    p->segment(c, true, call.substr(0, 30));
    p->segment(c, true, call.substr(30));
}

/* NFS (program 100003): NULL and a COMPOUND, which Wireshark's RPC keeps. */
void nfs(PcapFile *p)
{
    int c = p->connect(40010);
    p->segment(c, true, record(call_header(10, 100003, 4, 0)));
    p->segment(c, false, record(reply_header(10)));
    Xdr compound = call_header(11, 100003, 4, 1);
    compound.opaque("nfs").u32(0).u32(2).u32(24).u32(10);
    p->segment(c, true, record(compound));
}

/* A reply whose call the capture missed. */
void reply_without_call(PcapFile *p)
{
    int c = p->connect(40011);
    p->segment(c, true, compound_call(12, "MOUNT", {op(24)}));
    Xdr putroot = op(24);
    putroot.u32(0);
    p->segment(c, false, compound_reply(13, 0, "OTHER", {putroot}));
}

TEST(Dissector, HandMadeCaptures)
{
    SKIP_WITHOUT(false);
    const Case cases[] = {
        {"a record that ends inside a field",
         truncated_record,
         {{"nas400010.opcode", "61"}},
         "nas400010.truncated"},
        {"a connection that ends inside a record",
         connection_ends_inside_a_record,
         {{"nas400010.tag", "MOUNT"}},
         "nas400010.truncated"},
        {"a reply whose array count exceeds its bytes",
         lying_count,
         {{"nas400010.ops", "1000"}, {"nas400010.fh", "68616e646c65"}},
         "nas400010.bad_count"},
        {"an operation outside the protocol",
         unknown_op,
         {{"nas400010.opcode", "64"}},
         "nas400010.unknown_op"},
        {"a status outside the protocol",
         unknown_status,
         {{"nas400010.status", "4242"}},
         "nas400010.unknown_status"},
        {"a server location of type 3",
         bad_netloc,
         {{"nas400010.netloc.type", "3"}},
         "nas400010.bad_value"},
        {"READ data cut by the snap length",
         cut_read,
         {{"nas400010.read.data_length", "100000"},
          {"nas400010.read.eof", "1"},
          {"nas400010.cut", "1"},
          {"nas400010.continuation", "5"},
          {"nas400010.tag", "XSTAT"},
          {"nas400010.fattr4.size", "100000"}},
         ""},
        {"SEEK and its result",
         seek,
         {{"nas400010.opcode", "69"},
          {"nas400010.seek.offset", "4096"},
          {"nas400010.seek.what", "1"},
          {"nas400010.seek.eof", "0"},
          {"nas400010.seek.result_offset", "8192"}},
         ""},
        {"the worked COPY and COPY_STATUS results",
         copy_results,
         {{"nas400010.copy.flags.guarded", "1"},
          {"nas400010.copy.flags.whole_file", "1"},
          {"nas400010.copy.callback_ids", "0"},
          {"nas400010.copy.async", "1"},
          {"nas400010.stateid.seqid", "7"},
          {"nas400010.stateid.other", "0102030405060708090a0b0c"},
          {"nas400010.copy.bytes_copied", "4096"},
          {"nas400010.copy_status.bytes_copied", "4096"},
          {"nas400010.copy_status.state", "running"},
          {"nas400010.copy_status.state", "ended NFS4_OK"},
          {"nas400010.netaddr.port", "2049"}},
         ""},
        {"a record in two segments",
         split_record,
         {{"nas400010.component", "disk.vmdk"}, {"nas400010.attr", "4"}},
         ""},
        {"a reply whose call is not in the capture",
         reply_without_call,
         {{"nas400010.tag", "OTHER"}},
         "nas400010.no_call"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = test_support::MakeTempDir("nas-dissector-case-");
        PcapFile pcap;
        c.make(&pcap);
        ASSERT_TRUE(pcap.write(dir + "/case.pcap"));
        Dissection d;
        std::string why;
        std::vector<std::string> fields;
        for (const auto &f : c.fields)
            fields.push_back(f.first);
        if (!c.expert.empty())
            fields.push_back(c.expert);
        ASSERT_TRUE(dissect(dir + "/case.pcap", fields, "", &d, &why)) << why;
        const std::string text = detail(dir + "/case.pcap", "nas400010");
        for (const auto &f : c.fields)
            EXPECT_TRUE(shown(d, f.first, f.second))
                << f.first << " = " << f.second << " not shown\n"
                << text;
        /* A Malformed expert item is what marks a packet malformed, as in
           Wireshark's own dissectors; a Lua error is never right. */
        EXPECT_FALSE(shown_at_all(d, "_ws.lua.error")) << text;
        if (c.expert.empty()) {
            EXPECT_TRUE(faults(d).empty()) << join(faults(d)) << text;
            EXPECT_FALSE(shown(d, "_ws.expert.severity", "8388608")) << text;
        } else {
            EXPECT_TRUE(shown_at_all(d, c.expert)) << c.expert << " not shown\n" << text;
        }
        keep_or_remove(dir, "case.pcap");
    }
}

/* Wireshark's own RPC keeps NFS with the dissector loaded: same protocols,
   same fields as without it. */
TEST(Dissector, OtherProgramsStayWithWiresharksRpc)
{
    SKIP_WITHOUT(false);
    std::string dir = test_support::MakeTempDir("nas-dissector-nfs-");
    PcapFile pcap;
    nfs(&pcap);
    ASSERT_TRUE(pcap.write(dir + "/nfs.pcap"));
    Dissection d;
    std::string why;
    ASSERT_TRUE(dissect(dir + "/nfs.pcap",
                        {"rpc.program", "rpc.procedure", "nfs.opcode", "tcp.len"}, "tcp.len > 0",
                        &d, &why))
        << why;
    ASSERT_EQ(d.frames.size(), 3u);
    for (const Frame &f : d.frames) {
        EXPECT_EQ(f.first("frame.protocols").find("nas400010"), std::string::npos)
            << "frame " << f.number;
        EXPECT_NE(f.first("frame.protocols").find(":rpc"), std::string::npos)
            << "frame " << f.number;
    }
    EXPECT_EQ(d.frames[0].first("rpc.program"), "100003");
    EXPECT_EQ(d.frames[2].all("nfs.opcode"), (std::vector<std::string>{"24", "10"}));
    EXPECT_NE(d.frames[2].first("frame.protocols").find(":rpc:nfs"), std::string::npos);
    EXPECT_TRUE(faults(d).empty()) << join(faults(d));
    keep_or_remove(dir, "nfs.pcap");
}

/* docs/CAPTURE.md lists every field and expert item a filter can name. */
TEST(Dissector, EveryFieldIsInTheTable)
{
    SKIP_WITHOUT(false);
    std::string why;
    std::vector<std::string> names = dissector_fields(&why);
    ASSERT_FALSE(names.empty()) << why;
    const std::string doc = test_support::ReadFile(NAS_SOURCE_DIR "/docs/CAPTURE.md");
    ASSERT_FALSE(doc.empty());
    for (const std::string &n : names)
        EXPECT_NE(doc.find("`" + n + "`"), std::string::npos) << n << " is not in docs/CAPTURE.md";
}

/* ---- Live captures --------------------------------------------------- */

/*
 * A capture on lo with the tests' snap length, around one case. Other test
 * runs on the machine keep port 2049 of their own addresses busy (at a
 * hundred thousand packets a second), so the capture takes only the block
 * of loopback addresses this process draws its appliances from: the /24 of
 * a listener of its own, drawn first, whose connections prove the capture
 * live.
 */
class LiveCapture : public ::testing::Test {
  protected:
    void SetUp() override
    {
        SKIP_WITHOUT(true);
        marker_fd_ = nas::BindListener("", 2049, &marker_);
        ASSERT_GE(marker_fd_, 0) << "no loopback address for the marker";
        block_ = marker_.substr(0, marker_.rfind('.') + 1);
        CaptureSetup setup;
        setup.filter = "tcp port 2049 and net " + block_ + "0/24";
        setup.snaplen = kSnapLen;
        setup.touch = [this] { return touch_marker(); };
        capture_ = std::make_unique<Capture>(setup);
        dir_ = test_support::MakeTempDir("nas-dissector-capture-");
        ASSERT_FALSE(dir_.empty());
        std::string why;
        ASSERT_TRUE(capture_->start(dir_, &why)) << why;
    }

    void TearDown() override
    {
        capture_.reset();
        if (marker_fd_ >= 0)
            close(marker_fd_);
        if (!dir_.empty())
            keep_or_remove(dir_, "capture.pcapng");
    }

    /*
     * Stops the capture and checks it against the appliances: the exchange
     * with each (every frame ours, no fault, every call answered) and
     * every compound it recorded, field by field.
     */
    void check(const std::vector<Stopped> &appliances)
    {
        std::string why;
        ASSERT_TRUE(capture_->stop(&why)) << why;
        std::vector<std::string> addresses;
        std::string filter;
        for (const Stopped &a : appliances) {
            ASSERT_EQ(a.address.rfind(block_, 0), 0u)
                << a.address << " is outside the captured block " << block_ << "0/24";
            addresses.push_back(a.address);
            filter += (filter.empty() ? "ip.addr == " : " || ip.addr == ") + a.address;
        }
        ASSERT_TRUE(dissect(capture_->pcap(), record_fields(), filter, &dissection_, &why)) << why;
        std::vector<std::string> problems = exchange_problems(dissection_, addresses);
        for (const Stopped &a : appliances) {
            EXPECT_FALSE(a.records.empty()) << a.address << " recorded nothing";
            std::vector<std::string> m = record_mismatches(dissection_, a.address, a.records);
            problems.insert(problems.end(), m.begin(), m.end());
        }
        EXPECT_TRUE(problems.empty()) << join(problems) << detail(capture_->pcap(), filter);
    }

    /* The plugin's test-hooks build, initialised, with pauses only recorded. */
    void load_plugin()
    {
        std::string error;
        plugin_ = nas_host::Plugin::LoadWithHooks(NAS_PLUGIN_TESTHOOKS_SO, &error);
        ASSERT_TRUE(plugin_) << error;
        ASSERT_EQ(plugin_->Init(), VIX_OK);
        plugin_->RecordSleeps();
    }

    /* A clone of a 1 MiB file within one datastore of `app`. */
    VixError clone(nas::Appliance *app, nas::TempDir *dir, nas_host::Progress *progress)
    {
        std::ofstream(dir->path() + "/src.vmdk", std::ios::binary) << std::string(1 << 20, 's');
        VixDiskLibNasPluginDataStoreParams ds = {};
        ds.fsType = "NFS";
        ds.fsVersion = 3;
        std::string address = app->address();
        ds.remoteIP = address.c_str();
        ds.remoteMountPoint = "/vol/ds1";
        ds.localMountPoint = "/vmfs/volumes/ds1";
        VixDiskLibNasPluginSessionID id = 0;
        EXPECT_EQ(plugin_->StartSession(&ds, nullptr, &id), VIX_OK);
        VixError rc = plugin_->Clone(id, "/vmfs/volumes/ds1/src.vmdk", "/vmfs/volumes/ds1/dst.vmdk",
                                     0, nullptr, progress);
        EXPECT_EQ(plugin_->EndSession(id), VIX_OK);
        plugin_->ResetSeams();
        plugin_->Done();
        return rc;
    }

    Dissection dissection_;

  private:
    int touch_marker()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(2049);
        inet_pton(AF_INET, marker_.c_str(), &sa.sin_addr);
        int port = -1;
        socklen_t len = sizeof sa;
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
        if (fd >= 0)
            close(fd);
        return port;
    }

    int marker_fd_ = -1;
    std::string marker_, block_, dir_;
    std::unique_ptr<Capture> capture_;
    std::unique_ptr<nas_host::Plugin> plugin_;
};

/* Background copies that advance at each COPY_STATUS, so that a clone polls. */
nas::ApplianceOptions polled()
{
    nas::ApplianceOptions o;
    o.copy.mode = nas::CopyMode::kAsync;
    o.copy.pacing = nas::CopyPacing::kPerPoll;
    o.copy.bytes_per_poll = 256 << 10;
    return o;
}

bool has_op(const std::vector<nas::CompoundRecord> &records, uint32_t op, uint32_t status)
{
    for (const nas::CompoundRecord &r : records)
        for (const nas::OpRecord &o : r.ops)
            if (o.op == op && o.status == status)
                return true;
    return false;
}

/* The demo (nas-host demo --quick, run in this process): both appliances,
   the clone within ds1 and the clone from ds1 to ds2. */
TEST_F(LiveCapture, Demo)
{
    gStopped.clear();
    nas_host::DemoOptions options;
    options.plugin = NAS_PLUGIN_SO;
    options.quick = true;
    options.embedded = true; /* whose records this test reads */
    ASSERT_EQ(nas_host::RunDemo(options), 0);
    ASSERT_EQ(gStopped.size(), 2u) << "the demo stops two appliances";
    for (uint32_t op : {59u, 60u, 61u, 63u})
        EXPECT_TRUE(has_op(gStopped[0].records, op, 0)) << "operation " << op;
    check(gStopped);
    /* The cross-datastore clone: appliance B copies from A's address,
       reading A's file with SEEK and READ from its own. */
    EXPECT_TRUE(shown(dissection_, "nas400010.netaddr.host", gStopped[0].address));
    bool pulled = false;
    for (const nas::CompoundRecord &r : gStopped[0].records)
        pulled |= r.tag == "READ" && r.peer == gStopped[1].address && r.status == 0;
    EXPECT_TRUE(pulled);
    EXPECT_TRUE(shown(dissection_, "nas400010.seek.what", "0"));
    EXPECT_TRUE(shown(dissection_, "nas400010.copy_status.state", "ended NFS4_OK"));
}

/* NFS4ERR_DELAY at the OPEN and at a COPY_STATUS: each compound is sent
   again, and the capture shows both tries as the appliance answered them. */
TEST_F(LiveCapture, CloneWithDelay)
{
    nas::TempDir dir;
    nas::Appliance app(polled());
    app.AddExport("/vol/ds1", dir.path());
    app.Start();
    app.InjectDelay({1, "PRE_COPY_STEP1"});
    app.InjectDelay({1, "COPY_STATUS"});
    load_plugin();
    ASSERT_EQ(clone(&app, &dir, nullptr), VIX_OK);
    std::vector<nas::CompoundRecord> records = app.Records();
    ASSERT_TRUE(has_op(records, 18, 10008)) << "the OPEN was not delayed";
    ASSERT_TRUE(has_op(records, 22, 10008)) << "no COPY_STATUS was delayed";
    check({{app.address(), records}});
    EXPECT_TRUE(shown(dissection_, "nas400010.opstatus", "10008"));
}

/* The host cancels at its second report: COPY_ABORT, then COPY_REVOKE. */
TEST_F(LiveCapture, CancelledClone)
{
    nas::TempDir dir;
    nas::Appliance app(polled());
    app.AddExport("/vol/ds1", dir.path());
    app.Start();
    load_plugin();
    nas_host::Progress progress(1);
    progress.answer = [](size_t n, uint64_t) { return n < 1; };
    ASSERT_EQ(clone(&app, &dir, &progress), VIX_E_CANCELLED);
    std::vector<nas::CompoundRecord> records = app.Records();
    ASSERT_TRUE(has_op(records, 62, 0)) << "no COPY_ABORT";
    check({{app.address(), records}});
    EXPECT_TRUE(shown(dissection_, "nas400010.copy_status.state", "running"));
}

/* scripts/nas-capture around a nas-host clone: a pcapng of the exchange,
   its decoded summary printed, and every compound the appliance recorded
   in it, field by field. */
TEST(NasCapture, CapturesAndDecodesOneCommand)
{
    SKIP_WITHOUT(true);
    nas::TempDir dir;
    nas::ApplianceOptions options = polled();
    options.copy.bytes_per_poll = 512 << 10;
    nas::Appliance app(options);
    app.AddExport("/vol/ds1", dir.path());
    app.Start();
    std::ofstream(dir.path() + "/src.vmdk", std::ios::binary) << std::string(1 << 20, 's');
    std::string work = test_support::MakeTempDir("nas-capture-script-");
    const std::string pcap = work + "/clone.pcapng";
    test_support::RunResult r = test_support::RunToEnd(
        {"/bin/bash", NAS_SOURCE_DIR "/scripts/nas-capture", "-o", pcap, "--", NAS_HOST_PROGRAM,
         "--server", app.address(), "--export", "/vol/ds1", "--mount", "/vmfs/volumes/ds1", "clone",
         "/vmfs/volumes/ds1/src.vmdk", "/vmfs/volumes/ds1/dst.vmdk"},
        {}, std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *op : {"COPY_NOTIFY", "COPY_STATUS", "COPY_REVOKE", "SETCLIENTID"})
        EXPECT_NE(r.out.find(op), std::string::npos) << op << " not in\n" << r.out;
    Dissection d;
    std::string why;
    ASSERT_TRUE(dissect(pcap, record_fields(), "", &d, &why)) << why;
    std::vector<std::string> problems = exchange_problems(d, {app.address()});
    std::vector<std::string> m = record_mismatches(d, app.address(), app.Records());
    problems.insert(problems.end(), m.begin(), m.end());
    EXPECT_TRUE(problems.empty()) << join(problems);
    keep_or_remove(work, "clone.pcapng");
}

}  // namespace
}  // namespace interop
