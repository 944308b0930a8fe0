// What the reliability runners share: the files of the driver's round in
// two exported directories, the appliance program serving them, and the
// switch of `make soak`.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "appliance_process.h"

namespace reliability {

// Sizes of the round's files: "small" is copied synchronously, "large" and
// "remote" (on the source datastore) in the background (above 64 KiB).
constexpr long long kSmall = 12 << 10;
constexpr long long kLarge = 256 << 10;
constexpr long long kRemote = 192 << 10;

// `base` with the destination behaviour of the round: read delegations,
// background copies for sources above 64 KiB, moved 64 KiB per COPY_STATUS.
nas::ApplianceOptions RoundOptions(nas::ApplianceOptions base = {});

// True under `make soak` (NAS_RELIABILITY_FULL=1): the suites that are
// bounded by time run longer there.
bool FullCounts();

// Writes `size` bytes of a pattern to `path`.
void WriteFile(const std::string &path, long long size);
// The round's files: small and large in `dst_dir`, remote in `src_dir`.
void WriteRoundFiles(const std::string &dst_dir, const std::string &src_dir);

// The destination datastore (/vol/ds1, background copies above 64 KiB
// moved 64 KiB per COPY_STATUS, OPEN_CONFIRM and read delegations) and the
// source datastore (/vol/ds2) of the driver, served by one nas-appliance
// process, each on an address of this process's loopback block.
class TwoDatastores : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The driver's --dst and --src arguments.
    std::vector<std::string> DriverDatastores() const;

    nas::TempDir dst_dir_, src_dir_;
    std::string dst_address_, src_address_;
    std::unique_ptr<ApplianceProcess> appliance_;
};

}  // namespace reliability
