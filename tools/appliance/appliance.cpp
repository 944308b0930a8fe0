// The appliance's life cycle and public API: exports, start and stop, file
// handles and their objects, fault and record accessors.
#include "appliance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#include "appliance_impl.h"
#include "loopback.h"

namespace nas {

namespace {

// Every handle starts with these four bytes; ParseHandle answers NFS4ERR_BADHANDLE to anything
// that does not.
constexpr char kMagic[4] = {'N', 'A', 'S', 'F'};
// Four magic bytes, one version byte, three zero bytes and four 64-bit numbers: 4 + 1 + 3 + 4 * 8
// = 40. Must change together with MakeHandle and the offsets read in ParseHandle and OpenOnPeer.
constexpr size_t kHandleLen = 40;

// Appends the most significant byte first, so 2049 becomes six zero bytes, then 08 01.
void PutBe64(std::string *s, uint64_t v)
{
    for (int i = 7; i >= 0; --i)
        s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t GetBe64(const char *p)
{
    uint64_t v = 0;
    // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and overwrite the higher bytes already gathered.
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

// Joins two 32-bit draws into one value. The device is shared by all appliances in the process,
// hence the mutex.
uint64_t Random64()
{
    static std::mutex m;
    static std::random_device rd;
    std::lock_guard<std::mutex> lock(m);
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

// True when p lies strictly below prefix, with one exception: "/" counts as a prefix of every
// path, itself included. The test for '/' after the prefix keeps "/vol/ds" from matching
// "/vol/ds1".
bool IsPrefixPath(const std::string &prefix, const std::string &p)
{
    if (prefix == "/")
        return true;
    return p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
           p[prefix.size()] == '/';
}

// A nonzero result from remove() ends the nftw walk, leaving the rest of the tree in place.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

}  // namespace

// Accepts "/" or a path of plain components. Export paths are later compared as text, so spellings
// such as "/vol//ds1" or "/vol/../ds1" must not get in.
bool ValidExportPath(const std::string &p)
{
    if (p.empty() || p[0] != '/')
        return false;
    if (p == "/")
        return true;
    if (p.back() == '/')
        return false;
    size_t start = 1;
    // For "/vol/ds1" this takes "vol" from 1 to 4, then "ds1" from 5 to 8, and ends when start
    // reaches 9, past the size of 8.
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos)
            end = p.size();
        std::string comp = p.substr(start, end - start);
        if (comp.empty() || comp == "." || comp == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// --- TempDir -----------------------------------------------------------------

TempDir::TempDir()
{
    // A TMPDIR that is set but empty counts as unset.
    const char *base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/nas-appliance-XXXXXX";
    // mkdtemp replaces the X's inside tmpl itself, so the string holds the real path only after
    // this call.
    if (!mkdtemp(&tmpl[0]))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path_ = tmpl;
}

// FTW_DEPTH visits contents before their directory, which must be empty to be removed. FTW_PHYS
// keeps the walk from following symbolic links, so a link is deleted but its target is not.
TempDir::~TempDir() { nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

// --- helpers shared with the operations --------------------------------------

nfsstat4 ErrnoToStatus(int e)
{
    switch (e) {
    case 0: return NFS4_OK;
    case EPERM: return NFS4ERR_PERM;
    case ENOENT: return NFS4ERR_NOENT;
    case EACCES: return NFS4ERR_ACCESS;
    case EEXIST: return NFS4ERR_EXIST;
    case ENOTDIR: return NFS4ERR_NOTDIR;
    case EISDIR: return NFS4ERR_ISDIR;
    case EINVAL: return NFS4ERR_INVAL;
    case EFBIG: return NFS4ERR_FBIG;
    case ENOSPC: return NFS4ERR_NOSPC;
    case EROFS: return NFS4ERR_ROFS;
    case ENAMETOOLONG: return NFS4ERR_NAMETOOLONG;
    case EDQUOT: return NFS4ERR_DQUOT;
    // open() with O_NOFOLLOW reports a final symbolic link as ELOOP, as in OpenForPeer.
    case ELOOP: return NFS4ERR_SYMLINK;
    case ENXIO: return NFS4ERR_NXIO;
    // Any errno without a closer match is reported as a general I/O error.
    default: return NFS4ERR_IO;
    }
}

std::string CanonicalHost(const std::string &text)
{
    std::string t = text;
    if (t.size() > 2 && t.front() == '[' && t.back() == ']')
        t = t.substr(1, t.size() - 2);
    if (t == "localhost")
        return "127.0.0.1";
    if (t.find(':') != std::string::npos)
        t = t.substr(0, t.find('%'));  // the zone names a link of one host only
    char out[INET6_ADDRSTRLEN];
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, t.c_str(), &a4) == 1)
        return inet_ntop(AF_INET, &a4, out, sizeof out);
    if (inet_pton(AF_INET6, t.c_str(), &a6) != 1)
        return "";
    if (IN6_IS_ADDR_V4MAPPED(&a6))
        return inet_ntop(AF_INET, &a6.s6_addr[12], out, sizeof out);
    return inet_ntop(AF_INET6, &a6, out, sizeof out);
}

// Reduces a location to the canonical host under which an appliance registers. The port is
// dropped, and an empty result means no usable address.
std::string HostOfLocation(const Location &loc)
{
    if (loc.type == 2) {
        // A universal address ends with ".hi.lo", the port.
        size_t last = loc.addr.rfind('.');
        if (last == std::string::npos)
            return "";
        size_t prev = loc.addr.rfind('.', last - 1);
        if (prev == std::string::npos || prev == 0)
            return "";
        return CanonicalHost(loc.addr.substr(0, prev));
    }
    std::string t = loc.text;
    if (loc.type == 1) {
        size_t s = t.find("://");
        if (s != std::string::npos)
            t = t.substr(s + 3);
        size_t slash = t.find('/');
        if (slash != std::string::npos)
            t = t.substr(0, slash);
        if (!t.empty() && t.front() == '[') {
            size_t close = t.find(']');
            if (close != std::string::npos)
                t = t.substr(1, close - 1);
        } else if (std::count(t.begin(), t.end(), ':') == 1) {
            // Exactly one colon means host:port. With more, the text is taken as a bare IPv6
            // address and kept whole.
            t = t.substr(0, t.find(':'));
        }
    }
    return CanonicalHost(t);
}

// --- Impl: what the operations use -------------------------------------------

Appliance::Impl::Impl(ApplianceOptions o) : opts_(std::move(o)), appliance_id_(Random64()) {}

// Layout: magic at 0, version at 4, zeros at 5, appliance id at 8, boot at 16, object id at 24,
// inode at 32. The boot value makes handles of an earlier run stale.
std::string Appliance::Impl::MakeHandle(uint64_t obj) const
{
    std::string h(kMagic, 4);
    h.push_back(1);  // layout version
    h.append(3, '\0');
    PutBe64(&h, appliance_id_);
    PutBe64(&h, boot_);
    PutBe64(&h, obj);
    PutBe64(&h, objects_.InoOf(obj));
    return h;
}

// Checks the form of a handle and whose it is, not whether its object still exists; that is left
// to Resolve.
nfsstat4 Appliance::Impl::ParseHandle(const std::string &raw, Fh *fh) const
{
    if (raw.size() != kHandleLen || std::memcmp(raw.data(), kMagic, 4) != 0 || raw[4] != 1) {
        return NFS4ERR_BADHANDLE;
    }
    fh->set = true;
    fh->raw = raw;
    fh->foreign = GetBe64(raw.data() + 8) != appliance_id_;
    fh->obj = GetBe64(raw.data() + 24);
    // Another appliance's boot value cannot be judged here, so a foreign handle parses
    // successfully with its flag set. Resolve then refuses it for local use.
    if (fh->foreign)
        return NFS4_OK;
    if (GetBe64(raw.data() + 16) != boot_)
        return NFS4ERR_STALE;
    return NFS4_OK;
}

// Exact match only. The pointer refers to the map's own entry and dies when that export is
// removed.
const Export *Appliance::Impl::ExportAt(const std::string &apath) const
{
    auto it = exports_.find(apath);
    return it == exports_.end() ? nullptr : &it->second;
}

// A pseudo directory is one that exists only because an export lies below it. With "/vol/ds1"
// exported, "/" and "/vol" are pseudo, but "/vol/ds1" is not.
bool Appliance::Impl::IsPseudo(const std::string &apath) const
{
    for (auto &e : exports_) {
        // The inequality is needed for "/", which IsPrefixPath counts as a prefix of itself.
        if (e.first != apath && IsPrefixPath(apath, e.first))
            return true;
    }
    return false;
}

// Maps an appliance path to its export and local path. The first match is enough because AddExport
// refuses overlapping exports. Without a match *local is left untouched.
const Export *Appliance::Impl::ExportFor(const std::string &apath, std::string *local) const
{
    for (auto &e : exports_) {
        if (e.first == apath) {
            *local = e.second.dir;
            return &e.second;
        }
        // With "/vol/ds1" on "/tmp/x", "/vol/ds1/a" gives "/tmp/x" + "/a". For an export at "/"
        // nothing is cut, since the leading slash is needed as the separator.
        if (IsPrefixPath(e.first, apath)) {
            *local = e.second.dir + apath.substr(e.first == "/" ? 0 : e.first.size());
            return &e.second;
        }
    }
    return nullptr;
}

// Turns a parsed handle into its object, checking again on each use that the object is still what
// the handle was made for. Exports may change while running and files may be replaced on disk.
nfsstat4 Appliance::Impl::Resolve(const Fh &fh, Object **out)
{
    if (!fh.set)
        return NFS4ERR_NOFILEHANDLE;
    if (fh.foreign)
        return NFS4ERR_STALE;
    Object *found = objects_.Find(fh.obj);
    if (!found)
        return NFS4ERR_STALE;
    Object &o = *found;
    if (o.pseudo) {
        // A pseudo directory goes stale with the last export below it. The root stays valid even
        // with no exports, unless "/" itself becomes an export and a real directory takes its
        // place.
        if (o.apath != "/" && !IsPseudo(o.apath))
            return NFS4ERR_STALE;
        if (o.apath == "/" && exports_.count("/"))
            return NFS4ERR_STALE;
        *out = &o;
        return NFS4_OK;
    }
    std::string local;
    // Compares paths as well, so a handle goes stale when its export was removed and then added
    // again on a different directory.
    if (!ExportFor(o.apath, &local) || local != o.local)
        return NFS4ERR_STALE;
    struct stat st;
    // Device and inode show whether another file now has this name. lstat examines a symbolic link
    // itself, not its target.
    if (lstat(o.local.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != o.dev ||
        static_cast<uint64_t>(st.st_ino) != o.ino) {
        return NFS4ERR_STALE;
    }
    *out = &o;
    return NFS4_OK;
}

// Appends the port as two decimal bytes: 2049 gives 2049 >> 8 = 8 and 2049 & 0xff = 1, hence
// "127.1.2.3.8.1". The caller holds mu_.
std::string Appliance::Impl::UniversalAddressLocked() const
{
    return address_ + "." + std::to_string(port_ >> 8) + "." + std::to_string(port_ & 0xff);
}

// Configured locations replace the appliance's own address altogether. Takes no lock, though it
// reads state that mu_ guards.
std::vector<Location> Appliance::Impl::OwnLocations() const
{
    if (!opts_.locations.empty())
        return opts_.locations;
    Location l;
    l.type = 2;
    l.netid = v6_ ? "tcp6" : "tcp";
    l.addr = UniversalAddressLocked();
    return {l};
}

// --- Impl: the API's side ----------------------------------------------------

void Appliance::Impl::AddExport(const std::string &path, const std::string &dir)
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    for (auto &e : exports_) {
        // Tests both directions, so neither a parent nor a child of an existing export can be
        // added. ExportFor and IsPseudo rely on this.
        if (e.first == path || IsPrefixPath(e.first, path) || IsPrefixPath(path, e.first)) {
            throw std::invalid_argument("export overlaps " + e.first + ": " + path);
        }
    }
    std::string d = dir;
    // ExportFor appends a suffix that starts with '/', so trailing slashes go. A directory of just
    // "/" is kept.
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    exports_[path] = Export{path, d};
}

// Objects under the export stay in the table; Resolve finds no export for them and answers
// NFS4ERR_STALE.
bool Appliance::Impl::RemoveExport(const std::string &path)
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    return exports_.erase(path) > 0;
}

void Appliance::Impl::Start(const std::string &address, uint16_t port)
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    StartLocked(address, port);
}

std::string Appliance::Impl::StartLocked(const std::string &address, uint16_t port)
{
    if (server_)
        throw std::logic_error("appliance already running");
    std::string chosen;
    int fd = BindListener(address, port, &chosen);
    if (fd < 0)
        throw std::system_error(-fd, std::generic_category(), "listen on " + address);
    address_ = CanonicalHost(chosen);
    port_ = port;
    v6_ = address_.find(':') != std::string::npos;
    boot_ = Random64();
    stopping_ = false;
    // Objects, clients and state of an earlier run are gone with its boot.
    objects_.Clear();
    protocol_.Reset(boot_);
    grants_.Clear();
    server_.reset(new RpcServer(opts_.program, opts_.version,
                                [this](const RpcCall &c) { return Dispatch(c); }));
    server_->Start(fd);
    return address_;
}

void Appliance::Impl::Stop()
{
    std::unique_ptr<RpcServer> server;
    {
        std::lock_guard<std::shared_mutex> lock(mu_);
        if (!server_)
            return;
        stopping_ = true;
        stop_cv_.notify_all();
        server = std::move(server_);
    }
    server->Stop();
    AbortAllCopies();
}

// Empties the table under the lock but destroys the copies outside it: joining a worker that waits
// for mu_ while holding mu_ would never end.
void Appliance::Impl::AbortAllCopies()
{
    CopyTable::Copies all;
    {
        std::lock_guard<std::shared_mutex> lock(mu_);
        all = copies_.TakeAll();
    }
    all.clear();  // each destructor stops and joins its worker
}

bool Appliance::Impl::running() const
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    return server_ != nullptr;
}

std::string Appliance::Impl::CurrentAddress() const
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    return address_;
}

