// A name with several addresses: nfs4_create_client tries them in the
// resolver's order and keeps the first that accepts, all within the one
// connect deadline. The name gets its addresses from a hosts file of the
// test's own, bind-mounted over /etc/hosts in a mount namespace of the child
// that resolves or connects: this binary, run again in its child mode.
#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "engine_fake_server.h"
#include "nfs4.h"
#include "plugin_util.h"

namespace {

constexpr const char *kName = "appliance.nas.test";
constexpr const char *kResolve = "--resolve";
constexpr const char *kConnect = "--connect";
constexpr long kTimeoutSec = 1;

// ---- The child: resolves or connects under the private hosts file ----------

std::string NumericHost(const struct sockaddr *sa, socklen_t len)
{
    char text[NI_MAXHOST] = "";
    if (getnameinfo(sa, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return "?";
    return text;
}

// One line per address of the name as the plugin asks for them.
int PrintAddresses(const char *name)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *ai = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &ai) != 0)
        return 1;
    for (struct addrinfo *p = ai; p != nullptr; p = p->ai_next)
        std::printf("%s\n", NumericHost(p->ai_addr, p->ai_addrlen).c_str());
    freeaddrinfo(ai);
    return 0;
}

// "error=<n> peer=<address> ms=<elapsed>" of one nfs4_create_client.
int PrintConnect(const char *name)
{
    gPlugin_rpc_timeout_sec = kTimeoutSec;
    nfs4_session_t *nps = get_new_nfs4_session();
    if (nps == nullptr)
        return 1;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int error = nfs4_create_client(nps, name, 400010, 1);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    std::string peer = "none";
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (nps->ns_cl_fd >= 0 && getpeername(nps->ns_cl_fd, (struct sockaddr *)&ss, &len) == 0)
        peer = NumericHost((struct sockaddr *)&ss, len);
    long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    std::printf("error=%d peer=%s ms=%ld\n", error, peer.c_str(), ms);
    nfs4_free_session(nps);
    return 0;
}

// ---- The test's side -----------------------------------------------------------

// A hosts file of the test's own, seen only by the children it runs.
class PrivateHosts {
  public:
    explicit PrivateHosts(const std::string &text)
    {
        dir_ = test_support::MakeTempDir("nas-hosts-");
        path_ = dir_ + "/hosts";
        FILE *f = std::fopen(path_.c_str(), "w");
        if (f != nullptr) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
    }
    ~PrivateHosts()
    {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    // This binary in its child mode with `verb`, in a mount namespace of its
    // own where /etc/hosts is this file; status 77 when none can be made.
    test_support::RunResult Run(const char *verb) const
    {
        char self[4096] = "";
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return {};
        test_support::Child::Options o;
        std::string hosts = path_;
        o.before_exec = [hosts] {
            return unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
        };
        return test_support::RunToEnd({std::string(self, (size_t)n), verb, kName}, o,
                                      std::chrono::seconds(30));
    }

  private:
    std::string dir_, path_;
};

enum class Role { kRefuses, kNeverAccepts, kAnswers };

// One address of the name on port 2049: bound from the start (so that it is
// ours), then doing what its role says.
struct Peer {
    bool ipv6 = false;
    std::string address;
    int fd = -1;               // bound, listening only when it never accepts
    std::vector<int> fillers;  // the connections that fill its queue
    std::unique_ptr<FakeServer> server;

    ~Peer()
    {
        for (int s : fillers)
            close(s);
        if (server)
            server->stop();
        if (fd >= 0)
            close(fd);
    }

    bool Reserve(bool v6)
    {
        ipv6 = v6;
        fd = fake_bind_port_2049(ipv6, nullptr, -1, &address);
        return fd >= 0;
    }

