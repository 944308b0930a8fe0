// The lines nas-appliance prints of what it answers: one per compound or
// NULL call with --trace, one per compound received with --print-records.
// Their fields, in order, are described in TraceFormat(), which --help shows.
#ifndef NAS_APPLIANCE_TRACE_H
#define NAS_APPLIANCE_TRACE_H

#include <chrono>
#include <cstdint>
#include <string>

#include "appliance.h"

namespace nas {

// "2027-01-02T23:14:36.123Z": `t` in UTC, to the millisecond (truncated).
std::string TraceTime(std::chrono::system_clock::time_point t);

// "127.0.0.1:40312", or "[::1]:40312" for an IPv6 address.
std::string Endpoint(const std::string &address, uint16_t port);

// TIME CLIENT:PORT xid=XID "TAG" STATUS: OP STATUS, ... (server ADDR, MS ms)
// for a compound that appliance `server` answered at `at` in `took`.
std::string TraceLine(const CompoundRecord &r, const std::string &server,
                      std::chrono::microseconds took, std::chrono::system_clock::time_point at);

// TIME CLIENT:PORT xid=XID NULL (server ADDR) for a NULL call.
std::string NullTraceLine(const Appliance::NullCall &c, const std::string &server,
                          std::chrono::system_clock::time_point at);

// CLIENT:PORT xid=XID "TAG" STATUS: OP STATUS, ... (server ADDR, minor M,
// cred C): a compound of the record, which keeps no time.
std::string RecordLine(const CompoundRecord &r, const std::string &server);

// The format of the trace lines, field by field, for --help.
const char *TraceFormat();

}  // namespace nas

#endif  // NAS_APPLIANCE_TRACE_H
