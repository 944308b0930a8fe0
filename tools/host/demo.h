/*
 * nas-host demo: the plugin's main job from one command, against two
 * appliances embedded in the process on free loopback addresses.
 */
#ifndef NAS_HOST_DEMO_H
#define NAS_HOST_DEMO_H

#include <string>

namespace nas_host {

struct DemoOptions {
    std::string plugin;  // the plugin .so to load
    bool quick = false;  // small files and a fast pace, for tests
};

// Runs the demo, printing each step and a summary table on stdout; returns
// the exit status (0 when every step answered VIX_OK).
int RunDemo(const DemoOptions &options);

}  // namespace nas_host

#endif  // NAS_HOST_DEMO_H
