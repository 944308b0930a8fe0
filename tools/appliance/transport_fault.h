// Faults of the appliance's RPC layer itself: what a hostile appliance does
// to a client's stream (late, wrong, endless or lying replies, a connection
// it stops reading). Injected through Appliance::InjectTransport.
#ifndef NAS_APPLIANCE_TRANSPORT_FAULT_H
#define NAS_APPLIANCE_TRANSPORT_FAULT_H

#include <chrono>
#include <cstdint>
#include <string>

namespace nas {

// The next `count` calls of procedure `proc` (-1: any) whose record declares
// at least `min_record` bytes get, in place of their reply:
struct TransportFault {
    enum Kind {
        kTrickle,      // the reply, one byte every `interval`
        kWrongXid,     // a reply under another xid every `interval`, until the connection ends
        kJunk,         // a record that is no RPC reply every `interval`, until the connection ends
        kStopReading,  // nothing: the rest of the call and the connection are never read again
        kRecord,       // `bytes` as the whole reply after its xid, in a record whose mark
                  // declares `declared` bytes (0: the real length); a lie is followed by silence
        kEmptyFragments,  // an empty fragment that is not the last every `interval`, until the
                          // connection ends: one record that never ends
        kShortVerifier,   // the reply, with an AUTH_SHORT verifier whose body is `bytes`
    };
    Kind kind = kTrickle;
    int proc = -1;
    uint32_t count = 1;
    size_t min_record = 0;
    // For the endless kinds (kWrongXid, kJunk, kEmptyFragments); 0: at full
    // speed, as many at once as a write takes.
    std::chrono::milliseconds interval{100};
    std::string bytes;
    uint32_t declared = 0;
    // For the endless kinds: first a record of this many bytes under another xid (0: none).
    size_t lead = 0;
};

// Receive buffer of the connections accepted after a kStopReading fault is
// injected, so that a client's large write really blocks.
constexpr int kStopReadingRcvBuf = 4096;

}  // namespace nas

#endif  // NAS_APPLIANCE_TRANSPORT_FAULT_H