std::string Appliance::Impl::UniversalAddress() const
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    return UniversalAddressLocked();
}

// Replaces the whole set, copy policy included; SetCopyPolicy changes that one part and keeps the
// rest.
void Appliance::Impl::SetOptions(const ApplianceOptions &o)
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    opts_ = o;
}

ApplianceOptions Appliance::Impl::CurrentOptions() const
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    return opts_;
}

void Appliance::Impl::SetCopyPolicy(const CopyPolicy &policy)
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    opts_.copy = policy;
}

void Appliance::Impl::SetFileOverride(const std::string &apath, const FileOverride &o)
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    files_.SetOverride(apath, o);
}

void Appliance::Impl::ClearFileOverrides()
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    files_.ClearOverrides();
}

void Appliance::Impl::InjectTransport(const TransportFault &f)
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    // Transport faults live in the server object. With no server running the call has no effect,
    // and a later Start, which creates a new server, begins without them.
    if (server_)
        server_->InjectFault(f);
}

void Appliance::Impl::InjectRead(const ReadFault &f)
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    faults_.SetReadFault(f);
}

void Appliance::Impl::RefuseNull(bool refuse)
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    faults_.RefuseNull(refuse);
}

void Appliance::Impl::DelayReplies(std::chrono::milliseconds d)
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    faults_.DelayReplies(d);
}

