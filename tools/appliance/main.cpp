// nas-appliance: runs one or more appliances over local directories until
// SIGINT or SIGTERM, then stops them cleanly. Flags: see --help.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "appliance.h"
#include "options.h"

namespace {

void PrintRecords(const nas::Appliance& app) {
  for (const auto& r : app.Records()) {
    std::printf("%s compound tag=\"%s\" minor=%u cred=%u status=%u:", app.address().c_str(),
                r.tag.c_str(), r.minorversion, r.cred_flavor, r.status);
    for (const auto& op : r.ops) {
      std::printf(" %s", nas::OpName(op.op).c_str());
      if (!op.name.empty()) std::printf("(%s)", op.name.c_str());
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  nas::CommandLine cl = nas::ParseCommandLine(argc, argv);
  if (cl.help) {
    std::fputs(nas::Usage(), stdout);
    return 0;
  }
  if (!cl.error.empty()) {
    std::fprintf(stderr, "nas-appliance: %s\n%s", cl.error.c_str(), nas::Usage());
    return 2;
  }
  // The signals are taken by sigwait below, in this thread only; every
  // thread started later inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<nas::Appliance>> apps;
  try {
    for (const auto& conf : cl.appliances) {
      auto app = std::make_unique<nas::Appliance>(conf.options);
      for (const auto& e : conf.exports) app->AddExport(e.first, e.second);
      for (const auto& f : conf.delays) app->InjectDelay(f);
      for (const auto& f : conf.statuses) app->InjectStatus(f);
      for (const auto& f : conf.drops) app->InjectDrop(f);
      for (const auto& f : conf.raws) app->InjectRawReply(f);
      app->RefuseNull(conf.refuse_null);
      app->DelayReplies(std::chrono::milliseconds(conf.reply_delay_ms));
      app->Start(conf.address, cl.port);
      std::printf("nas-appliance: listening on %s port %u\n", app->address().c_str(), cl.port);
      apps.push_back(std::move(app));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nas-appliance: %s\n", e.what());
    return 1;
  }
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  for (auto& app : apps) app->Stop();
  if (cl.print_records)
    for (auto& app : apps) PrintRecords(*app);
  std::printf("nas-appliance: stopped (signal %d)\n", sig);
  return 0;
}
