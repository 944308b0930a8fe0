// ONC RPC over TCP for the appliance: listening, one thread per connection,
// record marking, call-header and credential parsing, and the RPC-level
// rejections. What a procedure means is left to the handler.
#ifndef NAS_APPLIANCE_RPC_SERVER_H
#define NAS_APPLIANCE_RPC_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transport_fault.h"

namespace nas {

constexpr uint32_t kAuthNone = 0;
constexpr uint32_t kAuthUnix = 1;

struct RpcCall {
    uint32_t xid = 0;
    uint32_t prog = 0;
    uint32_t vers = 0;
    uint32_t proc = 0;
    uint32_t cred_flavor = 0;
    uint32_t uid = 0;  // from AUTH_UNIX; 0 otherwise
    uint32_t gid = 0;
    std::string machine;
    const char *args = nullptr;  // procedure arguments, after the verifier
    size_t args_len = 0;
    std::string peer;        // client address text
    uint16_t peer_port = 0;  // client port
};

struct RpcOutcome {
    enum Kind {
        kSuccess,  // accepted, `body` holds the encoded results
        kProgUnavail,
        kProcUnavail,
        kGarbageArgs,
        kSystemErr,
        kDrop,  // close the connection without answering
        kHold,  // answer nothing and read nothing more until the peer goes
    };
    Kind kind = kSuccess;
    std::string body;
    // Bytes that follow `body` in the reply, sent from where they lie (a
    // READ's data, most of its reply); they stay valid until the handler's
    // thread takes its next call.
    std::string_view tail;
};

// Serves one program and version on one listening socket.
// REQUIRES: the handler is safe to call from several threads at once.
class RpcServer {
  public:
    using Handler = std::function<RpcOutcome(const RpcCall &)>;

    RpcServer(uint32_t prog, uint32_t vers, Handler handler);
    ~RpcServer();
    RpcServer(const RpcServer &) = delete;
    RpcServer &operator=(const RpcServer &) = delete;

    // Takes ownership of a listening socket and starts accepting.
    void Start(int listen_fd);
    // Stops accepting, closes every connection and joins every thread.
    void Stop();
    bool running() const { return running_; }
    // Connections accepted so far (for tests).
    uint64_t connections_accepted() const { return accepted_; }
    // Faults of this layer (transport_fault.h), applied in the order injected.
    void InjectFault(const TransportFault &f);
    void ClearFaults();

    // Largest record accepted; a longer one ends its connection.
    static constexpr size_t kMaxRecord = 8u << 20;

  private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void AcceptLoop();
    void Serve(Connection *conn);
    bool HandleRecord(int fd, const std::string &peer, uint16_t port, const std::string &record);
    void ReapFinished();
    // Takes the first pending fault matching the call, a kStopReading one
    // while `reading` (the call's procedure is not known yet), else a reply
    // fault; false if none.
    bool TakeFault(bool reading, int proc, size_t record_len, TransportFault *out);
    // Sends `reply`, `body` and `tail` to the call as one record, or what a
    // pending fault puts in its place. Returns false when the connection is
    // to end.
    bool Reply(int fd, uint32_t proc, size_t record_len, const std::string &reply,
               std::string_view body, std::string_view tail = {});
    // Waits `d` unless the server stops or the peer goes away (then false).
    bool Pause(int fd, std::chrono::milliseconds d);

    const uint32_t prog_;
    const uint32_t vers_;
    Handler handler_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> accepted_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::list<Connection> conns_;
    std::mutex fault_mu_;
    std::vector<TransportFault> faults_;
};

// Writes one RPC record (record marking, one last fragment) of `record`
// followed by `tail` and `data`, in one call and without putting them
// together: a READ's reply is a megabyte. Returns false when the peer is
// gone.
bool WriteRecord(int fd, std::string_view record, std::string_view tail = {},
                 std::string_view data = {});
// Reads one whole record into *out. Returns false at end of stream, on an
// error, on a record longer than max_len, or when `first_mark` (called with
// the length the first fragment declares, before it is read) says no.
bool ReadRecord(int fd, std::string *out, size_t max_len,
                const std::function<bool(size_t)> &first_mark = nullptr);

}  // namespace nas

#endif  // NAS_APPLIANCE_RPC_SERVER_H
