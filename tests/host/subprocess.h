// A program of this build run as a user runs it: arguments, its standard
// output read as it comes (through a pipe or a pseudo-terminal), its
// standard error kept in a file, signals, and its exit status.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace host_test {

class Child {
  public:
    enum Output { kPipe, kTerminal };
    // Starts `argv` (argv[0] is the program's path); false on failure.
    // `before_exec` runs in the child first; a false answer ends it with 77.
    bool Start(const std::vector<std::string> &argv, Output output = kPipe,
               const std::function<bool()> &before_exec = nullptr);
    ~Child();

    // The next line of standard output (without its newline), waiting at
    // most `seconds`; false at the end of output or when none came in time.
    bool ReadLine(std::string *line, int seconds = 60);
    // Everything still to come on standard output, up to the end.
    std::string ReadAll(int seconds = 120);
    void Signal(int sig);
    // Waits for the end; the exit status, or 128 + the signal that ended it.
    int Wait();
    // After Wait: true when a signal ended the program (it did not exit).
    bool killed() const { return killed_; }
    std::string Stderr() const;
    pid_t pid() const { return pid_; }

  private:
    bool Fill(int seconds);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string buffered_;
    std::string err_path_;
    bool eof_ = false;
    int status_ = -1;
    bool killed_ = false;
};

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs `argv` to its end with its output on a pipe.
Result RunProgram(const std::vector<std::string> &argv);

}  // namespace host_test
