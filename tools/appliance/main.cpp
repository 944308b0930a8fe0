// nas-appliance: runs one or more appliances over local directories until
// SIGINT, SIGTERM or SIGHUP, then stops them cleanly. Flags: see --help.
// Standard output is the trace's alone; every message of its own goes to
// standard error.
#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "appliance.h"
#include "nfs4_prot.h"
#include "options.h"
#include "trace.h"

namespace {

// Standard output carries only the trace and the records; once a write to
// it fails, that is said once and the exit status is 1.
std::atomic<bool> g_out_failed{false};

void PrintLine(const std::string &line)
{
    if (std::fprintf(stdout, "%s\n", line.c_str()) < 0 || std::fflush(stdout) != 0) {
        if (!g_out_failed.exchange(true))
            std::fprintf(stderr, "nas-appliance: cannot write to standard output: %s\n",
                         std::strerror(errno));
    }
}

// The address as a person would write it with a port: [::1] for IPv6.
std::string Shown(const std::string &address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

std::string ListenError(const std::string &address, uint16_t port, const std::system_error &e)
{
    int code = e.code().value();
    std::string where = address.empty() ? "a free loopback address" : Shown(address);
    std::string s =
        "cannot listen on " + where + " port " + std::to_string(port) + ": " + e.code().message();
    if (code == EADDRINUSE)
        s += address.empty() ? " (every address tried has a server on this port)"
                             : " (another server has this port there)";
    else if (code == EADDRNOTAVAIL)
        s += " (not an address of this machine)";
    else if (code == EACCES)
        s += " (ports below 1024 need root)";
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    nas::CommandLine cl = nas::ParseCommandLine(argc, argv);
    if (cl.help) {
        std::fputs(nas::Usage(), stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    if (!cl.error.empty()) {
        std::fprintf(stderr, "nas-appliance: %s\nTry 'nas-appliance --help'.\n", cl.error.c_str());
        return 2;
    }
    // Replies and reads of a megabyte come and go all the time: kept in the
    // heap, not mapped and faulted in afresh for each one.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // The signals are taken by sigwait below, in this thread only; every
    // thread started later inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);  // a closed terminal stops it as cleanly
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Connection threads answer at once; one line at a time.
    std::mutex trace_mutex;
    std::vector<std::unique_ptr<nas::Appliance>> apps;
    for (const auto &conf : cl.appliances) {
        auto app = std::make_unique<nas::Appliance>(conf.options);
        if (cl.print_records)
            app->SetRecordLimit(0);  // printed whole at the end
        if (cl.trace) {
            const nas::Appliance *self = app.get();
            app->SetTraceSink(
                [&trace_mutex, self](const nas::CompoundRecord &r, std::chrono::microseconds took) {
                    const auto now = std::chrono::system_clock::now();
                    std::lock_guard<std::mutex> lock(trace_mutex);
                    PrintLine(nas::TraceLine(r, self->address(), took, now));
                });
            app->SetNullSink([&trace_mutex, self](const nas::Appliance::NullCall &c) {
                const auto now = std::chrono::system_clock::now();
                std::lock_guard<std::mutex> lock(trace_mutex);
                PrintLine(nas::NullTraceLine(c, self->address(), now));
            });
        }
        try {
            for (const auto &e : conf.exports)
                app->AddExport(e.first, e.second);
            for (const auto &f : conf.delays)
                app->InjectDelay(f);
            for (const auto &f : conf.statuses)
                app->InjectStatus(f);
            for (const auto &f : conf.drops)
                app->InjectDrop(f);
            for (const auto &f : conf.raws)
                app->InjectRawReply(f);
            app->InjectRead(conf.read_fault);
            app->RefuseNull(conf.refuse_null);
            app->DelayReplies(std::chrono::milliseconds(conf.reply_delay_ms));
            app->Start(conf.address, cl.port);
        } catch (const std::system_error &e) {
            std::fprintf(stderr, "nas-appliance: %s\n",
                         ListenError(conf.address, cl.port, e).c_str());
            return 1;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "nas-appliance: %s\n", e.what());
            return 1;
        }
        std::string address = app->address();
        std::fprintf(stderr, "nas-appliance: listening on %s port %u\n", address.c_str(), cl.port);
        if (conf.exports.empty()) {
            std::fprintf(stderr,
                         "nas-appliance: warning: %s exports nothing, so every mount fails; "
                         "add --export PATH=DIR\n",
                         address.c_str());
        }
        apps.push_back(std::move(app));
    }

    int sig = 0;
    sigwait(&stop, &sig);
    for (auto &app : apps) {
        app->Stop();
        app->SetTraceSink(nullptr);
        app->SetNullSink(nullptr);
    }
    if (cl.print_records)
        for (auto &app : apps)
            for (const auto &r : app->Records())
                PrintLine(nas::RecordLine(r, app->address()));
    std::fprintf(stderr, "nas-appliance: stopped (signal %d)\n", sig);
    return g_out_failed ? 1 : 0;
}
