// The loopback allocator: distinct addresses in 127.0.0.0/8 outside
// 127.0.0.x, and listeners that move on when an address is taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "loopback.h"

namespace {

TEST(LoopbackAllocator, HandsOutDistinctLoopbackAddresses)
{
    std::set<std::string> seen;
    for (int i = 0; i < 600; ++i) {  // more than one block of 254
        std::string a = nas::LoopbackAllocator::Next();
        in_addr ia;
        ASSERT_EQ(inet_pton(AF_INET, a.c_str(), &ia), 1) << a;
        uint32_t h = ntohl(ia.s_addr);
        EXPECT_EQ(h >> 24, 127u) << a;
        EXPECT_NE((h >> 16) & 0xff, 0u) << a;  // never 127.0.x.x
        EXPECT_NE(h & 0xff, 0u) << a;
        EXPECT_NE(h & 0xff, 255u) << a;
        EXPECT_TRUE(seen.insert(a).second) << a;
    }
}

TEST(LoopbackAllocator, ListenersGetTheirOwnAddressesAndTakenOnesAreRefused)
{
    std::string a, b;
    int fa = nas::BindListener("", 2049, &a);
    int fb = nas::BindListener("", 2049, &b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    EXPECT_NE(a, b);
    std::string c;
    EXPECT_EQ(nas::BindListener(a, 2049, &c), -EADDRINUSE);
    EXPECT_EQ(nas::BindListener("not-an-address", 2049, &c), -EINVAL);
    close(fa);
    close(fb);
}

}  // namespace
