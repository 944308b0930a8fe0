// Child programs of the tests: fork and exec with standard output on a pipe,
// a pseudo-terminal or a file, standard error captured, appended to a file or
// inherited, and every wait bounded. A child still running when its object
// goes is killed and reaped, so a failed assertion leaves no program behind.
#ifndef NAS_TESTS_CHILD_PROCESS_H
#define NAS_TESTS_CHILD_PROCESS_H

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

using Millis = std::chrono::milliseconds;

// How a child is started.
struct ChildOptions {
    enum Output { kPipe, kTerminal, kFile };
    // kOnTerminal (with kTerminal): standard error on the terminal too.
    enum Errors { kCapture, kInherit, kErrFile, kOnTerminal };

    Output output = kPipe;
    Errors errors = kCapture;      // kCapture: a temporary file, read by Stderr()
    std::string out_path;          // kFile: standard output appended here
    std::string err_path;          // kErrFile: standard error appended here
    unsigned short columns = 0;    // kTerminal: its width; 0: the system's default
    std::vector<std::string> env;  // "NAME=value" added to this process's environment
    // Runs in the child before the exec; a false answer ends it with 77.
    std::function<bool()> before_exec;
    bool die_with_parent = false;  // SIGKILL when this process ends

    // A server or capture of a test: its output and errors appended to
    // the files, and killed with this process so that a crashed test
    // leaves nothing running.
    static ChildOptions ToFiles(const std::string &out_path, const std::string &err_path);
};

class Child {
  public:
    using Options = ChildOptions;

    Child() = default;
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Starts argv (argv[0] a path) with standard input from /dev/null (a
    // pseudo-terminal is both). An object may be started again once its last
    // child has ended. False when nothing was started; an exec failure shows
    // as exit status 127.
    bool Start(const std::vector<std::string> &argv, const Options &options = Options());

    // The next line of a piped output without its newline (an unterminated
    // last line counts as one); false at the end of the output or when none
    // came within `timeout`.
    bool ReadLine(std::string *line, Millis timeout = std::chrono::seconds(60));
    // Everything still to come on the output, up to its end or `timeout`.
    std::string ReadAll(Millis timeout = std::chrono::seconds(120));
    // Its output has ended and every line of it was read.
    bool output_ended() const { return out_fd_ < 0 && buffered_.empty(); }
    // What it wrote to standard error so far (kCapture).
    std::string Stderr() const;

    // kTerminal: the terminal's width becomes `columns`, as when its
    // window is resized (the child gets SIGWINCH). False otherwise.
    bool Resize(unsigned short columns);
    void Signal(int sig);
    // True once it has ended (reaped), waiting at most `timeout`; sends nothing.
    bool WaitExit(Millis timeout);
    // Its status once ended; -1 when it had not ended within `timeout` (it is
    // then killed and reaped).
    int Wait(Millis timeout = std::chrono::minutes(5));
    // Sends sig and waits up to `timeout`, then SIGKILL and a last wait. True
    // when it ended on its own after sig.
    bool Stop(int sig, Millis timeout);

    bool running();
    pid_t pid() const { return pid_; }
    // After the end: the exit status, or 128 + the signal that ended it.
    int status() const { return status_; }
    // After the end: a signal ended it (it did not exit).
    bool killed() const { return killed_; }

  private:
    bool Fill(Millis timeout);
    void Reap(int wait_status);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string buffered_;
    std::string capture_path_;
    int status_ = -1;
    bool killed_ = false;
};

struct RunResult {
    int status = -1;  // as Child::Wait
    std::string out, err;
    std::vector<std::string> Lines() const;
};

// Runs argv to its end within `timeout` with its output on a pipe (and its
// standard error as `options` say: captured unless told otherwise).
RunResult RunToEnd(const std::vector<std::string> &argv,
                   const Child::Options &options = Child::Options(),
                   Millis timeout = std::chrono::minutes(2));

// "exit 0", "exit 3", "signal 11 (Segmentation fault)", "timed out": a status
// of Child::Wait for messages.
std::string Describe(int status);

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string &path);

// A fresh directory under /tmp with the given prefix; "" on failure.
std::string MakeTempDir(const char *prefix);

// Polls pred every 50 ms until it holds or `timeout` has passed.
template <typename Pred> bool WaitUntil(Millis timeout, Pred pred)
{
    for (Millis waited(0);; waited += Millis(50)) {
        if (pred())
            return true;
        if (waited >= timeout)
            return false;
        usleep(50 * 1000);
    }
}

}  // namespace test_support

#endif