// Faults are kept in two places, and both are cleared. Those in faults_ are not touched by Start
// or Stop.
void Appliance::Impl::ClearFaults()
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    faults_.Clear();
    if (server_)
        server_->ClearFaults();
}

uint64_t Appliance::Impl::ConnectionsAccepted() const
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    // Counts for the current run only: zero while stopped, and a new server on each start.
    return server_ ? server_->connections_accepted() : 0;
}

size_t Appliance::Impl::ConfirmedClients() const
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    return protocol_.ConfirmedClients();
}

size_t Appliance::Impl::States(bool deleg) const
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    return protocol_.States(deleg);
}

size_t Appliance::Impl::Grants() const
{
    std::lock_guard<std::shared_mutex> lock(mu_);
    return grants_.size();
}

// Takes the list under mu_, then looks at each copy under its own mutex, so the two locks are
// never held together. The shared pointers keep the copies alive if AbortAllCopies runs in
// between.
size_t Appliance::Impl::RunningCopies() const
{
    std::vector<std::shared_ptr<BackgroundCopy>> all;
    {
        std::lock_guard<std::shared_mutex> lock(mu_);
        all = copies_.All();
    }
    size_t n = 0;
    for (auto &c : all) {
        std::lock_guard<std::mutex> lock(c->mu);
        n += !c->ended;
    }
    return n;
}

