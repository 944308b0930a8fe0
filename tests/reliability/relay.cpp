// The relay: one thread accepts, one thread per connection pumps bytes with
// poll under a short tick so that Stop() is seen; a reset is close() with a
// zero linger time.
#include "relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "loopback.h"

namespace reliability {

namespace {

// Carries TCP connections between clients and port 2049 of target_, with mode_ deciding what
// becomes of the client's bytes. Start() binds the listener and launches the acceptor, which adds
// a pump thread to pumps_ for each client. Both loops wait at most one tick in poll before they
// look at stop_ again.
constexpr int kTickMs = 20;

// send() may take only part of the buffer: if 3000 of 5000 bytes go, the next pass sends the
// remaining 2000. MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE.
bool WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

Relay::~Relay() { Stop(); }

bool Relay::Start()
{
    listener_ = nas::BindListener("", 2049, &address_);
    if (listener_ < 0)
        return false;
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void Relay::Stop()
{
    stop_.store(true);
    // The acceptor must end first: it alone appends to pumps_, so the vector can then be walked
    // without a lock.
    if (acceptor_.joinable())
        acceptor_.join();
    for (std::thread &t : pumps_)
        t.join();
    pumps_.clear();
    if (listener_ >= 0)
        close(listener_);
    listener_ = -1;
}

void Relay::AcceptLoop()
{
    while (!stop_.load()) {
        pollfd p = {listener_, POLLIN, 0};
        if (poll(&p, 1, kTickMs) <= 0)
            continue;
        int client = accept(listener_, nullptr, nullptr);
        if (client >= 0)
            pumps_.emplace_back([this, client] { Pump(client); });
    }
}

void Relay::Pump(int client)
{
    sockaddr_storage ss = {};
    socklen_t len = 0;
    int server = -1;
    if (nas::SocketAddress(target_, 2049, &ss, &len)) {
        server = socket(ss.ss_family, SOCK_STREAM, 0);
        if (server >= 0 && connect(server, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
            close(server);
            server = -1;
        }
    }
    char buf[65536];
    while (server >= 0 && !stop_.load()) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(p, 2, kTickMs) <= 0)
            continue;
        // Any event counts, so that a hangup or error also reaches recv() and ends the loop.
        if (p[0].revents != 0) {
            ssize_t n = recv(client, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            // Read for each chunk, so a new mode also affects open connections. A mode other than
            // the two tested here drops the bytes and keeps the connection open.
            int mode = mode_.load();
            if (mode == kResetOnRequest) {
                linger l = {1, 0};
                setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
                resets_++;
                break;
            }
            if (mode == kPass && !WriteAll(server, buf, static_cast<size_t>(n)))
                break;
        }
        if (p[1].revents != 0) {
            ssize_t n = recv(server, buf, sizeof(buf), 0);
            if (n <= 0 || !WriteAll(client, buf, static_cast<size_t>(n)))
                break;
        }
    }
    close(client);
    if (server >= 0)
        close(server);
}

}  // namespace reliability
