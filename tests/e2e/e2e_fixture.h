// What every end-to-end test shares: a temporary directory exported by a
// real appliance on a loopback address, the plugin .so loaded by the host
// harness and initialised, and helpers to make files and read the record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "nas_host.h"
// Operations are named by the generated header's numbers, those the
// appliance's table of operations (and so its record) takes.
#include "nfs4_prot.h"

namespace e2e {

constexpr const char *kLocalMount = "/vmfs/volumes/ds1";
constexpr const char *kExport = "/vol/ds1";

// Parent of the fixtures: the plugin (shipped or test-hooks build) with the
// recording callbacks; at the end Done must report no live session.
class PluginTest : public ::testing::Test {
  protected:
    explicit PluginTest(bool hooks) : hooks_(hooks) {}
    void SetUp() override;
    void TearDown() override;

    nas_host::Plugin &plugin() { return *plugin_; }

    // Datastore parameters naming `address`; the strings live in the fixture.
    VixDiskLibNasPluginDataStoreParams Datastore(const std::string &address,
                                                 const std::string &export_path = kExport,
                                                 const std::string &local = kLocalMount);
    // StartSession that must succeed; 0 (and a failure) otherwise.
    VixDiskLibNasPluginSessionID Start(const VixDiskLibNasPluginDataStoreParams &ds);

  private:
    bool hooks_;
    std::unique_ptr<nas_host::Plugin> plugin_;
    std::vector<std::unique_ptr<std::string>> strings_;
    const char *Keep(const std::string &s);
};

// One appliance exporting a temporary directory as /vol/ds1 on an address of
// the loopback allocator (or the one a derived fixture names).
class ApplianceTest : public PluginTest {
  protected:
    explicit ApplianceTest(bool hooks, std::string address = "")
        : PluginTest(hooks), wanted_address_(std::move(address))
    {
    }
    void SetUp() override;
    void TearDown() override;

    VixDiskLibNasPluginDataStoreParams Datastore(const std::string &export_path = kExport,
                                                 const std::string &local = kLocalMount)
    {
        return PluginTest::Datastore(address_, export_path, local);
    }
    VixDiskLibNasPluginSessionID StartDefault() { return Start(Datastore()); }

    // Creates dir/rel (and its parents) holding `size` bytes, written unless
    // `sparse`; returns its host path under kLocalMount.
    std::string MakeFile(const std::string &rel, uint64_t size, bool sparse = false);
    std::string LocalPath(const std::string &rel) const { return dir_.path() + "/" + rel; }
    std::string HostPath(const std::string &rel) const
    {
        return std::string(kLocalMount) + "/" + rel;
    }

    // Tags of every compound received so far.
    std::vector<std::string> Tags() const;

    nas::TempDir dir_;
    nas::Appliance app_;
    std::string address_;

  private:
    std::string wanted_address_;
};

// Operation numbers of one compound.
std::vector<uint32_t> OpNumbers(const nas::CompoundRecord &rec);

// Sockets of this process connected to address:2049 (the plugin's
// connections; the appliance's own ends have 2049 as their local port).
int ClientSocketsTo(const std::string &address);

// Arms and disarms the failing allocation around the step under test.
struct Arm {
    nas_host::Plugin &plugin;
    unsigned long n;
    unsigned long base = 0;
    void operator()() { base = plugin.AllocationCount(), plugin.FailAllocationAt(base + n); }
    void off() { plugin.FailAllocationAt(0); }
};

// Runs `op` with the 1st, 2nd, ... allocation after its call of arm()
// failing, until a run no longer reaches the failing allocation. `op` calls
// arm() and arm.off() around the step and returns whether the step
// succeeded; `check` runs after every run that reached the failure.
template <typename Op, typename Check>
void Sweep(nas_host::Plugin &plugin, const char *what, Op op, Check check)
{
    for (unsigned long n = 1; n < 1000; n++) {
        SCOPED_TRACE(testing::Message() << what << ", allocation " << n << " failing");
        Arm arm{plugin, n};
        bool ok = op(arm);
        arm.off();
        if (plugin.AllocationCount() - arm.base < n) {
            EXPECT_TRUE(ok) << "a run without a failing allocation failed";
            return;
        }
        check(ok);
        if (testing::Test::HasFailure())
            return;
    }
    ADD_FAILURE() << what << ": no run succeeded";
}

// The statistics the host would see for the given appliance figures.
struct Figures {
    uint64_t total, alloced, unique;
};

}  // namespace e2e
