// What the reliability tests run as processes of their own: the nas-appliance
// program (which a test may kill and restart on the same addresses) and the
// host driver, with standard error inherited so that their complaints reach
// the test log.
#ifndef NAS_RELIABILITY_APPLIANCE_PROCESS_H
#define NAS_RELIABILITY_APPLIANCE_PROCESS_H

#include <string>
#include <vector>

#include "child_process.h"

namespace reliability {

using test_support::Child;
using test_support::Describe;

// Options of a child whose standard error is this process's, with `env`
// added to its environment.
Child::Options Inherited(std::vector<std::string> env = {});

// The nas-appliance program serving one appliance per address, each with
// its own flags (exports, copy policy, faults).
class ApplianceProcess {
  public:
    struct Listener {
        std::string address;             // from LoopbackAllocator, so a restart can reuse it
        std::vector<std::string> flags;  // for example {"--export", "/vol/ds1=/tmp/x"}
    };
    explicit ApplianceProcess(std::vector<Listener> specs) : specs_(std::move(specs)) {}
    // Starts the program and waits until every appliance listens.
    bool Start(std::string *error);
    // SIGKILL: no clean stop, connections die with the process.
    void Kill();
    // SIGTERM and a clean stop.
    bool Stop();
    bool running() { return child_.running(); }

  private:
    std::vector<Listener> specs_;
    Child child_;
};

// Open descriptors of this process.
int OpenDescriptors();

// The nas-appliance program built with the tests.
const char *AppliancePath();

}  // namespace reliability

#endif
