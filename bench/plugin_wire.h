// The plugin and bare libtirpc side by side, for the benchmarks that hold
// one against the other: the plugin's own requests captured, the same bytes
// sent again through libtirpc's clnttcp_create client, a plugin session.
#pragma once

#include <rpc/rpc.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "nas_host.h"
#include "nfs4_prot.h"
#include "wire_state.h"

namespace bench {

// The file the primitives address: f.vmdk in the export, by its host path.
constexpr char kHostFile[] = "/vmfs/volumes/ds1/f.vmdk";
// The clone's source, s.vmdk (kCloneSourceBytes, so that the orchestration
// and not the copy is what a clone costs; the caller makes it), and its
// destination, c.vmdk, which must not exist when a clone (a guarded one)
// starts.
constexpr char kHostCloneSource[] = "/vmfs/volumes/ds1/s.vmdk";
constexpr char kCloneSourceName[] = "s.vmdk";
constexpr size_t kCloneSourceBytes = 4096;
constexpr char kHostClone[] = "/vmfs/volumes/ds1/c.vmdk";
constexpr char kCloneName[] = "c.vmdk";

enum Op { kStatx, kResv, kClone };

// What each call of `op` needs first, in the export's directory `dir`: a
// clone's destination removed. False if it is there and cannot be removed.
bool ReadyFor(Op op, const std::string &dir);

// One captured COMPOUND call, as bare libtirpc sends it again: the
// procedure's argument bytes and the AUTH_UNIX credential it carried, and
// the result bytes the appliance answered then.
struct Request {
    std::string args;
    std::string machine;
    uint32_t uid = 0, gid = 0;
    std::vector<gid_t> gids;
    std::string results;
};

// A captured sequence: its requests in order, and where they carry values
// that earlier replies handed out (FindPatches).
struct Sequence {
    std::vector<Request> requests;
    std::vector<Patch> patches;
};

// The COMPOUNDs one `op` of the plugin at `so` sends on a session to the
// appliance at `address` (exporting `dir`) that has mounted already, in
// order, with their patches; false (a reason on stderr when the sequence
// cannot be analysed) if any step fails. Leaves `dir` ReadyFor `op`.
bool CaptureRequests(const std::string &so, const std::string &address, const std::string &dir,
                     Op op, Sequence *out);

// The same COMPOUNDs again through libtirpc's own TCP client, with the
// credential of the first. Where a request carries a value that an earlier
// reply handed out (a client ID, a stateid, a file handle), each run sends
// the value its own reply gave; a SETCLIENTID's client name is made new for
// each run (its first bytes hold the run's number), so that each run is a
// new client as the plugin's clone is. Everything else is the captured bytes.
class BareClient {
  public:
    BareClient(const std::string &address, const Sequence &seq);
    ~BareClient();
    BareClient(const BareClient &) = delete;
    BareClient &operator=(const BareClient &) = delete;
    bool ready() const { return clnt_ && clnt_->cl_auth; }
    // Sends every request once, in order, decoding each reply with the
    // generated codec; true when each answered NFS4_OK.
    bool Run();

  private:
    // Puts into later requests the values of reply `i`; false if a value
    // is missing or of another length than the captured one.
    bool TakeValues(size_t i, const COMPOUND4res &res);

    std::vector<Request> reqs_;
    std::vector<Patch> patches_;
    std::vector<bool> gives_;  // per reply: whether a later request takes its values
    Value values_[16];
    uint32_t runs_ = 0;
    CLIENT *clnt_ = nullptr;
};

// The plugin at `so`, loaded by the host harness, with one session on the
// appliance at `address` (the export /vol/ds1).
class PluginSession {
  public:
    PluginSession(const std::string &so, const std::string &address);
    // One more session of a plugin that another PluginSession loaded (and
    // that outlives this one).
    PluginSession(nas_host::Plugin *shared, const std::string &address);
    ~PluginSession();
    PluginSession(const PluginSession &) = delete;
    PluginSession &operator=(const PluginSession &) = delete;
    bool ready() const { return id_ != 0; }
    nas_host::Plugin &plugin() { return *plugin_; }
    VixDiskLibNasPluginDataStoreParams *ds() { return &ds_; }
    VixDiskLibNasPluginSessionID id() const { return id_; }
    // One STATX or RESVSPACE of kHostFile, or a guarded CLONEFILE of
    // kHostCloneSource to kHostClone (each without a progress record); true
    // when it succeeded.
    bool Run(Op op);

  private:
    std::string address_;
    std::unique_ptr<nas_host::Plugin> owned_;
    nas_host::Plugin *plugin_ = nullptr;
    VixDiskLibNasPluginDataStoreParams ds_ = {};
    VixDiskLibNasPluginSessionID id_ = 0;
};

}  // namespace bench