// --- Appliance ---------------------------------------------------------------

Appliance::Appliance(ApplianceOptions options) : impl_(new Impl(std::move(options))) {}

Appliance::~Appliance()
{
    Stop();
    SetTraceSink(nullptr);
    SetNullSink(nullptr);
}

void Appliance::AddExport(const std::string &path, const std::string &dir)
{
    if (!ValidExportPath(path))
        throw std::invalid_argument("bad export path " + path + ": expected " + kExportPathForm);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw std::invalid_argument("cannot export " + dir + ": not a directory");
    }
    impl_->AddExport(path, dir);
}

bool Appliance::RemoveExport(const std::string &path) { return impl_->RemoveExport(path); }
void Appliance::Start(const std::string &address, uint16_t port) { impl_->Start(address, port); }
void Appliance::Stop() { impl_->Stop(); }
bool Appliance::running() const { return impl_->running(); }
std::string Appliance::address() const { return impl_->CurrentAddress(); }
std::string Appliance::UniversalAddress() const { return impl_->UniversalAddress(); }
void Appliance::SetOptions(const ApplianceOptions &options) { impl_->SetOptions(options); }
ApplianceOptions Appliance::options() const { return impl_->CurrentOptions(); }
void Appliance::SetCopyPolicy(const CopyPolicy &policy) { impl_->SetCopyPolicy(policy); }

