/*
 * Child programs of the interoperability tests (the peer server, the
 * capture, the decoder): started with their output in files, waited for and
 * stopped within a bound, and signalled only by the pid they were given.
 */
#ifndef INTEROP_PROCESS_H
#define INTEROP_PROCESS_H

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace interop {

class Process {
  public:
    Process() = default;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    /* A child still running is killed (SIGKILL) and reaped. */
    ~Process();

    /*
     * Starts argv (argv[0] a path) with stdin from /dev/null and stdout and
     * stderr appended to the given files. The child gets SIGKILL when this
     * process ends, so a crashed test leaves no server behind. False when
     * fork fails; an exec failure shows as exit status 127.
     */
    bool start(const std::vector<std::string> &argv, const std::string &out_path,
               const std::string &err_path);

    /* True once the child has ended (reaping it), waiting at most timeout_ms. */
    bool wait_exit(int timeout_ms);

    /*
     * Sends sig, waits up to timeout_ms, then SIGKILL and a last wait of up
     * to 5 s. True when the child ended on its own after sig.
     */
    bool stop(int sig, int timeout_ms);

    bool running();
    pid_t pid() const { return pid_; }
    /* After the end: the exit status, or 128 + the signal that ended it. */
    int status() const { return status_; }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

/* The whole content of a file ("" when it cannot be read). */
std::string read_file(const std::string &path);

/*
 * Runs argv to its end within timeout_s, its stdout returned in *out (stderr
 * in *err when given). Returns the exit status; -1 when it could not start
 * or was killed at the deadline.
 */
int run_bounded(const std::vector<std::string> &argv, int timeout_s, std::string *out,
                std::string *err = nullptr);

/* A fresh directory under /tmp with the given prefix; "" on failure. */
std::string make_temp_dir(const char *prefix);

/* Polls pred every 50 ms until it holds or timeout_ms have passed. */
template <typename Pred> bool wait_until(int timeout_ms, Pred pred)
{
    for (int waited = 0;; waited += 50) {
        if (pred())
            return true;
        if (waited >= timeout_ms)
            return false;
        usleep(50 * 1000);
    }
}

}  // namespace interop

#endif
