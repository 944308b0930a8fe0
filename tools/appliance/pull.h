// The destination's side of a copy from another appliance: a client of
// program 400010 version 1 on the source appliance, over TCP to the address
// a source location names, as any client: AUTH_UNIX, no client ID (READ and
// SEEK with the anonymous stateid need none, and the source serves them
// only under the COPY_NOTIFY grant that names this appliance's address).
// It puts the source handle, learns the length with GETATTR, finds the data
// with SEEK on a second connection, a thread of its own running ahead of the
// reads, and reads it with READ, several reads in flight across extents,
// each bounded by a deadline of its own.
#ifndef NAS_APPLIANCE_PULL_H
#define NAS_APPLIANCE_PULL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "copy_engine.h"
#include "nfs4_prot.h"

namespace nas {

struct XdrReader;

// Where a source can be reached: a numeric host and a port.
struct Endpoint {
    std::string host;
    uint16_t port = kNfsPort;
};

// The endpoints of a COPY's source locations, in the order given: a
// network address with the port of its universal address, a name or URL
// that is a numeric address (or localhost) at port 2049. Locations that
// name no such address are left out.
std::vector<Endpoint> EndpointsOf(const std::vector<Location> &locations);

struct PullSettings {
    std::vector<Endpoint> sources;  // tried in order until one takes the connection
    // This appliance's listening address, which the connection comes from
    // when it is of the source's family; a wildcard address binds nothing
    // (the kernel chooses).
    std::string local_host;
    std::string handle;  // the source file's handle, as the COPY compound put it
    std::chrono::milliseconds deadline{120000};  // for each read, and for the connect
    std::function<bool()> cancelled;             // polled while waiting; ends the pull
};

class SourcePull : public CopySource {
  public:
    static constexpr uint32_t kReadSize = 1u << 20;  // the most one READ asks
    static constexpr size_t kInFlight = 4;           // READs sent before the first answer
    static constexpr size_t kLayoutAhead = 256;      // extents learned before they are read

    explicit SourcePull(PullSettings settings);
    ~SourcePull() override;  // closes the connection
    SourcePull(const SourcePull &) = delete;
    SourcePull &operator=(const SourcePull &) = delete;

    // Connects and reads the source file's length into *size (PUTFH,
    // GETATTR). NFS4ERR_IO when no source takes the connection or answers
    // in time and in form; otherwise the status the source answered
    // (NFS4ERR_STALE for a handle of another run).
    nfsstat4 Open(uint64_t *size);
    // Closes the connections and forgets the reads under way; the next call
    // opens them again (and checks the handle once more: NFS4ERR_STALE once
    // the source has restarted).
    void Close();

    // CopySource, after Open: every failure of the source or of the way to
    // it is EREMOTEIO, with its status in status(); a connection lost on
    // the way is opened again once per call. Data that ends early (eof or no
    // bytes before the length GETATTR gave) is NFS4ERR_IO; a short read goes
    // on from where it ended. Extent learns the layout ahead (up to
    // kLayoutAhead extents), and CopyData sends the reads of the extents
    // after its own, up to Extent's `end`, before its own have all been
    // answered: a caller that asks other ranges than Extent gave costs the
    // reads under way, never a wrong byte.
    int Extent(uint64_t pos, uint64_t end, uint64_t *data_at, uint64_t *hole_at) override;
    int CopyData(int dst, uint64_t src_off, uint64_t dst_off, uint64_t len,
                 uint64_t *done) override;
    nfsstat4 status() const { return status_; }
    // Bytes of data written so far, for the progress of a copy that another
    // thread reports while this one pulls.
    uint64_t written() const { return written_; }
    void set_cancelled(std::function<bool()> f) { settings_.cancelled = std::move(f); }