void Appliance::SetFileOverride(const std::string &appliance_path, const FileOverride &o)
{
    impl_->SetFileOverride(appliance_path, o);
}

void Appliance::ClearFileOverrides() { impl_->ClearFileOverrides(); }
void Appliance::InjectDelay(const DelayFault &f) { impl_->Inject(f); }
void Appliance::InjectStatus(const StatusFault &f) { impl_->Inject(f); }
void Appliance::InjectDrop(const DropFault &f) { impl_->Inject(f); }
void Appliance::InjectRawReply(const RawReplyFault &f) { impl_->Inject(f); }
void Appliance::InjectTransport(const TransportFault &f) { impl_->InjectTransport(f); }
void Appliance::InjectRead(const ReadFault &f) { impl_->InjectRead(f); }
void Appliance::RefuseNull(bool refuse) { impl_->RefuseNull(refuse); }
void Appliance::DelayReplies(std::chrono::milliseconds d) { impl_->DelayReplies(d); }
void Appliance::ClearFaults() { impl_->ClearFaults(); }

std::vector<CompoundRecord> Appliance::Records() const { return impl_->log().Snapshot(); }
void Appliance::SetRecordLimit(size_t n) { impl_->log().SetLimit(n); }
void Appliance::ClearRecords() { impl_->log().Clear(); }
uint64_t Appliance::NullCalls() const { return impl_->log().null_calls(); }
void Appliance::SetTraceSink(TraceSink sink) { impl_->log().SetSink(std::move(sink)); }
void Appliance::SetNullSink(NullSink sink) { impl_->log().SetNullSink(std::move(sink)); }

uint64_t Appliance::ConnectionsAccepted() const { return impl_->ConnectionsAccepted(); }
size_t Appliance::ConfirmedClients() const { return impl_->ConfirmedClients(); }
// The flag selects which states are counted: false for opens, true for delegations.
size_t Appliance::OpenStates() const { return impl_->States(false); }
size_t Appliance::Delegations() const { return impl_->States(true); }
size_t Appliance::Grants() const { return impl_->Grants(); }
size_t Appliance::RunningCopies() const { return impl_->RunningCopies(); }

}  // namespace nas
