/*
 * Path handling of the protocol handler: the normal form of an export path
 * (declared with the registry) and the translation of host paths under the
 * local mount point into paths on the appliance.
 */
#ifndef NFS_UTIL_H
#define NFS_UTIL_H

#include <stdint.h>

#include "sync_client_int.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nfs4_session;

/*
 * Bytes (NUL included) to allocate for the filer path of a host path of
 * len_of_local_file_path bytes on nps. An upper bound for every host path
 * that lies under the local mount point.
 * REQUIRES: nps and its datastore session with both mount strings.
 */
uint32_t compute_req_space_for_path_transformation(struct nfs4_session *nps,
                                                   uint32_t len_of_local_file_path);

/*
 * Writes into filer_path the export path followed by what comes after the
 * local mount point in local_path; returns 0. Returns 22 with filer_path
 * untouched when local_path does not lie under the local mount point: its
 * bytes must match the mount point's and be followed by "/" or the end,
 * unless the mount point itself ends with "/".
 * REQUIRES: all arguments non-null, nps's datastore session set, an export
 * path in normal form, filer_path of the size computed above.
 */
int transform_localpath_to_filerpath(const char *local_path, char *filer_path,
                                     struct nfs4_session *nps);

#ifdef __cplusplus
}
#endif

#endif /* NFS_UTIL_H */
