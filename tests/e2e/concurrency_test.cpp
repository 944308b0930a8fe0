// Primitives on different sessions at the same time, from several host
// threads through the shipped plugin (the session list is the only shared
// state; run under tsan with the concurrency label).
#include "e2e_fixture.h"

#include <thread>

// libtirpc's harmless race on its padding scratch buffer is suppressed by
// the appliance library, which every e2e binary links.

namespace e2e {
namespace {

class Concurrent : public ApplianceTest {
  protected:
    Concurrent() : ApplianceTest(false) {}
};

TEST_F(Concurrent, SessionsOnSeveralThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    std::vector<std::string> files;
    for (int t = 0; t < kThreads; t++)
        files.push_back(MakeFile("t" + std::to_string(t), 1000 + t, /*sparse=*/true));
    VixDiskLibNasPluginDataStoreParams ds = Datastore();
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                VixDiskLibNasPluginSessionID id = 0;
                if (plugin().StartSession(&ds, nullptr, &id) != VIX_OK) {
                    failures[t]++;
                    continue;
                }
                VixDiskLibNasPluginStatXResult out = {};
                if (plugin().Statx(id, files[t].c_str(), &out) != VIX_OK ||
                    out.totalBytes != static_cast<uint64_t>(1000 + t))
                    failures[t]++;
                nas_host::Progress progress;
                if (plugin().ResvSpace(id, files[t].c_str(), &progress) != VIX_OK ||
                    progress.reports != std::vector<uint64_t>{static_cast<uint64_t>(1000 + t)})
                    failures[t]++;
                if (plugin().EndSession(id) != VIX_OK)
                    failures[t]++;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_EQ(app_.ConnectionsAccepted(), static_cast<uint64_t>(kThreads * kRounds));
    EXPECT_EQ(ClientSocketsTo(address_), 0);
}

}  // namespace
}  // namespace e2e
