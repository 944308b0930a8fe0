// The shared runner pieces: files, the two-datastore appliance process and
// the count switch.
#include "common.h"

#include <cstdlib>
#include <fstream>

#include "loopback.h"

namespace reliability {

bool FullCounts()
{
    // Only the exact value "1" turns it on; unset, empty or "true" leave the short runs.
    const char *v = getenv("NAS_RELIABILITY_FULL");
    return v != nullptr && std::string(v) == "1";
}

nas::ApplianceOptions RoundOptions(nas::ApplianceOptions base)
{
    // Fields not set here keep the caller's values. At 64 KiB per poll, kLarge (256 KiB) takes
    // four polls and kRemote (192 KiB) three, while kSmall (12 KiB) stays below the threshold.
    // TwoDatastores::SetUp gives the same settings as flags, so change both together.
    base.read_delegation = true;
    base.copy.mode = nas::CopyMode::kAsyncAbove;
    base.copy.async_threshold = 64 << 10;
    base.copy.pacing = nas::CopyPacing::kPerPoll;
    base.copy.bytes_per_poll = 64 << 10;
    return base;
}

void WriteFile(const std::string &path, long long size)
{
    std::string data(static_cast<size_t>(size), '\0');
    // The i / 4096 term makes 4 KiB blocks differ: byte 0 is 0 and byte 4096 is 1, where i * 131
    // alone would repeat every 256 bytes.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

void WriteRoundFiles(const std::string &dst_dir, const std::string &src_dir)
{
    WriteFile(dst_dir + "/small", kSmall);
    WriteFile(dst_dir + "/large", kLarge);
    WriteFile(src_dir + "/remote", kRemote);
}

void TwoDatastores::SetUp()
{
    WriteRoundFiles(dst_dir_.path(), src_dir_.path());
    dst_address_ = nas::LoopbackAllocator::Next();
    src_address_ = nas::LoopbackAllocator::Next();
    appliance_ = std::make_unique<ApplianceProcess>(std::vector<ApplianceProcess::Listener>{
        {dst_address_,
         {"--export", "/vol/ds1=" + dst_dir_.path(), "--read-delegation", "--copy-mode",
          "async-above=64K", "--copy-pacing", "per-poll=64K"}},
        {src_address_, {"--export", "/vol/ds2=" + src_dir_.path()}},
    });
    std::string error;
    ASSERT_TRUE(appliance_->Start(&error)) << error;
}

void TwoDatastores::TearDown()
{
    // A test may have killed the program itself, and SetUp may have failed before making it;
    // neither case is held to a clean stop.
    if (appliance_ && appliance_->running()) {
        EXPECT_TRUE(appliance_->Stop()) << "nas-appliance did not stop cleanly";
    }
}

std::vector<std::string> TwoDatastores::DriverDatastores() const
{
    return {"--dst", dst_address_ + ":" + dst_dir_.path(), "--src",
            src_address_ + ":" + src_dir_.path()};
}

}  // namespace reliability
