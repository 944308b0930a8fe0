// The operations of server-side copy: the grants a source keeps
// (COPY_NOTIFY, COPY_REVOKE) and the reads it serves under them (READ,
// SEEK), COPY itself, within this appliance or pulled from another one,
// synchronous or in the background, and the background copy's status and
// abort (COPY_STATUS, COPY_ABORT).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "copy_engine.h"
#include "operations.h"
#include "pull.h"

namespace nas {

// A file descriptor, closed when it goes out of scope unless released.
class Ops::OwnedFd {
  public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// What a COPY copies: the whole file (every offset and count zero), or a
// range within the source.
struct Ops::CopyExtent {
    bool whole = false;
    uint64_t src_off = 0, dst_off = 0, count = 0;
};

namespace {

// The worker of a background copy that is not paced by COPY_STATUS: in
// chunks a twentieth of the rate every 50 ms, or as fast as it goes.
void CopyInBackground(BackgroundCopy *bc)
{
    std::unique_lock<std::mutex> lock(bc->mu);
    while (!bc->abort && !bc->ended) {
        if (bc->pacing == CopyPacing::kRate) {
            uint64_t chunk = bc->per_second / 20;
            bc->Step(chunk ? chunk : 1);
            bc->cv.wait_for(lock, std::chrono::milliseconds(50), [bc] { return bc->abort.load(); });
        } else {
            bc->Step(16u << 20);
        }
    }
}

// The worker of a background copy pulled from another appliance: it reads
// with the copy's lock released. Paced per poll, it pulls what the polls
// allow and holds no connection between them.
void PullInBackground(BackgroundCopy *bc)
{
    std::unique_lock<std::mutex> lock(bc->mu);
    while (!bc->abort && !bc->ended) {
        switch (bc->pacing) {
        case CopyPacing::kPerPoll: {
            bc->cv.wait(lock, [bc] { return bc->abort || bc->budget > 0; });
            uint64_t n = bc->budget;
            bc->budget = 0;
            if (n > 0 && !bc->abort)
                bc->PullStep(lock, n);
            bc->pull->Close();
            bc->cv.notify_all();  // the poll that allowed it
            break;
        }
        case CopyPacing::kRate: {
            uint64_t chunk = bc->per_second / 20;
            bc->PullStep(lock, chunk ? chunk : 1);
            bc->cv.wait_for(lock, std::chrono::milliseconds(50), [bc] { return bc->abort.load(); });
            break;
        }
        case CopyPacing::kFree: bc->PullStep(lock, 64u << 20); break;
        }
    }
    bc->cv.notify_all();
}

// A background copy's worker; false when no thread can be had.
template <typename Work> bool StartWorker(BackgroundCopy *bc, Work work)
{
    try {
        bc->worker = std::thread(work);
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

bool SpecialStateId(const stateid4 &sid)
{
    // The anonymous stateid (all zero) and the READ bypass (all ones).
    for (uint8_t fill : {uint8_t{0}, uint8_t{0xff}}) {
        bool all = sid.seqid == (fill ? 0xffffffffu : 0u);
        for (int i = 0; all && i < 12; ++i)
            all = static_cast<uint8_t>(sid.other[i]) == fill;
        if (all)
            return true;
    }
    return false;
}

}  // namespace

Location FromWire(const netloc4 &l)
{
    Location r;
    r.type = static_cast<uint32_t>(l.nl_type);
    if (l.nl_type == NL4_NAME)
        r.text = Str(l.netloc4_u.nl_name);
    if (l.nl_type == NL4_URL)
        r.text = Str(l.netloc4_u.nl_url);
    if (l.nl_type == NL4_NETADDR) {
        if (l.netloc4_u.nl_addr.na_r_netid)
            r.netid = l.netloc4_u.nl_addr.na_r_netid;
        if (l.netloc4_u.nl_addr.na_r_addr)
            r.addr = l.netloc4_u.nl_addr.na_r_addr;
    }
    return r;
}

nfsstat4 Ops::GrantOf(const netloc4 &dest, Object **o, std::string *host)
{
    nfsstat4 s = RegularFile(o);
    if (s != NFS4_OK)
        return s;
    *host = HostOfLocation(FromWire(dest));
    return host->empty() ? NFS4ERR_INVAL : NFS4_OK;
}

nfsstat4 Ops::CopyNotify(const COPY_NOTIFY4args &a, COPY_NOTIFY4res *r)
{
    Object *o;
    std::string host;
    nfsstat4 s = GrantOf(a.cna_dest_server, &o, &host);
    if (s != NFS4_OK)
        return s;
    A.grants().Allow(o->id, host);
    auto &ok = r->COPY_NOTIFY4res_u.cnr_resok;
    ok.cnr_lease_time.seconds = A.opts().lease_seconds;
    ok.cnr_lease_time.nseconds = 0;
    std::vector<Location> locs = A.OwnLocations();
    C.arena.locs.emplace_back(locs.size());
    auto &out = C.arena.locs.back();
    for (size_t i = 0; i < locs.size(); ++i) {
        std::memset(&out[i], 0, sizeof out[i]);
        out[i].nl_type = static_cast<netloc_type4>(locs[i].type);
        if (locs[i].type == NL4_NETADDR) {
            out[i].netloc4_u.nl_addr.na_r_netid = C.arena.Keep(locs[i].netid);
            out[i].netloc4_u.nl_addr.na_r_addr = C.arena.Keep(locs[i].addr);
        } else {
            // NL4_NAME and NL4_URL share the layout; other types are the test's choice.
            out[i].netloc4_u.nl_name.utf8string_len = static_cast<u_int>(locs[i].text.size());
            out[i].netloc4_u.nl_name.utf8string_val = C.arena.Keep(locs[i].text);
        }
    }
    ok.cnr_source_server.cnr_source_server_len = static_cast<u_int>(out.size());
    ok.cnr_source_server.cnr_source_server_val = out.data();
    return NFS4_OK;
}

nfsstat4 Ops::CopyRevoke(const COPY_REVOKE4args &a)
{
    Object *o;
    std::string host;
    nfsstat4 s = GrantOf(a.cra_dest_server, &o, &host);
    if (s != NFS4_OK)
        return s;
    A.grants().Revoke(o->id, host);
    return NFS4_OK;
}

nfsstat4 Ops::ServedFile(const stateid4 &sid, OwnedFd *fd, uint64_t *size)
{
    Object *o;
    nfsstat4 s = RegularFile(&o);
    if (s != NFS4_OK)
        return s;
    if (!SpecialStateId(sid))
        return NFS4ERR_BAD_STATEID;  // no open of this appliance reads anything
    // Only a destination that a COPY_NOTIFY named, from that address: any
    // other read is refused as a read without permission.
    if (!A.grants().Allows(o->id, CanonicalHost(C.call->peer)))
        return NFS4ERR_ACCESS;
    int f = open(o->local.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0)
        return ErrnoToStatus(errno);
    fd->reset(f);
    struct stat st;
    if (fstat(f, &st) != 0)
        return ErrnoToStatus(errno);
    *size = static_cast<uint64_t>(st.st_size);
    return NFS4_OK;
}

nfsstat4 Ops::Read(const READ4args &a, READ4res *r)
{
    OwnedFd fd;
    uint64_t size = 0;
    nfsstat4 s = ServedFile(a.stateid, &fd, &size);
    if (s != NFS4_OK)
        return s;
    const ReadFault &fault = A.faults().read_fault();
    std::atomic<uint64_t> &served = A.faults().read_served();
    uint64_t count = std::min<uint64_t>(a.count, SourcePull::kReadSize);
    if (fault.max_bytes > 0)
        count = std::min(count, fault.max_bytes);
    READ4resok &ok = r->READ4res_u.resok4;
    if (fault.then != ReadFault::kServe) {
        const uint64_t before = served.load();
        if (before >= fault.after) {
            C.hold = fault.then == ReadFault::kSilent;
            ok.eof = fault.then == ReadFault::kEof;
            return NFS4_OK;  // no bytes
        }
        count = std::min(count, fault.after - before);
    }
    // A connection's thread serves one call at a time and sends its reply
    // before it reads the next, so the first READ of a compound reads into
    // the thread's own buffer, mapped and warm from the last one, and the
    // reply sends the data from there (ReplyBody). Others read into the
    // arena, as their data is copied into the reply.
    static thread_local std::unique_ptr<char[]> own;
    char *buf;
    if (!C.read_in_place) {
        if (!own)
            own.reset(new char[SourcePull::kReadSize + 3]);  // room for the padding
        buf = own.get();
        C.read_in_place = &ok;
    } else {
        C.arena.strings.emplace_back(static_cast<size_t>(count), '\0');
        buf = &C.arena.strings.back()[0];
    }
    size_t n = 0;
    while (n < count) {
        ssize_t k = pread(fd.get(), buf + n, count - n, static_cast<off_t>(a.offset + n));
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return ErrnoToStatus(errno);
        if (k == 0)
            break;
        n += static_cast<size_t>(k);
    }
    served += n;
    ok.eof = a.offset + n >= size;
    ok.data.data_len = static_cast<u_int>(n);
    ok.data.data_val = buf;
    return NFS4_OK;
}

nfsstat4 Ops::Seek(const SEEK4args &a, SEEK4res *r)
{
    OwnedFd fd;
    uint64_t size = 0;
    nfsstat4 s = ServedFile(a.sa_stateid, &fd, &size);
    if (s != NFS4_OK)
        return s;
    if (a.sa_what != NFS4_CONTENT_DATA && a.sa_what != NFS4_CONTENT_HOLE)
        return NFS4ERR_INVAL;
    if (a.sa_offset > size)
        return NFS4ERR_NXIO;
    const bool data = a.sa_what == NFS4_CONTENT_DATA;
    off_t at = lseek(fd.get(), static_cast<off_t>(a.sa_offset), data ? SEEK_DATA : SEEK_HOLE);
    if (at < 0 && errno == ENXIO) {
        at = static_cast<off_t>(size);  // none before the end of the file
    } else if (at < 0 && errno == EINVAL) {
        at = static_cast<off_t>(data ? a.sa_offset : size);  // no extent map: all data
    } else if (at < 0) {
        return ErrnoToStatus(errno);
    }
    seek_res4 &ok = r->SEEK4res_u.resok4;
    ok.sr_offset = static_cast<uint64_t>(at);
    ok.sr_eof = ok.sr_offset >= size;
    return NFS4_OK;
}

nfsstat4 Ops::OpenLocalSource(OwnedFd *src)
{
    Object *o;
    nfsstat4 s = A.Resolve(C.saved, &o);
    if (s != NFS4_OK)
        return s;
    if (o->pseudo)
        return NFS4ERR_ISDIR;
    int fd = open(o->local.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return ErrnoToStatus(errno);
    src->reset(fd);
    return NFS4_OK;
}

nfsstat4 Ops::ExtentOf(const COPY4args &a, uint64_t size, CopyExtent *x)
{
    x->whole = a.ca_src_offset == 0 && a.ca_dst_offset == 0 && a.ca_count == 0;
    x->src_off = a.ca_src_offset;
    x->dst_off = a.ca_dst_offset;
    x->count = x->whole ? size : a.ca_count;
    if (x->whole)
        return NFS4_OK;
    if (a.ca_src_offset > size || (x->count != 0 && x->count > size - a.ca_src_offset))
        return NFS4ERR_INVAL;
    if (x->count == 0)
        x->count = size - a.ca_src_offset;
    return NFS4_OK;
}

nfsstat4 Ops::SyncCopy(OwnedFd *src, OwnedFd *dst, const CopyExtent &x, COPY4res *r)
{
    uint64_t done = 0;
    C.lk->unlock();
    int e;
    if (x.whole) {
        e = ExactCopy(src->get(), dst->get(), &done);
        if (e)
            done = 0;
    } else {
        e = CopyRange(src->get(), dst->get(), x.src_off, x.dst_off, x.count, &done);
    }
    src->reset();
    dst->reset();
    C.lk->lock();
    if (!e)
        return NFS4_OK;
    r->COPY4res_u.cr_bytes_copied = done;
    return ErrnoToStatus(e);
}

nfsstat4 Ops::StartBackgroundCopy(OwnedFd *src, OwnedFd *dst, const CopyExtent &x,
                                  const CopyPolicy &pol, uint64_t dst_obj, COPY4res *r,
                                  std::unique_ptr<SourcePull> pull)
{
    auto bc = std::make_shared<BackgroundCopy>();
    bc->src_fd = src ? src->release() : -1;  // bc's destructor closes both files
    bc->dst_fd = dst->release();
    bc->src_off = x.src_off;
    bc->dst_off = x.dst_off;
    bc->total = x.count;
    bc->dst_obj = dst_obj;
    bc->forced_final = pol.final_status;
    bc->pacing = pol.pacing;
    bc->per_poll = pol.bytes_per_poll;
    bc->polls_per_step = pol.polls_per_step > 0 ? pol.polls_per_step : 1;
    bc->per_second = pol.bytes_per_second;
    bc->sid = A.protocol().NewStateId();
    BackgroundCopy *raw = bc.get();
    if (pull) {
        pull->set_cancelled([raw] { return raw->abort.load(); });
        // Paced per poll, the first poll that moves the copy opens it again.
        if (pol.pacing == CopyPacing::kPerPoll || x.count == 0)
            pull->Close();
        bc->pull = std::move(pull);
        bc->ended = x.count == 0;
        if (!bc->ended && !StartWorker(bc.get(), [raw] { PullInBackground(raw); }))
            return NFS4ERR_RESOURCE;
    } else {
        if (x.whole) {
            bool cloned = false;
            uint64_t sz = 0;
            int e = PrepareExactCopy(bc->src_fd, bc->dst_fd, &sz, &cloned);
            if (e)
                return ErrnoToStatus(e);
            if (cloned) {
                bc->done = bc->total;
                bc->ended = true;
            }
        }
        if (!bc->ended && pol.pacing != CopyPacing::kPerPoll &&
            !StartWorker(bc.get(), [raw] { CopyInBackground(raw); }))
            return NFS4ERR_RESOURCE;
    }
    C.arena.stateids.push_back({ToWire(bc->sid)});
    A.copies().Add(std::move(bc));
    r->COPY4res_u.cr_callback_id.cr_callback_id_len = 1;
    r->COPY4res_u.cr_callback_id.cr_callback_id_val = C.arena.stateids.back().data();
    return NFS4_OK;
}

bool Ops::Background(const CopyPolicy &pol, uint64_t count)
{
    return pol.mode == CopyMode::kAsync ||
           (pol.mode == CopyMode::kAsyncAbove && count > pol.async_threshold);
}

nfsstat4 Ops::PullCopy(const COPY4args &a, COPY4res *r)
{
    std::vector<Location> locations;
    for (u_int i = 0; i < a.ca_source_server.ca_source_server_len; ++i)
        locations.push_back(FromWire(a.ca_source_server.ca_source_server_val[i]));
    PullSettings settings;
    settings.sources = EndpointsOf(locations);
    // Without a location that reaches the source, its handle cannot be used.
    if (settings.sources.empty())
        return NFS4ERR_STALE;
    settings.local_host = A.host();
    settings.handle = C.saved.raw;
    settings.deadline = A.opts().pull_deadline;
    Appliance::Impl *app = &A;
    settings.cancelled = [app] { return app->stopping(); };
    auto pull = std::make_unique<SourcePull>(std::move(settings));
    // No lock of this appliance is held while it talks to the source, which
    // may be copying from this one at the same time.
    uint64_t size = 0;
    C.lk->unlock();
    nfsstat4 s = pull->Open(&size);
    C.lk->lock();
    if (s != NFS4_OK)
        return s;
    // The destination may have gone while the lock was released.
    Object *dst;
    if ((s = RegularFile(&dst)) != NFS4_OK)
        return s;
    int fd = open(dst->local.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return ErrnoToStatus(errno);
    OwnedFd dst_fd(fd);
    CopyExtent x;
    if ((s = ExtentOf(a, size, &x)) != NFS4_OK)
        return s;
    if (x.whole) {
        int e = FitDestination(dst_fd.get(), size);
        if (e)
            return ErrnoToStatus(e);
    }
    const CopyPolicy pol = A.opts().copy;
    if (Background(pol, x.count))
        return StartBackgroundCopy(nullptr, &dst_fd, x, pol, dst->id, r, std::move(pull));
    uint64_t done = 0;
    C.lk->unlock();
    int e = CopyRange(*pull, dst_fd.get(), x.src_off, x.dst_off, x.count, &done);
    s = e == EREMOTEIO ? pull->status() : ErrnoToStatus(e);
    pull.reset();  // the connection ends with the copy
    dst_fd.reset();
    C.lk->lock();
    if (s != NFS4_OK)
        r->COPY4res_u.cr_bytes_copied = done;
    return s;
}

nfsstat4 Ops::Copy(const COPY4args &a, COPY4res *r)
{
    if (!C.saved.set)
        return NFS4ERR_NOFILEHANDLE;
    Object *dst;
    nfsstat4 s = RegularFile(&dst);
    if (s != NFS4_OK)
        return s;
    if (a.ca_destination.utf8string_len != 0)
        return NFS4ERR_NOTSUPP;
    if (C.saved.foreign)
        return PullCopy(a, r);
    OwnedFd src;
    if ((s = OpenLocalSource(&src)) != NFS4_OK)
        return s;
    struct stat sst;
    if (fstat(src.get(), &sst) != 0)
        sst.st_mode = 0;
    if (!S_ISREG(sst.st_mode))
        return S_ISDIR(sst.st_mode) ? NFS4ERR_ISDIR : sst.st_mode ? NFS4ERR_WRONG_TYPE : NFS4ERR_IO;
    int fd = open(dst->local.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return ErrnoToStatus(errno);
    OwnedFd dst_fd(fd);
    CopyExtent x;
    if ((s = ExtentOf(a, static_cast<uint64_t>(sst.st_size), &x)) != NFS4_OK)
        return s;
    const CopyPolicy pol = A.opts().copy;
    if (!Background(pol, x.count))
        return SyncCopy(&src, &dst_fd, x, r);
    return StartBackgroundCopy(&src, &dst_fd, x, pol, dst->id, r, nullptr);
}

// The background copy into the current file named by `sid`.
nfsstat4 Ops::CopyOfCurrent(const stateid4 &sid, std::shared_ptr<BackgroundCopy> *bc)
{
    Object *o;
    nfsstat4 s = A.Resolve(C.cur, &o);
    if (s != NFS4_OK)
        return s;
    *bc = A.copies().Find(FromWire(sid), o->id);
    return *bc ? NFS4_OK : NFS4ERR_BAD_STATEID;
}

nfsstat4 Ops::CopyStatus(const COPY_STATUS4args &a, COPY_STATUS4res *r)
{
    std::shared_ptr<BackgroundCopy> bc;
    nfsstat4 s = CopyOfCurrent(a.csa_stateid, &bc);
    if (s != NFS4_OK)
        return s;
    // A poll that moves a pulled copy waits for the worker's step (its reads
    // are bounded by the pull's deadline), so that it reports it like a copy
    // within this appliance.
    const auto step_bound = A.opts().pull_deadline + std::chrono::seconds(1);
    C.lk->unlock();
    uint64_t done;
    bool ended;
    uint32_t final_status;
    std::thread finished;  // an ended copy's worker, joined by the poll that sees it end
    {
        std::unique_lock<std::mutex> lock(bc->mu);
        if (bc->pacing == CopyPacing::kPerPoll && ++bc->polls % bc->polls_per_step == 0) {
            if (!bc->pull) {
                bc->Step(bc->per_poll);
            } else if (!bc->ended) {
                bc->budget += bc->per_poll;
                bc->cv.notify_all();
                bc->cv.wait_for(lock, step_bound,
                                [&bc] { return bc->ended || (bc->budget == 0 && !bc->stepping); });
            }
        }
        done = bc->Progress();
        ended = bc->ended;
        final_status = bc->forced_final ? bc->forced_final : static_cast<uint32_t>(bc->status);
        if (ended)
            finished = std::move(bc->worker);
    }
    // Its thread is gone with it, not kept until the copy is forgotten.
    if (finished.joinable())
        finished.join();
    C.lk->lock();
    auto &ok = r->COPY_STATUS4res_u.csr_resok;
    ok.csr_bytes_copied = done;
    if (ended) {
        C.arena.stats.push_back({static_cast<nfsstat4>(final_status)});
        ok.csr_complete.csr_complete_len = 1;
        ok.csr_complete.csr_complete_val = C.arena.stats.back().data();
    }
    return NFS4_OK;
}

nfsstat4 Ops::CopyAbort(const COPY_ABORT4args &a)
{
    std::shared_ptr<BackgroundCopy> bc;
    nfsstat4 s = CopyOfCurrent(a.caa_state_id, &bc);
    if (s != NFS4_OK)
        return s;
    A.copies().Erase(bc->sid);
    C.lk->unlock();
    bc->Stop();  // within one read of a pull; what was copied stays
    bc.reset();
    C.lk->lock();
    return NFS4_OK;
}

}  // namespace nas
