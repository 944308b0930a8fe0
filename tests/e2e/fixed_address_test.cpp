// The appliance named by the fixed loopback addresses: 127.0.0.1, the name
// localhost (which resolves to it here) and the IPv6 loopback ::1. This
// binary holds the resource locks of both addresses.
#include "e2e_fixture.h"

namespace e2e {
namespace {

class OnLoopback4 : public ApplianceTest {
  protected:
    OnLoopback4() : ApplianceTest(false, "127.0.0.1") {}
};

class OnLoopback6 : public ApplianceTest {
  protected:
    OnLoopback6() : ApplianceTest(false, "::1") {}
};

// StartSession and a STATX over the connection, by the name given.
void StatxOver(nas_host::Plugin &plugin, const VixDiskLibNasPluginDataStoreParams &ds,
               const std::string &file)
{
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(plugin.StartSession(&ds, nullptr, &id), VIX_OK) << ds.remoteIP;
    VixDiskLibNasPluginStatXResult out = {};
    EXPECT_EQ(plugin.Statx(id, file.c_str(), &out), VIX_OK);
    EXPECT_EQ(out.totalBytes, 4321u);
    EXPECT_EQ(plugin.EndSession(id), VIX_OK);
}

TEST_F(OnLoopback4, NumericAddressAndLocalhost)
{
    std::string file = MakeFile("f", 4321);
    StatxOver(plugin(), Datastore(), file);
    StatxOver(plugin(), PluginTest::Datastore("localhost"), file);
    std::vector<nas::CompoundRecord> recs = app_.Records();
    ASSERT_EQ(recs.size(), 4u);
    for (const nas::CompoundRecord &r : recs) {
        EXPECT_EQ(r.peer.rfind("127.0.0.1", 0), 0u) << r.peer;
        EXPECT_EQ(r.cred_flavor, 1u) << "every compound carries AUTH_UNIX";
    }
}

TEST_F(OnLoopback6, Ipv6Address)
{
    std::string file = MakeFile("f", 4321);
    StatxOver(plugin(), Datastore(), file);
    std::vector<nas::CompoundRecord> recs = app_.Records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_NE(recs[0].peer.find("::1"), std::string::npos) << recs[0].peer;
}

}  // namespace
}  // namespace e2e
