// Sixteen host threads against four in-process appliances for a bounded
// time, each thread with sessions of its own (four threads per appliance):
// STATX, RESVSPACE, synchronous, background and cross-datastore clones,
// session churn and lookups of ended IDs. Run under tsan (label
// concurrency). No session is lost or doubled, and the last Done reports
// exactly the sessions left open.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "common.h"
#include "e2e_fixture.h"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;
using SessionID = VixDiskLibNasPluginSessionID;

constexpr int kThreads = 16;
constexpr int kAppliances = 4;

class ManyThreads : public e2e::PluginTest {
  protected:
    ManyThreads() : PluginTest(true) {}
    void SetUp() override
    {
        PluginTest::SetUp();
        if (HasFatalFailure())
            return;
        for (int a = 0; a < kAppliances; a++) {
            dirs_[a] = std::make_unique<nas::TempDir>();
            WriteFile(dirs_[a]->path() + "/small", kSmall);
            WriteFile(dirs_[a]->path() + "/large", kLarge);
            // A source of its own for each thread's cross-datastore clones
            // (grants are counted, so clones of one file would do as well).
            for (int t = 0; t < kThreads; t++)
                WriteFile(dirs_[a]->path() + "/remote-" + std::to_string(t), kRemote);
            nas::ApplianceOptions o = RoundOptions();
            o.read_delegation = a % 2 == 0;
            apps_[a] = std::make_unique<nas::Appliance>(o);
            apps_[a]->AddExport(e2e::kExport, dirs_[a]->path());
            apps_[a]->Start();
            ds_[a] = Datastore(apps_[a]->address(), e2e::kExport, Mount(a));
        }
        plugin().SetRpcTimeout(20);
    }
    static std::string Mount(int a) { return "/vmfs/volumes/ds" + std::to_string(a); }

    // The sessions the plugin's list holds, as this test knows them. Every
    // call that can add or remove a session of the list holds `change_`
    // shared; a lookup of an ended ID holds it exclusively, so that the ID
    // cannot meanwhile belong to a session being made or ended.
    bool Started(SessionID id)
    {
        std::lock_guard<std::mutex> lock(live_mutex_);
        return live_.insert(id).second;
    }
    void Ending(SessionID id)
    {
        std::lock_guard<std::mutex> lock(live_mutex_);
        live_.erase(id);
    }
    bool Live(SessionID id)
    {
        std::lock_guard<std::mutex> lock(live_mutex_);
        return live_.count(id) != 0;
    }

    std::unique_ptr<nas::TempDir> dirs_[kAppliances];
    std::unique_ptr<nas::Appliance> apps_[kAppliances];
    VixDiskLibNasPluginDataStoreParams ds_[kAppliances];
    std::shared_mutex change_;
    std::mutex live_mutex_;
    std::set<SessionID> live_;
};

std::string ActiveWarning(SessionID id)
{
    char buf[128];
    snprintf(buf, sizeof(buf), "TevrinNasPlugin::session %p is active.\n",
             reinterpret_cast<void *>(static_cast<uintptr_t>(id)));
    return buf;
}

