/*
 * Runs the plain-C descriptor test and compares the C and C++ views of the
 * host records (and, in the 32-bit build, the host's own sizes).
 */
#include <cstddef>

#include <gtest/gtest.h>

#include "plugin_c_test.h"
#include "vixDiskLibNasPlugin.h"

namespace {

// Both sides of the boundary are checked from C++ here. The first test runs the C driver on the
// built library and prints the reason it gives on failure. The second has c_layout fill a record
// with the C compiler's sizes and offsets and compares them with those of this compiler, since a
// difference would make the two languages read different bytes for the same field. The 32-bit test
// then pins absolute sizes.
TEST(PlainC, DrivesTheDescriptor)
{
    char why[256] = "";
    EXPECT_EQ(c_drive_plugin(NAS_PLUGIN_SO, why, sizeof(why)), 1) << why;
}

TEST(PlainC, SameLayoutInCAndCxx)
{
    c_layout_view c;
    c_layout(&c);
    EXPECT_EQ(c.datastore_size, sizeof(VixDiskLibNasPluginDataStoreParams));
    EXPECT_EQ(c.datastore_local_off, offsetof(VixDiskLibNasPluginDataStoreParams, localMountPoint));
    EXPECT_EQ(c.progress_size, sizeof(VixDiskLibNasPluginProgressRecord));
    EXPECT_EQ(c.progress_private_off, offsetof(VixDiskLibNasPluginProgressRecord, private_));
    EXPECT_EQ(c.progress_callback_off, offsetof(VixDiskLibNasPluginProgressRecord, callback));
    EXPECT_EQ(c.common_size, sizeof(VixDiskLibNasPluginCommonParams));
    EXPECT_EQ(c.clone_size, sizeof(VixDiskLibNasPluginCloneFileParams));
    EXPECT_EQ(c.clone_flags_off, offsetof(VixDiskLibNasPluginCloneFileParams, cloneFlags));
    EXPECT_EQ(c.clone_src_ds_off, offsetof(VixDiskLibNasPluginCloneFileParams, srcDataStoreInfo));
    EXPECT_EQ(c.statx_result_size, sizeof(VixDiskLibNasPluginStatXResult));
    EXPECT_EQ(c.statx_params_size, sizeof(VixDiskLibNasPluginStatXParams));
    EXPECT_EQ(c.resv_params_size, sizeof(VixDiskLibNasPluginResvSpaceParams));
    EXPECT_EQ(c.plugin_size, sizeof(VixDiskLibPlugin));
    EXPECT_EQ(c.nas_size, sizeof(VixDiskLibNasPlugin));
    EXPECT_EQ(c.nas_support_off, offsetof(VixDiskLibNasPlugin, SupportStatus));
    EXPECT_EQ(c.session_params_size, sizeof(VixDiskLibNasPluginSessionParams));
    // These widths are fixed numbers, not comparisons, because they must hold in 32-bit and 64-bit
    // builds alike.
    EXPECT_EQ(sizeof(VixError), 8u);
    EXPECT_EQ(sizeof(Bool), 1u);
    EXPECT_EQ(sizeof(VixDiskLibNasPluginSessionID), 8u);
    EXPECT_EQ(sizeof(VixDiskLibNasPluginPrimitiveID), 4u);
    EXPECT_EQ((unsigned)VIXDISKLIB_NASPLUGIN_PRIM_STATX, 1312903987u);
}

#if defined(__i386__)
/* The host's ABI: 32-bit pointers and int, 64-bit fields aligned to 4. */
TEST(PlainC, HostSizesIn32Bit)
{
    // Four string pointers and one 32-bit number: 5 * 4 = 20.
    EXPECT_EQ(sizeof(VixDiskLibNasPluginDataStoreParams), 20u);
    EXPECT_EQ(sizeof(VixDiskLibNasPluginProgressRecord), 24u);
    // The 64-bit field follows a 4-byte pointer with no padding; 8-byte alignment would move it to
    // 8 and enlarge the record.
    EXPECT_EQ(offsetof(VixDiskLibNasPluginProgressRecord, updateBytes), 4u);
    EXPECT_EQ(sizeof(VixDiskLibNasPluginCommonParams), 12u);
    EXPECT_EQ(sizeof(VixDiskLibNasPluginCloneFileParams), 28u);
    EXPECT_EQ(sizeof(VixDiskLibNasPluginStatXResult), 32u);
    EXPECT_EQ(sizeof(VixDiskLibPlugin), 24u);
    // The generic part's 24 bytes plus four function pointers of 4 bytes each.
    EXPECT_EQ(sizeof(VixDiskLibNasPlugin), 40u);
}
#endif

}  // namespace