    bool Play(Role role)
    {
        switch (role) {
        case Role::kRefuses: return true;  // bound, not listening: every connect is refused
        case Role::kAnswers:
            server.reset(new FakeServer);
            return server->start(ipv6, ipv6 ? nullptr : address.c_str());
        case Role::kNeverAccepts: break;
        }
        // A queue of one that nobody accepts, filled: the kernel then drops
        // every further SYN, and a connect waits until its deadline.
        if (listen(fd, 0) != 0)
            return false;
        struct addrinfo hints = {};
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *ai = nullptr;
        if (getaddrinfo(address.c_str(), "2049", &hints, &ai) != 0)
            return false;
        for (int i = 0; i < 2; i++) {
            int s = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (s >= 0) {
                connect(s, ai->ai_addr, ai->ai_addrlen);
                fillers.push_back(s);
            }
        }
        freeaddrinfo(ai);
        struct pollfd p = {fillers.empty() ? -1 : fillers[0], POLLOUT, 0};
        return poll(&p, 1, 1000) == 1;
    }
};

struct NameCase {
    const char *name;
    bool with_ipv6;      // an IPv4 address and ::1, else two IPv4 addresses
    Role first, second;  // in the resolver's order
    int error;
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

const NameCase kCases[] = {
    {"RefusedThenAnsweringIpv4", false, Role::kRefuses, Role::kAnswers, 0},
    // Standard hosts files give localhost ::1 first: the case of a host
    // whose appliance listens on 127.0.0.1 only.
    {"RefusedThenAnsweringAcrossFamilies", true, Role::kRefuses, Role::kAnswers, 0},
    {"BothRefusedGiveTheRefusal", false, Role::kRefuses, Role::kRefuses, ECONNREFUSED},
    {"TheLastAttemptsErrorWins", true, Role::kRefuses, Role::kNeverAccepts, ETIMEDOUT},
    // The deadline is the connect's, not each address's: none is left for
    // the address that would answer.
    {"OneDeadlineForEveryAttempt", false, Role::kNeverAccepts, Role::kAnswers, ETIMEDOUT},
};

class ConnectByName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ConnectByName, FirstAddressThatAcceptsWithinOneDeadline)
{
    const NameCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "a private /etc/hosts needs a mount namespace, which needs root";
    Peer peers[2];
    ASSERT_TRUE(peers[0].Reserve(false));
    ASSERT_TRUE(peers[1].Reserve(c.with_ipv6));
    PrivateHosts hosts("127.0.0.1 localhost\n" + peers[0].address + " " + kName + "\n" +
                       peers[1].address + " " + kName + "\n");

    // Which address comes first is the resolver's choice (address selection
    // sorts them): the roles follow its order.
    test_support::RunResult order = hosts.Run(kResolve);
    if (order.status == 77)
        GTEST_SKIP() << "no mount namespace with a bind-mounted /etc/hosts here";
    ASSERT_EQ(order.status, 0) << order.err;
    std::vector<std::string> lines = order.Lines();
    ASSERT_EQ(lines.size(), 2u) << order.out;
    Peer *first = lines[0] == peers[0].address ? &peers[0] : &peers[1];
    Peer *second = first == &peers[0] ? &peers[1] : &peers[0];
    ASSERT_EQ(lines[0], first->address);
    ASSERT_EQ(lines[1], second->address);
    ASSERT_TRUE(first->Play(c.first));
    ASSERT_TRUE(second->Play(c.second));

    test_support::RunResult r = hosts.Run(kConnect);
    ASSERT_EQ(r.status, 0) << test_support::Describe(r.status) << r.err;
    int error = -1;
    char peer[64] = "";
    long ms = -1;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "error=%d peer=%63s ms=%ld", &error, peer, &ms), 3)
        << r.out;
    EXPECT_EQ(error, c.error) << lines[0] << " then " << lines[1];
    EXPECT_EQ(peer, c.error == 0 ? second->address : std::string("none"));
    EXPECT_LT(ms, kTimeoutSec * 1000 + 500) << "one deadline for every attempt";
    for (Peer *p : {first, second}) {
        if (p->server) {
            EXPECT_EQ(p->server->null_calls(), c.error == 0 ? 1 : 0) << p->address;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PrivateHosts, ConnectByName, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NameCase> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], kResolve) == 0)
        return PrintAddresses(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], kConnect) == 0)
        return PrintConnect(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
