// The state a sequence of COMPOUNDs carries from reply to request: the
// values the appliance hands out (client IDs, confirm verifiers, stateids,
// file handles) and the places where later requests of the sequence carry
// them again, so that a client replaying captured bytes can put the values
// of its own replies there.
#ifndef NAS_BENCH_WIRE_STATE_H
#define NAS_BENCH_WIRE_STATE_H

#include <cstddef>
#include <string>
#include <vector>

#include "nfs4_prot.h"

namespace bench {

// One value a reply handed out, as the bytes that carry it on the wire.
struct Value {
    unsigned char bytes[NFS4_FHSIZE];
    size_t length;
};

// The values `res` hands out, in the order of its operations, into out[0..]
// (at most `max`): SETCLIENTID's client ID and confirm verifier; the
// stateids of OPEN (and of its delegation), OPEN_CONFIRM, CLOSE and COPY;
// GETFH's handle. Returns how many there were (more than `max` when some
// did not fit).
size_t HandedOut(const COMPOUND4res &res, Value *out, size_t max);

// A place in a request's argument bytes that the replay rewrites.
struct Patch {
    enum Kind {
        kFromReply,  // a value an earlier reply handed out
        kFreshName,  // a SETCLIENTID client name, new for each run
    } kind = kFromReply;
    size_t request = 0;             // which request of the sequence
    size_t offset = 0, length = 0;  // where in its argument bytes
    size_t reply = 0, value = 0;    // kFromReply: which reply, which of its values
};

// The patches of a captured sequence: args[i] are the argument bytes of the
// i-th COMPOUND, results[i] its reply's result bytes. Each request is decoded
// with the generated codec (and must encode back to the same bytes); each
// field that can carry a handed-out value is found in the bytes by encoding
// the request again with that field changed, and taken from the latest
// earlier reply that handed out the same bytes (a field that matches none,
// such as the anonymous stateid, stays as captured). False, with `error`
// set, when a request or reply does not decode or round-trip.
bool FindPatches(const std::vector<std::string> &args, const std::vector<std::string> &results,
                 std::vector<Patch> *patches, std::string *error);

}  // namespace bench

#endif  // NAS_BENCH_WIRE_STATE_H
