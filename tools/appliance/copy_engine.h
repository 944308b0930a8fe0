// File copy primitives of the appliance: exact whole-file copies and range
// copies that move only data extents (holes stay holes), by FICLONE where
// the filesystem can, else copy_file_range, else read/write.
#ifndef NAS_APPLIANCE_COPY_ENGINE_H
#define NAS_APPLIANCE_COPY_ENGINE_H

#include <cstdint>

namespace nas {

// Where the bytes of a copy come from: a local file (LocalSource), or a
// file of another appliance read over the network (pull.h).
class CopySource {
  public:
    virtual ~CopySource() = default;
    // The layout from `pos` (< end): *data_at is where data next begins
    // (`end` when only a hole remains before it), *hole_at where that data
    // ends (at most `end`). Returns 0 or an errno value.
    virtual int Extent(uint64_t pos, uint64_t end, uint64_t *data_at, uint64_t *hole_at) = 0;
    // Copies [src_off, src_off + len), which holds data, to dst at dst_off,
    // adding the bytes written to *done as it goes. Returns 0 or an errno value.
    virtual int CopyData(int dst, uint64_t src_off, uint64_t dst_off, uint64_t len,
                         uint64_t *done) = 0;
};

// A local file, by copy_file_range (pread/pwrite where that is refused).
class LocalSource : public CopySource {
  public:
    explicit LocalSource(int fd) : fd_(fd) {}
    int Extent(uint64_t pos, uint64_t end, uint64_t *data_at, uint64_t *hole_at) override;
    int CopyData(int dst, uint64_t src_off, uint64_t dst_off, uint64_t len,
                 uint64_t *done) override;

  private:
    int fd_;
};

// Copies the data extents of [src_off, src_off + len) of src to dst at
// dst_off; holes inside the range are punched in dst, so the range reads back
// identical. dst is extended to dst_off + len when shorter. The range must
// lie within src's size. Adds the bytes of the range covered (data and holes)
// to *done as it goes. Returns 0 or an errno value.
int CopyRange(CopySource &src, int dst, uint64_t src_off, uint64_t dst_off, uint64_t len,
              uint64_t *done);
int CopyRange(int src, int dst, uint64_t src_off, uint64_t dst_off, uint64_t len, uint64_t *done);

// Cuts dst to `size` when it is longer, ready for CopyRange over [0, size)
// to make it an exact copy. Returns 0 or an errno value.
int FitDestination(int dst, uint64_t size);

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
