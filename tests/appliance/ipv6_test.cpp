// An appliance on [::1] (this test holds the ::1 lock): it serves IPv6
// clients and names itself with netid "tcp6" in COPY_NOTIFY.
#include <gtest/gtest.h>

#include "appliance.h"
#include "nfs_client.h"

namespace {

TEST(Ipv6Appliance, ServesAndAnswersTcp6Locations)
{
    nas::TempDir dir;
    nas::Appliance app;
    app.AddExport("/vol/ds1", dir.path());
    app.Start("::1");
    EXPECT_EQ(app.address(), "::1");
    // The last two numbers are the port's high and low bytes in decimal: 8 * 256 + 1 = 2049.
    EXPECT_EQ(app.UniversalAddress(), "::1.8.1");
    nastest::WriteFile(dir.path() + "/f", "x");
    nastest::Client c("::1");
    nastest::Ops ops;
    ops.Path("/vol/ds1/f").CopyNotify(nastest::NetAddr("::1"));
    auto r = c.Compound("COPY_NOTIFY", ops);
    ASSERT_TRUE(r->ok);
    // This has to stop the test on failure, because cnr_resok below is the union arm that only an
    // NFS4_OK result fills.
    ASSERT_EQ(r->status(), NFS4_OK);
    // COPY_NOTIFY was added last; after PUTROOTFH and three LOOKUPs it is result 4 of 5.
    const auto &ok = r->op(r->count() - 1).nfs_resop4_u.opcopy_notify.COPY_NOTIFY4res_u.cnr_resok;
    ASSERT_EQ(ok.cnr_source_server.cnr_source_server_len, 1u);
    const netloc4 &l = ok.cnr_source_server.cnr_source_server_val[0];
    EXPECT_EQ(l.nl_type, NL4_NETADDR);
    EXPECT_STREQ(l.netloc4_u.nl_addr.na_r_netid, "tcp6");
    EXPECT_STREQ(l.netloc4_u.nl_addr.na_r_addr, "::1.8.1");
    EXPECT_EQ(app.Grants(), 1u);
    EXPECT_EQ(app.Records()[0].peer, "::1");
}

}  // namespace
