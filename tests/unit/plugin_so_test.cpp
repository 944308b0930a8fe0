/*
 * The shipped library as the host sees it: loaded with dlopen, reached only
 * through VixDiskLibPlugin_EntryPoint, nothing internal visible; and the
 * test-hooks build wired to the same seams.
 */
#include <dlfcn.h>

#include <cstdarg>
#include <cstring>

#include <gtest/gtest.h>

#include "test_hooks.h"
#include "vixDiskLibNasPlugin.h"

namespace {

// Opens the built libraries with dlopen and drives them as a host would, through the descriptor
// the entry point leads to. Each test builds a Loaded, which resolves that descriptor and closes
// the library at scope end, so the test must check its handle or nas before using it. Sessions are
// tried between Init and Done on the loaded copy. The warning counter is cleared before Init and
// read after Done.
int gWarnings = 0;
void count_warning(const char *, va_list) { gWarnings++; }
void ignore(const char *, va_list) {}

struct Loaded {
    void *handle = nullptr;
    VixDiskLibNasPlugin *nas = nullptr;
    // The checks here don't stop the test, because a fatal assertion can't return from a
    // constructor. On failure nas stays null and the caller has to assert on it.
    explicit Loaded(const char *path)
    {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << dlerror();
        if (handle == nullptr)
            return;
        // dlsym gives the address of the exported variable, hence three stars: ep is that address,
        // *ep the descriptor array, and (*ep)[0] the first descriptor.
        auto ep = static_cast<VixDiskLibPlugin ***>(dlsym(handle, "VixDiskLibPlugin_EntryPoint"));
        EXPECT_NE(ep, nullptr);
        if (ep != nullptr && *ep != nullptr)
            nas = reinterpret_cast<VixDiskLibNasPlugin *>((*ep)[0]);
    }
    ~Loaded()
    {
        if (handle != nullptr)
            dlclose(handle);
    }
};

TEST(ShippedLibrary, EntryPointLeadsToOneNasDescriptor)
{
    Loaded lib(NAS_PLUGIN_SO);
    ASSERT_NE(lib.handle, nullptr);
    VixDiskLibPlugin **array =
        *static_cast<VixDiskLibPlugin ***>(dlsym(lib.handle, "VixDiskLibPlugin_EntryPoint"));
    ASSERT_NE(array, nullptr);
    ASSERT_NE(array[0], nullptr);
    // The null slot ends the array, so a host walking it meets one descriptor.
    EXPECT_EQ(array[1], nullptr);

    const VixDiskLibPlugin *p = array[0];
    EXPECT_EQ(p->majorVersion, 1);
    EXPECT_EQ(p->minorVersion, 0);
    EXPECT_EQ(p->type, VIXDISKLIB_PLUGIN_TYPE_NAS);
    // Checked as a plain number too, because a renumbered enum would still pass the line above.
    EXPECT_EQ((int)p->type, 1);
    EXPECT_STREQ(p->name, "vendor_nas_plugin");
    EXPECT_NE(p->Init, nullptr);
    EXPECT_NE(p->Done, nullptr);
    /* The generic header is the NAS descriptor's first member. */
    const VixDiskLibNasPlugin *nas = reinterpret_cast<const VixDiskLibNasPlugin *>(p);
    EXPECT_EQ(static_cast<const void *>(&nas->diskLibPlugin), static_cast<const void *>(p));
    EXPECT_NE(nas->StartSession, nullptr);
    EXPECT_NE(nas->EndSession, nullptr);
    EXPECT_NE(nas->ExecPrimitive, nullptr);
    EXPECT_NE(nas->SupportStatus, nullptr);
}

TEST(ShippedLibrary, InternalsAreNotVisible)
{
    Loaded lib(NAS_PLUGIN_SO);
    ASSERT_NE(lib.handle, nullptr);
    // A name found through this handle would be an exported symbol, so each lookup must fail, the
    // test hooks' included.
    for (const char *name :
         {"plugin_make_vixerror", "init_sync_session", "gProt", "gPlugin_SessionHead",
          "gPlugin_session_mutex", "plugin_zalloc", "gPlugin_sleep", "nps_cmd_table",
          "vendor_plugin_init", "standardize_remotepath", "nas_test_hooks"})
        EXPECT_EQ(dlsym(lib.handle, name), nullptr) << name;
}

/* Valid parameters: the attempt fails (nothing serves 127.0.0.1:2049 here) and leaves nothing. */
TEST(ShippedLibrary, StartSessionFailsCleanly)
{
    Loaded lib(NAS_PLUGIN_SO);
    ASSERT_NE(lib.nas, nullptr);
    VixDiskLibNasPlugin *nas = lib.nas;
    gWarnings = 0;
    ASSERT_EQ(nas->diskLibPlugin.Init(ignore, count_warning, ignore), VIX_OK);

    VixDiskLibNasPluginDataStoreParams ds = {"NFS", 0, "127.0.0.1", "/vol/ds1",
                                             "/vmfs/volumes/ds1"};
    // A marker value: a failed StartSession must leave the caller's ID untouched.
    VixDiskLibNasPluginSessionID id = 4242;
    EXPECT_NE(nas->StartSession(&ds, nullptr, &id), VIX_OK);
    EXPECT_EQ(id, 4242u);
    ds.fsType = "NFS3";
    EXPECT_EQ(nas->StartSession(&ds, nullptr, &id), VIX_E_NOT_SUPPORTED);
    EXPECT_EQ(nas->SupportStatus(4242, VIXDISKLIB_NASPLUGIN_PRIM_STATX), VIX_E_INVALID_ARG);

    nas->diskLibPlugin.Done();
    EXPECT_EQ(gWarnings, 0); /* no session was left in the list */
}

TEST(TestHooksLibrary, SeamsReachTheLoadedCopy)
{
    Loaded lib(NAS_PLUGIN_TESTHOOKS_SO);
    ASSERT_NE(lib.nas, nullptr);
    auto hooks = static_cast<nas_test_hooks_t *>(dlsym(lib.handle, "nas_test_hooks"));
    ASSERT_NE(hooks, nullptr);
    // th_sleep points at the library's own function pointer, so both the address and the pointer
    // stored there must be set.
    ASSERT_NE(hooks->th_sleep, nullptr);
    EXPECT_NE(*hooks->th_sleep, nullptr);
    EXPECT_EQ(*hooks->th_rpc_timeout_sec, 120);

    ASSERT_EQ(lib.nas->diskLibPlugin.Init(ignore, ignore, ignore), VIX_OK);
    VixDiskLibNasPluginDataStoreParams ds = {"NFS", 0, "127.0.0.1", "/vol/ds1",
                                             "/vmfs/volumes/ds1"};
    VixDiskLibNasPluginSessionID id = 4242;
    *hooks->th_alloc_count = 0;
    *hooks->th_alloc_fail_at = 1; /* the session record itself */
    EXPECT_EQ(lib.nas->StartSession(&ds, nullptr, &id), VIX_E_OUT_OF_MEMORY);
    // One allocation counted means the failed attempt stopped there, and that the hook reached the
    // counter this copy uses.
    EXPECT_EQ(*hooks->th_alloc_count, 1u);
    *hooks->th_alloc_fail_at = 0;
    lib.nas->diskLibPlugin.Done();
}

}  // namespace
