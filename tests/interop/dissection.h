/*
 * The dissector of program 400010 (tools/wireshark/nas400010.lua) run by
 * tshark over a capture file: the fields of every frame on the documented
 * names, what went wrong in dissecting it, and the comparison of what the
 * appliances recorded with what the capture shows.
 */
#ifndef INTEROP_DISSECTION_H
#define INTEROP_DISSECTION_H

#include <map>
#include <string>
#include <vector>

#include "appliance.h"
#include "capture.h"

namespace interop {

struct Dissection {
    std::vector<Frame> frames; /* in frame order */
    /* The frame with this number, or null. */
    const Frame *frame(int number) const;
};

/*
 * Why the dissector cannot run here ("" when it can): tshark missing, and,
 * as root, still missing after scripts/install-peer.
 */
std::string tshark_unavailable_reason();

/*
 * tshark -X lua_script:<the dissector> -r pcap -T fields with `fields`
 * (frame.number, frame.protocols and the fault fields are always added)
 * for the frames `filter` keeps ("" for all). tshark runs with a personal
 * configuration of its own, so that no preference or plugin of the user's
 * takes part. False with *why when tshark fails or reports a Lua problem.
 */
bool dissect(const std::string &pcap, const std::vector<std::string> &fields,
             const std::string &filter, Dissection *out, std::string *why);

/*
 * Every malformed packet, Lua error and expert item of severity Error in
 * d, one line each ("frame 12: ..."); empty when there is none.
 */
std::vector<std::string> faults(const Dissection &d);

/*
 * Every field and expert item the dissector registers (tshark -G fields),
 * by name; empty with *why when tshark fails.
 */
std::vector<std::string> dissector_fields(std::string *why);

/* tshark -V -O nas400010 of the frames filter keeps, for messages. */
std::string detail(const std::string &pcap, const std::string &filter);

/* The fields record_mismatches and exchange_problems read (and a few more). */
const std::vector<std::string> &record_fields();

/*
 * The compounds one appliance at `address` recorded, against the capture:
 * for each client port, the COMPOUND calls of program 400010 to `address`
 * in frame order, one per record in record order, each with every field
 * the record holds found with the same value on the documented names, and
 * its reply with the compound status, the operations performed and their
 * statuses. One line per difference; empty when all agree.
 */
std::vector<std::string> record_mismatches(const Dissection &d, const std::string &address,
                                           const std::vector<nas::CompoundRecord> &records);

/*
 * What any capture of the appliances at `addresses` must show: every frame
 * with TCP payload to or from them dissected as program 400010, one RPC
 * message in each, every call answered by a reply naming it; and no fault.
 */
std::vector<std::string> exchange_problems(const Dissection &d,
                                           const std::vector<std::string> &addresses);

}  // namespace interop

#endif
