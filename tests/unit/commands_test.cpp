// Path translation of host paths into appliance paths, and the handler's
// refusal of missing arguments, on records built by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "nfs4.h"
#include "nfs_util.h"
#include "nps_cmds.h"

namespace {

// A protocol session whose datastore session has the two mount strings.
struct Mounts {
    // Keeps the caller's pointers without copying the text, so both strings must outlive the
    // object. ns_session points at the plugin member of this same object, so a copied Mounts would
    // still refer to the plugin of the one it was copied from.
    Mounts(const char *local, const char *remote)
    {
        plugin.ps_local_mount = const_cast<char *>(local);
        plugin.ps_rem_mount = const_cast<char *>(remote);
        nps.ns_session = &plugin;
    }
    synclient_session_t plugin = {};
    nfs4_session_t nps = {};
};

// One row per host path. A null filer_path selects the refusal branch of the loop, which checks
// the return code and that the buffer was left alone.
struct TranslationCase {
    const char *what;
    const char *local_mount;
    const char *rem_mount;  // in normal form, as the registry stores it
    const char *host_path;
    const char *filer_path;  // nullptr: refused with 22
};

// The rest of the host path after the mount string is appended to the export as it stands. With
// "/vmfs/volumes/ds1" (17 characters) the rest is "/vm1/disk.vmdk", and "/vol/ds1/" already ends
// in a slash, hence the double one. A match also needs a component boundary: in
// "/vmfs/volumes/ds10/x" the character after the prefix is "0", so the row expects a refusal.
const TranslationCase kCases[] = {
    {"mount point without slash doubles the separator", "/vmfs/volumes/ds1", "/vol/ds1/",
     "/vmfs/volumes/ds1/vm1/disk.vmdk", "/vol/ds1//vm1/disk.vmdk"},
    {"mount point with trailing slash", "/vmfs/volumes/ds1/", "/vol/ds1/",
     "/vmfs/volumes/ds1/vm1/disk.vmdk", "/vol/ds1/vm1/disk.vmdk"},
    {"the mount point itself is the export", "/vmfs/volumes/ds1", "/vol/ds1/", "/vmfs/volumes/ds1",
     "/vol/ds1/"},
    {"the mount point with its slash is the export", "/vmfs/volumes/ds1/", "/vol/ds1/",
     "/vmfs/volumes/ds1/", "/vol/ds1/"},
    {"export at the root", "/vmfs/volumes/ds1", "/", "/vmfs/volumes/ds1/vm1/disk.vmdk",
     "//vm1/disk.vmdk"},
    {"long export, short mount point", "/m", "/vol/a/very/long/export/path/", "/m/x",
     "/vol/a/very/long/export/path//x"},
    {"a longer name of another datastore is outside", "/vmfs/volumes/ds1", "/vol/ds1/",
     "/vmfs/volumes/ds10/x", nullptr},
    {"another datastore with the mount point as prefix of its name", "/vmfs/volumes/ds1",
     "/vol/ds1/", "/vmfs/volumes/ds1x", nullptr},
    {"another datastore", "/vmfs/volumes/ds1", "/vol/ds1/", "/vmfs/volumes/ds2/x", nullptr},
    {"shorter than the mount point", "/vmfs/volumes/ds1", "/vol/ds1/", "/vmfs", nullptr},
    {"mount point with slash, path without it", "/vmfs/volumes/ds1/", "/vol/ds1/",
     "/vmfs/volumes/ds1", nullptr},
    {"empty host path", "/vmfs/volumes/ds1", "/vol/ds1/", "", nullptr},
};

TEST(PathTranslation, TableOfHostPaths)
{
    for (const TranslationCase &c : kCases) {
        SCOPED_TRACE(c.what);
        Mounts m(c.local_mount, c.rem_mount);
        // The length passed in excludes the NUL, so the computed size has to make room for the
        // terminator itself.
        uint32_t size =
            compute_req_space_for_path_transformation(&m.nps, (uint32_t)strlen(c.host_path));
        // Exactly the computed size, so that ASan sees any write beyond it.
        char *buf = static_cast<char *>(malloc(size));
        ASSERT_NE(buf, nullptr);
        // The filler makes writes visible: a refused path must leave every byte a 'Z', and a
        // missing terminator cannot be hidden by a zero that happened to be in the heap block.
        memset(buf, 'Z', size);
        int rc = transform_localpath_to_filerpath(c.host_path, buf, &m.nps);
        if (c.filer_path == nullptr) {
            EXPECT_EQ(rc, 22);
            EXPECT_EQ(std::string(buf, size), std::string(size, 'Z')) << "buffer written";
        } else {
            ASSERT_EQ(rc, 0);
            // Comes before the string comparison because EXPECT_STREQ would read past the block if
            // the result were not terminated inside it.
            ASSERT_NE(memchr(buf, '\0', size), nullptr) << "no NUL within the computed size";
            EXPECT_STREQ(buf, c.filer_path);
        }
        free(buf);
    }
}

// The expected sizes follow two cases. A 17-byte mount over a 9-byte export needs only the path
// plus 3, so 31 + 3 = 34. A mount of 2 bytes needs the whole export added as well, 31 + 9 + 3 =
// 43, with nothing taken off for the mount. Equal lengths of 9 count with the second case and also
// give 43.
TEST(PathTranslation, RequiredSpace)
{
    const std::string mount17(17, 'm');
    const std::string export9 = "/" + std::string(7, 'e') + "/";
    Mounts longer_mount(mount17.c_str(), export9.c_str());
    EXPECT_EQ(compute_req_space_for_path_transformation(&longer_mount.nps, 31), 34u);
    Mounts short_mount("/m", export9.c_str());
    EXPECT_EQ(compute_req_space_for_path_transformation(&short_mount.nps, 31), 43u);
    Mounts equal("/vol/ds1/", "/vol/ds1/");
    EXPECT_EQ(compute_req_space_for_path_transformation(&equal.nps, 31), 31u + 9 + 3);
}

// The export lacks its leading slash, which trips an assertion instead of returning 22. The
// pattern fixes the asserted expression, file and function but accepts any line number, and the
// brackets are escaped because the text is a regular expression.
TEST(PathTranslationDeath, ExportPathNotInNormalForm)
{
    Mounts m("/vmfs/volumes/ds1", "vol/ds1/");
    char buf[64];
    EXPECT_DEATH(transform_localpath_to_filerpath("/vmfs/volumes/ds1/x", buf, &m.nps),
                 "assertion \"nps->ns_session->ps_rem_mount\\[0\\] == '/'\" failed: file "
                 "\"nfs_util\", line [0-9]+, function: transform_localpath_to_filerpath");
}

// Every handler operation answers a missing argument with 22 before it
// touches anything.
TEST(Handler, MissingArgumentsAre22)
{
    // A session with valid mounts, so that each 22 below comes from the argument under test and
    // not from an incomplete session.
    Mounts m("/vmfs/volumes/ds1", "/vol/ds1/");
    void *slot = nullptr;
    statx_args_t stx = {};
    spacereserve_args_t resv = {};

    EXPECT_EQ(nps_init_session(nullptr, &slot), 22u);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(nps_init_session(&m.plugin, nullptr), 22u);
    EXPECT_EQ(nps_mount(nullptr), 22u);
    EXPECT_EQ(nps_stop_session(nullptr), 22u);
    EXPECT_EQ(nps_statx(nullptr, &stx), 22);
    EXPECT_EQ(nps_statx(&m.nps, nullptr), 22);
    EXPECT_EQ(nps_space_reserve(nullptr, &resv), 22);
    EXPECT_EQ(nps_space_reserve(&m.nps, nullptr), 22);
    // A record without a path, and paths outside the mount point, are refused
    // before anything is sent (this session has no connection to send on).
    EXPECT_EQ(nps_statx(&m.nps, &stx), 22);
    EXPECT_EQ(nps_space_reserve(&m.nps, &resv), 22);
    // The two paths fail differently: "ds10" shares all 17 characters of the mount point and is
    // refused only for the missing boundary, while "ds2" already differs in the last one.
    stx.path = "/vmfs/volumes/ds10/x";
    resv.path = "/vmfs/volumes/ds2/x";
    EXPECT_EQ(nps_statx(&m.nps, &stx), 22);
    EXPECT_EQ(nps_space_reserve(&m.nps, &resv), 22);
}

}  // namespace