TEST_F(ManyThreads, MixedPrimitivesChurnAndStaleLookups)
{
    const auto run_for = std::chrono::milliseconds(FullCounts() ? 20000 : 2500);
    const Clock::time_point deadline = Clock::now() + run_for;
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::vector<SessionID>> left_open(kThreads);
    std::atomic<long> primitives{0}, clones{0}, churn{0}, stale{0};

    auto worker = [&](int t) {
        std::vector<std::string> &fail = failures[t];
        const int home = t % kAppliances, other = (t + 1) % kAppliances;
        const std::string small = Mount(home) + "/small", large = Mount(home) + "/large";
        const std::string remote = Mount(other) + "/remote-" + std::to_string(t);
        auto start = [&](int a) -> SessionID {
            std::shared_lock<std::shared_mutex> change(change_);
            SessionID id = 0;
            VixError rc = plugin().StartSession(&ds_[a], nullptr, &id);
            if (rc != VIX_OK) {
                fail.push_back("StartSession: " + std::to_string(rc));
                return 0;
            }
            if (!Started(id))
                fail.push_back("a session ID handed out twice");
            return id;
        };
        auto end = [&](SessionID id) {
            std::shared_lock<std::shared_mutex> change(change_);
            Ending(id);
            if (plugin().EndSession(id) != VIX_OK)
                fail.push_back("a live session was lost");
        };
        SessionID mine = start(home);
        std::vector<SessionID> ended;
        for (long i = 0; mine != 0 && Clock::now() < deadline; i++) {
            const std::string copy = Mount(home) + "/copy-" + std::to_string(t);
            const std::string copy_local = dirs_[home]->path() + "/copy-" + std::to_string(t);
            nas_host::Progress progress(1);
            VixError rc = VIX_OK;
            switch (i % 8) {
            case 0: {
                VixDiskLibNasPluginStatXResult out = {};
                rc = plugin().Statx(mine, small.c_str(), &out);
                if (rc == VIX_OK && out.totalBytes != static_cast<uint64_t>(kSmall))
                    fail.push_back("STATX: wrong size");
                primitives++;
                break;
            }
            case 1:
                rc = plugin().ResvSpace(mine, small.c_str(), &progress);
                primitives++;
                break;
            case 2:
            case 3:
                rc = plugin().Clone(mine, (i % 8 == 2 ? small : large).c_str(), copy.c_str(), 0,
                                    nullptr, &progress);
                unlink(copy_local.c_str());
                clones++;
                break;
            case 4: {
                // Makes and ends a temporary source session inside the call.
                std::shared_lock<std::shared_mutex> change(change_);
                rc = plugin().Clone(mine, remote.c_str(), copy.c_str(),
                                    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID,
                                    &ds_[other], &progress);
                unlink(copy_local.c_str());
                clones++;
                break;
            }
            case 5: {
                SessionID brief = start(static_cast<int>((t + i) % kAppliances));
                if (brief != 0) {
                    VixDiskLibNasPluginStatXResult out = {};
                    std::string f = Mount(static_cast<int>((t + i) % kAppliances)) + "/small";
                    if (plugin().Statx(brief, f.c_str(), &out) != VIX_OK)
                        fail.push_back("STATX on a brief session");
                    end(brief);
                    ended.push_back(brief);
                }
                churn++;
                break;
            }
            case 6: {
                if (ended.empty())
                    break;
                std::unique_lock<std::shared_mutex> change(change_);
                SessionID gone = ended.back();
                // Its address may since have become another live session's.
                if (Live(gone))
                    break;
                if (plugin().SupportStatus(gone, VIXDISKLIB_NASPLUGIN_PRIM_STATX) !=
                        VIX_E_INVALID_ARG ||
                    plugin().Other(gone, VIXDISKLIB_NASPLUGIN_PRIM_STATX) != VIX_E_INVALID_ARG ||
                    plugin().EndSession(gone) != VIX_E_INVALID_ARG)
                    fail.push_back("an ended ID was found");
                stale++;
                break;
            }
            case 7:
                end(mine);
                ended.push_back(mine);
                mine = start(home);
                churn++;
                break;
            }
            if (rc != VIX_OK)
                fail.push_back("primitive " + std::to_string(i % 8) + ": " + std::to_string(rc));
        }
        // Every thread leaves its own session open, every fourth one more.
        if (mine != 0)
            left_open[t].push_back(mine);
        if (t % 4 == 0) {
            SessionID extra = start(other);
            if (extra != 0)
                left_open[t].push_back(extra);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(worker, t);
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();

    std::set<std::string> expected;
    size_t open_count = 0;
    for (const auto &ids : left_open)
        for (SessionID id : ids) {
            expected.insert(ActiveWarning(id));
            open_count++;
        }
    EXPECT_EQ(expected.size(), open_count) << "a session ID is held twice";
    EXPECT_EQ(live_.size(), open_count);

    // The last Done names exactly the sessions still open, once each.
    plugin().Done();
    nas_host::HostLog log = nas_host::TakeLog();
    std::multiset<std::string> warned(log.warnings.begin(), log.warnings.end());
    EXPECT_EQ(std::set<std::string>(warned.begin(), warned.end()), expected);
    EXPECT_EQ(warned.size(), open_count);
    EXPECT_EQ(log.panics.size(), 1u);

    // Done releases nothing: a new Init finds the sessions and ends them.
    ASSERT_EQ(plugin().Init(), VIX_OK);
    for (const auto &ids : left_open)
        for (SessionID id : ids)
            EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    for (int a = 0; a < kAppliances; a++) {
        EXPECT_EQ(e2e::ClientSocketsTo(apps_[a]->address()), 0);
        EXPECT_EQ(apps_[a]->Grants(), 0u);
        EXPECT_EQ(apps_[a]->OpenStates(), 0u);
    }
    EXPECT_GT(clones.load(), 0);
    EXPECT_GT(stale.load(), 0);
    std::printf("%d threads for %lld ms: %ld STATX/RESVSPACE, %ld clones, %ld session churns, %ld "
                "lookups of "
                "ended IDs, %zu sessions left open and reported\n",
                kThreads, static_cast<long long>(run_for.count()), primitives.load(), clones.load(),
                churn.load(), stale.load(), open_count);
}

}  // namespace
}  // namespace reliability
