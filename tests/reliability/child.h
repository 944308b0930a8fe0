// Child processes of the reliability tests: the nas-appliance program (which
// a test may kill and restart on the same addresses) and the host driver.
// Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace reliability {

// One child with its standard output read through a pipe (standard error
// is inherited, so its complaints reach the test log).
class Child {
  public:
    Child() = default;
    ~Child();  // SIGKILL and reap when still running
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Starts argv[0] (a path) with `env` added to this process's environment.
    bool Start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
    // One line of its output without the newline; false at the end of the
    // output or when none comes within `timeout`.
    bool ReadLine(std::string *line, std::chrono::milliseconds timeout);
    void Signal(int sig);
    // Its wait status; -1 when it did not end within `timeout` (it is then
    // killed and reaped).
    int Wait(std::chrono::milliseconds timeout);
    bool running() const { return pid_ > 0; }
    // Its output has ended (and every line of it was read).
    bool output_ended() const { return out_ < 0 && pending_.empty(); }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// Runs a child to its end; its whole output and wait status (-1: killed
// after `timeout`).
struct RunResult {
    int status = -1;
    std::vector<std::string> lines;
};
RunResult Run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              std::chrono::milliseconds timeout);

// "exit 0", "exit 3", "signal 11", "timed out": a wait status for messages.
std::string Describe(int status);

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
    bool running() const { return child_.running(); }

  private:
    std::vector<Listener> specs_;
    Child child_;
};

// Open descriptors of this process.
int OpenDescriptors();

// The nas-appliance program built with the tests.
const char *AppliancePath();

}  // namespace reliability
