// The appliance named by the fixed loopback addresses: 127.0.0.1, the name
// localhost (which resolves to it here) and the IPv6 loopback ::1. This
// binary holds the resource locks of both addresses.
#include "e2e_fixture.h"

#include <sys/stat.h>

#include <cstdio>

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

// A universal address is numeric: a destination the host named "localhost"
// is named to the source appliance by the address its session reached.
TEST_F(OnLoopback4, CloneNamesADestinationGivenByNameNumerically)
{
    std::string src = MakeFile("src", 5000);
    VixDiskLibNasPluginSessionID id = Start(PluginTest::Datastore("localhost"));
    ASSERT_NE(id, 0u);
    ASSERT_EQ(plugin().Clone(id, src.c_str(), HostPath("dst").c_str(), 0, nullptr, nullptr),
              VIX_OK);
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    bool seen = false;
    for (const nas::CompoundRecord &r : app_.Records()) {
        if (r.tag != "COPY_NOTIFY" && r.tag != "COPY_REVOKE")
            continue;
        seen = true;
        ASSERT_EQ(r.ops.back().locations.size(), 1u);
        EXPECT_EQ(r.ops.back().locations[0].netid, "tcp") << r.tag;
        EXPECT_EQ(r.ops.back().locations[0].addr, "127.0.0.1.0.0") << r.tag;
    }
    EXPECT_TRUE(seen);
}

// Across datastores with the destination on [::1] and the source on an IPv4
// address: the source is told of a "tcp6" location, [::1]; the destination
// can reach the source only over IPv4, from an address that notice does not
// name, and the source refuses its reads (NFS4ERR_ACCESS: VIX_E_FILE_ACCESS_ERROR), as
// two such machines would. The destination file is left empty, and nothing
// remains of the notice.
TEST_F(OnLoopback6, CloneAcrossToAnIpv6Destination)
{
    nas::TempDir src_dir;
    nas::Appliance src_app;
    src_app.AddExport("/vol/ds2", src_dir.path());
    src_app.Start();
    std::string data(70000, 'q');
    {
        FILE *f = fopen((src_dir.path() + "/src").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    VixDiskLibNasPluginDataStoreParams src_ds =
        PluginTest::Datastore(src_app.address(), "/vol/ds2", "/vmfs/volumes/ds2");
    VixDiskLibNasPluginSessionID id = StartDefault();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(plugin().Clone(id, "/vmfs/volumes/ds2/src", HostPath("dst").c_str(),
                             VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID, &src_ds,
                             nullptr),
              VIX_E_FILE_ACCESS_ERROR);
    EXPECT_EQ(plugin().EndSession(id), VIX_OK);
    struct stat st = {};
    ASSERT_EQ(stat(LocalPath("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    bool refused = false;
    for (const nas::CompoundRecord &r : src_app.Records()) {
        if (r.tag == "SEEK" || r.tag == "READ") {
            EXPECT_NE(r.peer.find('.'), std::string::npos) << r.peer << ": over IPv4";
            EXPECT_EQ(r.status, NFS4ERR_ACCESS);
            refused = true;
        }
        if (r.tag != "COPY_NOTIFY" && r.tag != "COPY_REVOKE")
            continue;
        EXPECT_EQ(r.ops.back().locations.at(0).netid, "tcp6") << r.tag;
        EXPECT_EQ(r.ops.back().locations.at(0).addr, "::1.0.0") << r.tag;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(src_app.Grants(), 0u);
    src_app.Stop();
}

}  // namespace
}  // namespace e2e
