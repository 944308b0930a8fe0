// Loopback address allocator and the listening-socket helper built on it.
// The block of 254 addresses per step comes from the process ID so that
// parallel test processes rarely meet; a meeting is resolved by the bind retry.
#include "loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nas {

namespace {

constexpr uint32_t kBlocks = 254u * 256u;  // second octet 1..254, third 0..255

std::mutex gLoopbackMutex;
uint32_t gBlock = 0;
uint32_t gHost = 0;  // 0 means "not started yet"

}  // namespace

std::string LoopbackAllocator::Next()
{
    std::lock_guard<std::mutex> lock(gLoopbackMutex);
    if (gHost == 0) {
        gBlock = static_cast<uint32_t>(getpid()) % kBlocks;
    }
    if (gHost >= 254) {
        gHost = 0;
        gBlock = (gBlock + 1) % kBlocks;
    }
    ++gHost;
    char text[32];
    std::snprintf(text, sizeof text, "127.%u.%u.%u", 1 + gBlock / 256, gBlock % 256, gHost);
    return text;
}

bool SocketAddress(const std::string &address, uint16_t port, sockaddr_storage *ss, socklen_t *len)
{
    std::memset(ss, 0, sizeof *ss);
    auto *v4 = reinterpret_cast<sockaddr_in *>(ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *len = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *len = sizeof *v6;
        return true;
    }
    return false;
}

namespace {

int ListenOn(const std::string &address, uint16_t port)
{
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!SocketAddress(address, port, &ss, &len))
        return -EINVAL;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    int one = 1;
    // SO_REUSEADDR lets a stopped appliance's address be reused at once
    // (TIME_WAIT); it does not let two listeners share an address.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 64) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    return fd;
}

}  // namespace

int BindListener(const std::string &address, uint16_t port, std::string *address_out)
{
    if (!address.empty()) {
        int fd = ListenOn(address, port);
        if (fd >= 0 && address_out)
            *address_out = address;
        return fd;
    }
    int last = -EADDRINUSE;
    for (int attempt = 0; attempt < 512; ++attempt) {
        std::string candidate = LoopbackAllocator::Next();
        int fd = ListenOn(candidate, port);
        if (fd >= 0) {
            if (address_out)
                *address_out = candidate;
            return fd;
        }
        last = fd;
        if (fd != -EADDRINUSE)
            break;
    }
    return last;
}

}  // namespace nas
