/*
 * The connection and client identity on the fixed loopback addresses: the
 * in-test server on [::1], and on 127.0.0.1 for the name localhost.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include "engine_fixture.h"

namespace {

class Ipv6 : public EngineWithServer {
  protected:
    bool use_ipv6() const override { return true; }
};

TEST_F(Ipv6, NumericAddressConnectsAnIpv6SocketToPort2049)
{
    ASSERT_EQ(connect_client(), 0);
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(nps->ns_cl_fd, (struct sockaddr *)&peer, &len), 0);
    // The family is checked before the address is read as a sockaddr_in6, whose layout holds for
    // AF_INET6 alone.
    ASSERT_EQ(peer.ss_family, AF_INET6);
    EXPECT_EQ(ntohs(((struct sockaddr_in6 *)&peer)->sin6_port), 2049);
    EXPECT_EQ(server.null_calls(), 1);
}

// Both ends of the connection are ::1, which is why that address shows at the start of the name,
// at its end after the arrow, and in uaddr, where two zero port octets follow it.
TEST_F(Ipv6, SetclientidNamesTcp6AndTheLocalIpv6Address)
{
    ASSERT_EQ(connect_client(), 0);
    ASSERT_EQ(nfs4_setupclient(nps), 0);
    auto cs = server.compounds();
    ASSERT_EQ(cs.size(), 2u);
    const FakeOp &sc = cs[0].ops[0];
    EXPECT_EQ(sc.netid, "tcp6");
    EXPECT_EQ(sc.uaddr, "::1.0.0");
    EXPECT_EQ(sc.id.rfind("TEVRIN_PLUGIN@::1,", 0), 0u) << sc.id;
    EXPECT_EQ(sc.id.substr(sc.id.size() - 5), "->::1");
    EXPECT_EQ(nps->clnt_id, 0x1122334455667788ULL);
}

TEST_F(Ipv6, MountAndStatxOverIpv6)
{
    ASSERT_EQ(connect_client(), 0);
    ASSERT_EQ(nfs4_do_mount(nps), 0);
    EXPECT_EQ(ops_of(server.compounds()[0]),
              (std::vector<uint32_t>{OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_GETFH}));
    // The last operation is the GETATTR, so the loop stops one short and its result is built by
    // hand: 5 and 6 as eight big-endian bytes each and 1 as four, 20 bytes in all.
    server.set_handler([](const COMPOUND4args &args, FakeReply &reply) {
        for (u_int i = 0; i + 1 < args.argarray.argarray_len; i++)
            reply.add(args.argarray.argarray_val[i].argop);
        reply.add_getattr({0x10, 0x2000, 0x2000}, std::string(7, '\0') + "\x05" +
                                                      std::string(7, '\0') + "\x06" +
                                                      std::string("\0\0\0\1", 4));
    });
    statx_args_t st;
    memset(&st, 0, sizeof st);
    ASSERT_EQ(nfs4_statx(nps, "/vol/ds1/f", &st), 0);
    EXPECT_EQ(st.stx_total_bytes, 5u);
    EXPECT_EQ(st.stx_alloced_bytes, 6u);
    EXPECT_EQ(st.stx_space_reserved, 1u);
}

// The server is given its address explicitly because the name leads to a fixed one; the one NULL
// call counted proves that the connection reached this server.
TEST(HostName, LocalhostResolvesAndConnects)
{
    FakeServer server;
    ASSERT_TRUE(server.start(false, "127.0.0.1"));
    nfs4_session_t *nps = get_new_nfs4_session();
    ASSERT_NE(nps, nullptr);
    EXPECT_EQ(nfs4_create_client(nps, "localhost", 400010, 1), 0);
    EXPECT_NE(nps->ns_clnt, nullptr);
    EXPECT_EQ(server.null_calls(), 1);
    nfs4_free_session(nps);
    server.stop();
}

}  // namespace
