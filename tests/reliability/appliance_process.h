// What the reliability tests run as processes of their own: the nas-appliance
// program (which a test may kill and restart on the same addresses) and the
// host driver, whose complaints reach the test log: the driver's standard
// error is inherited, the appliance's copied there when its object goes.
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
// its own flags (exports, copy policy, faults). Two of them, one appliance
// each, are two sites: a clone across them is pulled from one process by
// the other over the network.
class ApplianceProcess {
  public:
    struct Listener {
        std::string address;             // from LoopbackAllocator, so a restart can reuse it
        std::vector<std::string> flags;  // for example {"--export", "/vol/ds1=/tmp/x"}
    };
    struct Options {
        // Words before the program, for example {"ip", "netns", "exec", "ns1"}
        // (which execs it: the process is still the child).
        std::vector<std::string> prefix;
        // Its output (with --trace, a line per compound) appended to this
        // file; empty: discarded. Never a pipe, so that it never waits on a
        // reader.
        std::string out_path;
    };
    explicit ApplianceProcess(std::vector<Listener> specs, Options options = Options())
        : specs_(std::move(specs)), options_(std::move(options))
    {
    }
    ~ApplianceProcess();
    ApplianceProcess(const ApplianceProcess &) = delete;
    ApplianceProcess &operator=(const ApplianceProcess &) = delete;
    // Starts the program and waits until every appliance listens.
    bool Start(std::string *error);
    // SIGKILL: no clean stop, connections die with the process.
    void Kill();
    // SIGTERM and a clean stop.
    bool Stop();
    bool running() { return child_.running(); }
    pid_t pid() const { return child_.pid(); }

  private:
    std::vector<Listener> specs_;
    Options options_;
    std::string err_path_;  // its standard error, where it says it listens
    Child child_;
};

// Open descriptors of process `pid`; -1 when they cannot be read.
int OpenDescriptorsOf(pid_t pid);

// Open descriptors of this process.
int OpenDescriptors();

// The nas-appliance program built with the tests.
const char *AppliancePath();

}  // namespace reliability

#endif
