// File copy primitives of the appliance: exact whole-file copies and range
// copies that move only data extents (holes stay holes), by FICLONE where
// the filesystem can, else copy_file_range, else read/write.
#ifndef NAS_APPLIANCE_COPY_ENGINE_H
#define NAS_APPLIANCE_COPY_ENGINE_H

#include <cstdint>

namespace nas {

// Copies the data extents of [src_off, src_off + len) of src to dst at
// dst_off; holes inside the range are punched in dst, so the range reads back
// identical. dst is extended to dst_off + len when shorter. The range must
// lie within src's size. Adds the bytes of the range covered (data and holes)
// to *done as it goes. Returns 0 or an errno value.
int CopyRange(int src, int dst, uint64_t src_off, uint64_t dst_off, uint64_t len, uint64_t *done);

// Makes dst the start of an exact copy of src: FICLONE when it works (then
// *cloned is true and the copy is complete), otherwise dst is cut to at most
// src's size, ready for CopyRange(src, dst, 0, 0, size), which overwrites
// the data, punches the holes and grows it.
// *size receives src's size. A dst that is the same file as src is left
// alone and reported as cloned. Returns 0 or an errno value.
int PrepareExactCopy(int src, int dst, uint64_t *size, bool *cloned);

// Whole exact copy: PrepareExactCopy and then CopyRange over the whole file.
int ExactCopy(int src, int dst, uint64_t *size);

}  // namespace nas

#endif  // NAS_APPLIANCE_COPY_ENGINE_H
