// Command line of nas-appliance: parsed into the appliances to start, their
// exports, options and faults. Kept apart from main() so tests can parse.
#ifndef NAS_APPLIANCE_OPTIONS_H
#define NAS_APPLIANCE_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

#include "appliance.h"

namespace nas {

struct ApplianceSpec {
    std::string address;                                       // empty: a fresh loopback address
    std::vector<std::pair<std::string, std::string>> exports;  // path, directory
    ApplianceOptions options;
    std::vector<DelayFault> delays;
    std::vector<StatusFault> statuses;
    std::vector<DropFault> drops;
    std::vector<RawReplyFault> raws;
    ReadFault read_fault;
    bool refuse_null = false;
    int reply_delay_ms = 0;
};

struct CommandLine {
    uint16_t port = kNfsPort;
    std::vector<ApplianceSpec> appliances;
    bool help = false;
    bool print_records = false;
    bool trace = false;  // print each compound as it is answered
    std::string error;   // non-empty: the command line was refused
};

CommandLine ParseCommandLine(int argc, const char *const *argv);
const char *Usage();
// The bash completion script of nas-appliance, from its flag table.
std::string BashCompletion();

// Operation and status names used on the command line and in printouts
// ("OPEN" or "18", "NFS4ERR_DELAY" or "10008"); -1 when unknown. The
// operations are those of the appliance's table (operations.cpp): a number
// or name it has no row for is unknown.
int OpNumber(const std::string &text);
long StatusNumber(const std::string &text);
std::string OpName(uint32_t op);
std::string StatusName(uint32_t status);

}  // namespace nas

#endif  // NAS_APPLIANCE_OPTIONS_H