  private:
    // How a call went: kStatus when opening the connection again was
    // answered with the status in status_ (NFS4ERR_STALE after a restart).
    enum class Io { kOk, kLost, kTimeout, kBad, kCancelled, kStatus };
    struct Args;
    struct Layout;
    struct Range {
        uint64_t off, len;
    };
    struct Read {
        uint32_t xid;
        uint64_t off;
        uint32_t count;
        std::chrono::steady_clock::time_point deadline;
    };

    using Clock = std::chrono::steady_clock;
    // To the first source that takes the connection; `again`, once the
    // connection was open: a source that refuses (restarting) is tried
    // until the deadline.
    Io Connect(bool again);
    Io Connect(const Endpoint &to);
    Io Wait(short events, Clock::time_point deadline);
    Io Send(const Args &args, uint32_t *xid);
    Io NextRecord(Clock::time_point deadline, const char **rec, size_t *len);
    // The next reply, which must answer `xid`, accepted: *body is its
    // COMPOUND4res, valid until the next reply is taken.
    Io ReplyBody(uint32_t xid, Clock::time_point deadline, XdrReader *body);
    // A COMPOUND4res decoded into *res (released by the caller with
    // xdr_free) and checked against the call `args`.
    Io Decode(const Args &args, XdrReader body, COMPOUND4res *res);
    // The reply to `xid`, the oldest call outstanding, decoded (Decode).
    Io Receive(const Args &args, uint32_t xid, Clock::time_point deadline, COMPOUND4res *res);
    // One call answered; a lost connection is opened again once when
    // `*reconnects` allows it. *status is the compound's status.
    Io RoundTrip(const Args &args, COMPOUND4res *res, int *reconnects);
    // Opens the connection if it is closed: connects, PUTFH and GETATTR.
    nfsstat4 Ready();
    nfsstat4 Probe(uint64_t *size, bool again);
    // The connection closed; the reads under way are kept for the caller.
    void Disconnect();
    // The layout's thread: SEEKs from `from` on a connection of its own.
    static void LearnLayout(Layout *layout, PullSettings settings, uint64_t from, uint64_t size);
    // The layout's thread stopped and its extents dropped.
    void StopLayout();
    // The next data after issued_ and before end_ that the layout knows,
    // queued to be read; false when it knows none yet.
    bool QueueAhead();
    // Layout SEEKs from `pos`, on this connection (the layout's thread).
    int Seek(uint64_t pos, uint64_t end, uint64_t *data_at, uint64_t *hole_at);
    int Fail(Io io);
    int Fail(nfsstat4 status);

    PullSettings settings_;
    int fd_ = -1;
    uint32_t xid_;
    // Bytes received: [in_pos_, in_end_) not yet taken. Allocated once and
    // never filled beforehand: a READ's reply arrives in many pieces.
    std::unique_ptr<char[]> in_;
    size_t in_pos_ = 0, in_end_ = 0;
    std::string record_;  // a record of several fragments, put together
    uint64_t size_ = 0;
    nfsstat4 status_ = NFS4_OK;
    // The last layout SEEK gave: from `seek_from_`, data begins at
    // `seek_data_` and ends at `seek_hole_`.
    bool seek_known_ = false;
    uint64_t seek_from_ = 0, seek_data_ = 0, seek_hole_ = 0;
    bool no_seek_ = false;  // the source has no SEEK: every byte is data
    std::unique_ptr<Layout> layout_;
    // The reads: sent and not yet answered, in order, and to be sent, in
    // order. Every byte of the source's data before issued_ (from where
    // the reads began) is in one of them or written.
    std::deque<Read> flight_;
    std::deque<Range> todo_;
    std::deque<Range> claims_;  // the extents read ahead, which CopyData is to ask next
    uint64_t issued_ = 0;
    uint64_t end_ = 0;  // Extent's end: no read goes past it
    int dst_ = -1;      // where the reads are written, dst_off - src_off apart
    uint64_t delta_ = 0;
    std::atomic<uint64_t> written_{0};
};

}  // namespace nas

#endif  // NAS_APPLIANCE_PULL_H
