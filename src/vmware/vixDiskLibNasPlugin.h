/*
 * The NAS descriptor and every record the host passes to it: datastore and
 * session parameters, primitive IDs, the primitives' parameter, result and
 * progress records, and the clone flags. Plain C, host layout.
 */
#ifndef VIXDISKLIBNASPLUGIN_H
#define VIXDISKLIBNASPLUGIN_H

#include "vixDiskLibPlugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One NFS datastore as the host describes it; the strings belong to the host. */
typedef struct VixDiskLibNasPluginDataStoreParams {
    const char *fsType;           /* "NFS" or "NFS41" */
    uint32_t fsVersion;           /* not used by the plugin */
    const char *remoteIP;         /* the appliance: host name or numeric address */
    const char *remoteMountPoint; /* the export path on the appliance */
    const char *localMountPoint;  /* the host's mount point; file names begin with it */
} VixDiskLibNasPluginDataStoreParams;

typedef struct VixDiskLibNasPluginSessionParams {
    uint64_t timeoutMS; /* session time-out in milliseconds */
} VixDiskLibNasPluginSessionParams;

/* Opaque handle the plugin hands out at StartSession. */
typedef uint64_t VixDiskLibNasPluginSessionID;

/*
 * Four ASCII characters read as a big-endian number: 'N' 'A' 'S' digit.
 * The host may pass any 32-bit value; C++ is told so (same size as in C),
 * so that an unknown ID is a value to refuse rather than undefined behaviour.
 */
#ifdef __cplusplus
#define VIXDISKLIB_NASPLUGIN_ENUM_U32 : uint32_t
#else
#define VIXDISKLIB_NASPLUGIN_ENUM_U32
#endif
typedef enum VixDiskLibNasPluginPrimitiveID VIXDISKLIB_NASPLUGIN_ENUM_U32 {
    VIXDISKLIB_NASPLUGIN_PRIM_INVALID = 0x4E415330,
    VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE = 0x4E415331,
    VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE = 0x4E415332,
    VIXDISKLIB_NASPLUGIN_PRIM_STATX = 0x4E415333
} VixDiskLibNasPluginPrimitiveID;

struct VixDiskLibNasPluginProgressRecord;

/* Progress callback: non-zero to go on, zero to ask for cancellation. */
typedef Bool VixDiskLibNasPluginPeriodicCallback(struct VixDiskLibNasPluginProgressRecord *record);

typedef struct VixDiskLibNasPluginProgressRecord {
    /* The host's own context, never touched by the plugin. The host names
     * the field "private", a C++ keyword; C++ sees the same slot as private_. */
#ifdef __cplusplus
    void *private_;
#else
    void *private;
#endif
    uint64_t updateBytes;   /* clone reporting step; 0: no clone reports */
    uint64_t progressBytes; /* written by the plugin before each callback */
    VixDiskLibNasPluginPeriodicCallback *callback;
} VixDiskLibNasPluginProgressRecord;

typedef struct VixDiskLibNasPluginResultCommon {
    VixError status; /* the primitive's outcome */
} VixDiskLibNasPluginResultCommon;

typedef struct VixDiskLibNasPluginStatXResult {
    VixDiskLibNasPluginResultCommon common;
    uint64_t totalBytes;
    uint64_t allocedBytes;
    uint64_t uniqueBytes;
} VixDiskLibNasPluginStatXResult;

/* The head of every primitive's parameter record. */
typedef struct VixDiskLibNasPluginCommonParams {
    VixDiskLibNasPluginPrimitiveID primitiveID;
    VixDiskLibNasPluginProgressRecord *progressRecord; /* may be null: no reports */
    VixDiskLibNasPluginResultCommon *result;           /* never null */
} VixDiskLibNasPluginCommonParams;

/* A set of these bits. */
typedef uint32_t VixDiskLibNasPluginCloneFileFlags;
enum {
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED = 1,
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY = 2,
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID = 4,
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN = 8,
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES = 16
};

typedef struct VixDiskLibNasPluginCloneFileParams {
    VixDiskLibNasPluginCommonParams common;
    const char *srcFileName; /* under the source datastore's local mount point */
    const char *dstFileName; /* under the destination session's local mount point */
    VixDiskLibNasPluginCloneFileFlags cloneFlags;
    const VixDiskLibNasPluginDataStoreParams *srcDataStoreInfo; /* with SRCDATASTORE_VALID only */
} VixDiskLibNasPluginCloneFileParams;

typedef struct VixDiskLibNasPluginResvSpaceParams {
    VixDiskLibNasPluginCommonParams common;
    const char *fileName;
} VixDiskLibNasPluginResvSpaceParams;

typedef struct VixDiskLibNasPluginStatXParams {
    VixDiskLibNasPluginCommonParams common;
    const char *fileName;
} VixDiskLibNasPluginStatXParams;

typedef VixError
VixDiskLibNasPluginStartSession(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                                const VixDiskLibNasPluginSessionParams *sessionParams,
                                VixDiskLibNasPluginSessionID *sessionID);
typedef VixError VixDiskLibNasPluginEndSession(VixDiskLibNasPluginSessionID sessionID);
typedef void VixDiskLibNasPluginExecutePrimitive(VixDiskLibNasPluginSessionID sessionID,
                                                 const VixDiskLibNasPluginCommonParams *execParams);
typedef VixError VixDiskLibNasPluginSupportStatus(VixDiskLibNasPluginSessionID sessionID,
                                                  VixDiskLibNasPluginPrimitiveID primitiveID);

/* The NAS descriptor; a pointer to it is also a pointer to its generic header. */
typedef struct VixDiskLibNasPlugin {
    VixDiskLibPlugin diskLibPlugin;
    VixDiskLibNasPluginStartSession *StartSession;
    VixDiskLibNasPluginEndSession *EndSession;
    VixDiskLibNasPluginExecutePrimitive *ExecPrimitive;
    VixDiskLibNasPluginSupportStatus *SupportStatus;
} VixDiskLibNasPlugin;

#ifdef __cplusplus
}
#endif

#endif /* VIXDISKLIBNASPLUGIN_H */
