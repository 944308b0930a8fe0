// The soak: 10,000 primitives on one session, 1,000 session start/end
// cycles and 200 clones (synchronous, background, across datastores) by a
// host process of its own against two in-process appliances (about two
// seconds: the full counts run in every flavour). The host's open
// descriptors, heap and resident memory are flat from start to end; the
// appliances' state that the plugin makes (open states, delegations,
// grants, copies) stays bounded while it runs and is gone at the end.
#include <sstream>
#include <thread>

#include "common.h"

namespace reliability {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

struct Figures {
    long fds = -1, rss_kib = -1, heap = -1;
};

bool ParseFigures(const std::string &line, const std::string &when, Figures *f)
{
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word != when)
        return false;
    while (in >> word) {
        size_t eq = word.find('=');
        long v = std::stol(word.substr(eq + 1));
        std::string key = word.substr(0, eq);
        if (key == "fds")
            f->fds = v;
        else if (key == "rss_kib")
            f->rss_kib = v;
        else if (key == "heap")
            f->heap = v;
    }
    return true;
}

// The most of each kind of state seen at once.
struct StateHigh {
    size_t open = 0, delegations = 0, grants = 0, copies = 0, records = 0;
    void Sample(nas::Appliance &app)
    {
        open = std::max(open, app.OpenStates());
        delegations = std::max(delegations, app.Delegations());
        grants = std::max(grants, app.Grants());
        copies = std::max(copies, app.RunningCopies());
        // The record of compounds is the simulator's log for tests, kept
        // without a cap: counted and cleared as the soak goes.
        records += app.Records().size();
        app.ClearRecords();
    }
};

// The driver's two datastores, on appliances of this process.
class Soak : public ::testing::Test {
  protected:
    void SetUp() override
    {
        WriteRoundFiles(dst_dir_.path(), src_dir_.path());
        dst_.AddExport("/vol/ds1", dst_dir_.path());
        src_.AddExport("/vol/ds2", src_dir_.path());
        dst_.Start();
        src_.Start();
    }
    std::vector<std::string> DriverArgs(long primitives, long cycles, long clones) const
    {
        return {NAS_RELIABILITY_HOST,
                "soak",
                "--dst",
                dst_.address() + ":" + dst_dir_.path(),
                "--src",
                src_.address() + ":" + src_dir_.path(),
                "--primitives",
                std::to_string(primitives),
                "--cycles",
                std::to_string(cycles),
                "--clones",
                std::to_string(clones)};
    }

    nas::TempDir dst_dir_, src_dir_;
    nas::Appliance dst_{RoundOptions()}, src_;
};

TEST_F(Soak, HostAndApplianceStayFlat)
{
    const long primitives = 10000, cycles = 1000, clones = 200;
    nas::Appliance &dst = dst_, &src = src_;
    const size_t clients_before = dst.ConfirmedClients();

    Child driver;
    ASSERT_TRUE(driver.Start(DriverArgs(primitives, cycles, clones), Inherited()));
    StateHigh high_dst, high_src;
    std::vector<std::string> lines;
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
    while (std::chrono::steady_clock::now() < deadline) {
        high_dst.Sample(dst);
        high_src.Sample(src);
        if (driver.ReadLine(&line, std::chrono::milliseconds(20)))
            lines.push_back(line);
        else if (driver.output_ended())
            break;
    }
    int status = driver.Wait(std::chrono::seconds(60));
    ASSERT_EQ(status, 0) << Describe(status) << (lines.empty() ? "" : ": " + lines.back());
    high_dst.Sample(dst);
    high_src.Sample(src);

    Figures start, end;
    for (const std::string &l : lines) {
        ParseFigures(l, "start", &start);
        ParseFigures(l, "end", &end);
    }
    ASSERT_GE(start.fds, 0);
    ASSERT_GE(end.fds, 0);
    EXPECT_EQ(lines.back(), "faults=0");
    EXPECT_EQ(end.fds, start.fds);
    // The address-sanitizer's allocator keeps freed blocks in quarantine and
    // reports no heap figures; its leak check at the driver's exit stands in.
    if (!kAsan) {
        EXPECT_LE(end.heap, start.heap + (16 << 10)) << "heap " << start.heap << " -> " << end.heap;
        EXPECT_LE(end.rss_kib, start.rss_kib + 512)
            << "resident " << start.rss_kib << " -> " << end.rss_kib;
    }

    // At most one clone runs at a time: one open state, one delegation, one
    // grant, one background copy, and none of them left.
    for (StateHigh *h : {&high_dst, &high_src}) {
        EXPECT_LE(h->open, 1u);
        EXPECT_LE(h->delegations, 1u);
        EXPECT_LE(h->grants, 1u);
        EXPECT_LE(h->copies, 1u);
    }
    for (nas::Appliance *app : {&dst, &src}) {
        EXPECT_EQ(app->OpenStates(), 0u);
        EXPECT_EQ(app->Delegations(), 0u);
        EXPECT_EQ(app->Grants(), 0u);
        EXPECT_EQ(app->RunningCopies(), 0u);
    }
    // Each clone (the driver warms up with six) registers a client identity of its own, which the
    // plugin never removes (the simulator's leases do not expire).
    EXPECT_EQ(dst.ConfirmedClients() - clients_before,
              static_cast<size_t>(clones) + 6);  // and the warm-up
    EXPECT_EQ(src.ConfirmedClients(), 0u);

    for (const std::string &l : lines)
        std::printf("soak driver: %s\n", l.c_str());
    std::printf(
        "soak: %ld primitives, %ld cycles, %ld clones; compounds received %zu + %zu; most at once: "
        "open %zu, delegations %zu, grants %zu, copies %zu\n",
        primitives, cycles, clones, high_dst.records, high_src.records, high_dst.open,
        high_dst.delegations, high_src.grants + high_dst.grants, high_dst.copies);
}

// A background copy that has ended is kept by the appliance only for its
// final status: its source and destination descriptors are closed, so a
// long run of background clones does not exhaust the appliance's files.
TEST_F(Soak, ApplianceReleasesEndedCopies)
{
    // The driver's warm-up pass first, then the clones; the descriptors of
    // this process are the appliances'.
    auto clones = [&](long n) {
        test_support::RunResult r =
            test_support::RunToEnd(DriverArgs(0, 0, n), Inherited(), std::chrono::minutes(5));
        EXPECT_EQ(r.status, 0) << Describe(r.status);
    };
    // An appliance closes a connection when its thread sees the end of the
    // stream, a moment after the driver has exited (longer on a loaded
    // machine): a count is taken once it is back to `expected`, or at a
    // deadline.
    auto settled = [](int expected) {
        int n = OpenDescriptors();
        test_support::WaitUntil(std::chrono::seconds(5),
                                [&] { return (n = OpenDescriptors()) == expected; });
        return n;
    };
    const int idle = OpenDescriptors();  // no driver has connected yet
    clones(0);
    const int before = settled(idle);
    clones(60);
    EXPECT_EQ(settled(before), before) << "after 60 background clones";
    EXPECT_EQ(dst_.RunningCopies(), 0u);
}

}  // namespace
}  // namespace reliability
