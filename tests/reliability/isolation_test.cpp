// A host whose own program defines functions named like the plugin's
// internals, exported for interposition, loads the shipped plugin: the
// plugin keeps calling its own, gives the right results, and exports none
// of those names. This program links no codec; its appliance is a process
// of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "appliance_process.h"
#include "loopback.h"
#include "nas_host.h"

namespace {

std::atomic<int> g_host_calls{0};

}  // namespace

// The host's functions: other signatures, other meanings. Should the
// plugin bind to any of them, it would count here and get nonsense back.
extern "C" __attribute__((visibility("default"), noinline)) int xdr_COMPOUND4res(void *, void *)
{
    g_host_calls++;
    return 0;
}
extern "C" __attribute__((visibility("default"), noinline)) int nfs4_statx(void *, const char *,
                                                                           void *)
{
    g_host_calls++;
    return 5;
}
extern "C" __attribute__((visibility("default"), noinline)) void *
get_sync_session(unsigned long long)
{
    g_host_calls++;
    return nullptr;
}
extern "C" __attribute__((visibility("default"), noinline)) int translate_rpc_error(int)
{
    g_host_calls++;
    return 0;
}

namespace reliability {
namespace {

const char *const kHostNames[] = {"xdr_COMPOUND4res", "nfs4_statx", "get_sync_session",
                                  "translate_rpc_error"};

TEST(Isolation, HostFunctionsNamedLikeOursAreNotCalled)
{
    // The names are this program's, visible to the dynamic linker: a plugin
    // that looked them up globally would find these.
    for (const char *name : kHostNames)
        EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;

    char dir_template[] = "/tmp/nas-isolation-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    std::ofstream(dir + "/small", std::ios::binary) << std::string(5000, 'i');
    const std::string address = nas::LoopbackAllocator::Next();
    ApplianceProcess app({{address, {"--export", "/vol/ds1=" + dir}}});
    std::string error;
    ASSERT_TRUE(app.Start(&error)) << error;

    std::unique_ptr<nas_host::Plugin> plugin = nas_host::Plugin::Load(NAS_PLUGIN_SO, &error);
    ASSERT_TRUE(plugin) << error;
    ASSERT_EQ(plugin->Init(), VIX_OK);
    void *handle = dlopen(NAS_PLUGIN_SO, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    // The plugin's own scope (it and its libraries) has none of them.
    for (const char *name : kHostNames)
        EXPECT_EQ(dlsym(handle, name), nullptr) << name << ": the plugin exports its own";
    dlclose(handle);

    VixDiskLibNasPluginDataStoreParams ds = {};
    ds.fsType = "NFS";
    ds.remoteIP = address.c_str();
    ds.remoteMountPoint = "/vol/ds1";
    ds.localMountPoint = "/vmfs/volumes/ds1";
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(plugin->StartSession(&ds, nullptr, &id), VIX_OK);
    EXPECT_EQ(plugin->SupportStatus(id, VIXDISKLIB_NASPLUGIN_PRIM_STATX), VIX_OK);
    VixDiskLibNasPluginStatXResult out = {};
    EXPECT_EQ(plugin->Statx(id, "/vmfs/volumes/ds1/small", &out), VIX_OK);
    EXPECT_EQ(out.totalBytes, 5000u);
    nas_host::Progress progress;
    EXPECT_EQ(plugin->ResvSpace(id, "/vmfs/volumes/ds1/small", &progress), VIX_OK);
    EXPECT_EQ(progress.reports, std::vector<uint64_t>{5000});
    EXPECT_EQ(
        plugin->Clone(id, "/vmfs/volumes/ds1/small", "/vmfs/volumes/ds1/copy", 0, nullptr, nullptr),
        VIX_OK);
    struct stat st = {};
    EXPECT_EQ(stat((dir + "/copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5000);
    // An RPC error still maps through the plugin's own translation.
    app.Kill();
    EXPECT_EQ(plugin->Statx(id, "/vmfs/volumes/ds1/small", &out), VIX_E_FAIL);
    EXPECT_EQ(plugin->EndSession(id), VIX_OK);
    // An ended ID is still looked up in the plugin's own list.
    EXPECT_EQ(plugin->EndSession(id), VIX_E_INVALID_ARG);
    plugin->Done();
    EXPECT_TRUE(nas_host::TakeLog().warnings.empty());
    EXPECT_EQ(g_host_calls.load(), 0);
    unlink((dir + "/small").c_str());
    unlink((dir + "/copy").c_str());
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace reliability
