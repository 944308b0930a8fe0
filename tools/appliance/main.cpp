// nas-appliance: runs one or more appliances over local directories until
// SIGINT or SIGTERM, then stops them cleanly. Flags: see --help.
#include <malloc.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "appliance.h"
#include "nfs4_prot.h"
#include "options.h"

namespace {

// One compound on one line: tag, overall status, then each operation with
// its status (operations after a failing one were not performed), and the
// client's address.
std::string Describe(const nas::CompoundRecord &r)
{
    std::string s = "\"" + r.tag + "\" " + nas::StatusName(r.status);
    for (size_t i = 0; i < r.ops.size(); ++i) {
        const nas::OpRecord &op = r.ops[i];
        s += i == 0 ? ": " : ", ";
        s += nas::OpName(op.op);
        if (!op.name.empty())
            s += "(" + op.name + ")";
        // The destination a notice names, as the grant checks it.
        if ((op.op == OP_COPY_NOTIFY || op.op == OP_COPY_REVOKE) && op.locations.size() == 1 &&
            op.locations[0].type == NL4_NETADDR)
            s += "(" + op.locations[0].netid + " " + op.locations[0].addr + ")";
        s += " " + (i < r.performed ? nas::StatusName(op.status) : std::string("not performed"));
    }
    return s + " (client " + r.peer + ")";
}

void PrintRecords(const nas::Appliance &app)
{
    for (const auto &r : app.Records())
        std::printf("%s compound minor=%u cred=%u %s\n", app.address().c_str(), r.minorversion,
                    r.cred_flavor, Describe(r).c_str());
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
        return 0;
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
                    std::lock_guard<std::mutex> lock(trace_mutex);
                    std::printf("%s %.3f ms %s\n", self->address().c_str(), took.count() / 1000.0,
                                Describe(r).c_str());
                    std::fflush(stdout);
                });
            app->SetNullSink([&trace_mutex, self](const std::string &peer) {
                std::lock_guard<std::mutex> lock(trace_mutex);
                std::printf("%s NULL (client %s)\n", self->address().c_str(), peer.c_str());
                std::fflush(stdout);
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
        std::printf("nas-appliance: listening on %s port %u\n", address.c_str(), cl.port);
        if (conf.exports.empty()) {
            std::fprintf(stderr,
                         "nas-appliance: warning: %s exports nothing, so every mount fails; "
                         "add --export PATH=DIR\n",
                         address.c_str());
        }
        apps.push_back(std::move(app));
    }
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    for (auto &app : apps) {
        app->Stop();
        app->SetTraceSink(nullptr);
        app->SetNullSink(nullptr);
    }
    if (cl.print_records)
        for (auto &app : apps)
            PrintRecords(*app);
    std::printf("nas-appliance: stopped (signal %d)\n", sig);
    return 0;
}
