// The appliance's trace sink under clients on several threads at once: each
// compound reported once, with its own record (run under tsan with the
// concurrency label).
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "e2e_fixture.h"

namespace host_test {
namespace {

// What tells compounds apart here: the tag, the names looked up, the status.
using Key = std::tuple<std::string, std::string, uint32_t>;

Key KeyOf(const nas::CompoundRecord &r)
{
    std::string names;
    for (const nas::OpRecord &op : r.ops)
        names += op.name + "/";
    return Key(r.tag, names, r.status);
}

class Trace : public e2e::ApplianceTest {
  protected:
    Trace() : ApplianceTest(false) {}
};

TEST_F(Trace, EachCompoundOnceWithItsOwnRecord)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    std::mutex mu;
    std::map<Key, int> traced;
    app_.SetTraceSink([&](const nas::CompoundRecord &r, std::chrono::microseconds) {
        std::lock_guard<std::mutex> lock(mu);
        traced[KeyOf(r)]++;
    });
    std::vector<std::string> files;
    for (int t = 0; t < kThreads; t++)
        files.push_back(MakeFile("t" + std::to_string(t), 100, /*sparse=*/true));
    VixDiskLibNasPluginDataStoreParams ds = Datastore();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            VixDiskLibNasPluginSessionID id = 0;
            if (plugin().StartSession(&ds, nullptr, &id) != VIX_OK)
                return;
            for (int r = 0; r < kRounds; r++) {
                VixDiskLibNasPluginStatXResult out = {};
                // Every other round a missing file: a failing compound too.
                std::string file = r % 2 ? files[t] : HostPath("none" + std::to_string(t));
                plugin().Statx(id, file.c_str(), &out);
            }
            plugin().EndSession(id);
        });
    }
    for (std::thread &th : threads)
        th.join();
    app_.SetTraceSink(nullptr);

    std::map<Key, int> received;
    for (const nas::CompoundRecord &r : app_.Records())
        received[KeyOf(r)]++;
    EXPECT_EQ(received.size(), 1u + 2 * kThreads) << "MOUNT, then two kinds of XSTAT per thread";
    EXPECT_EQ(traced, received);
}

}  // namespace
}  // namespace host_test
