// Loopback address allocation for tests and tools that start appliances.
// Every appliance listens on port 2049, so each one needs its own address;
// this hands out 127.A.B.C addresses from a block derived from the process ID.
#ifndef NAS_APPLIANCE_LOOPBACK_H
#define NAS_APPLIANCE_LOOPBACK_H

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace nas {

// LoopbackAllocator::Next() returns a fresh IPv4 loopback address text such
// as "127.12.34.5". Thread-safe. Addresses come from a block chosen by the
// process ID (never 127.0.x.x, so 127.0.0.1 stays free for the tests that
// lock it); another process with a colliding block is caught by the bind
// retry of BindLoopbackListener.
class LoopbackAllocator {
  public:
    static std::string Next();
};

// Fills *ss and *len with the socket address of a numeric IPv4 or IPv6
// address text and a port; false when the text is neither.
bool SocketAddress(const std::string &address, uint16_t port, sockaddr_storage *ss, socklen_t *len);

// Creates a TCP socket listening on address:port. When `address` is empty it
// takes addresses from LoopbackAllocator::Next(), retrying on EADDRINUSE, and
// stores the address used in *address_out. Returns the listening descriptor,
// or -errno on failure (for an explicit address, no retry is made).
int BindListener(const std::string &address, uint16_t port, std::string *address_out);

}  // namespace nas

#endif  // NAS_APPLIANCE_LOOPBACK_H
