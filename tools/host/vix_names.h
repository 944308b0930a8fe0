/*
 * Host result codes by name and the nas-host exit status of each failure
 * class: the one table that says what a VixError means to a person or a
 * script.
 */
#ifndef NAS_HOST_VIX_NAMES_H
#define NAS_HOST_VIX_NAMES_H

#include <string>

#include "vixDiskLib.h"

namespace nas_host {

// Exit statuses of nas-host, one per failure class.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,      // VIX_E_FAIL and every code not in a class below
    kExitUsage = 2,       // the command line was refused
    kExitPlugin = 3,      // the plugin could not be loaded or initialised, or left sessions at Done
    kExitConnection = 4,  // the appliance could not be reached or the connection was lost
    kExitNotFound = 5,    // VIX_E_FILE_NOT_FOUND
    kExitExists = 6,      // VIX_E_ALREADY_EXISTS
    kExitAccess = 7,      // access refused, read-only, authentication
    kExitSpace = 8,       // disk full, file too big
    kExitUnsupported = 9,  // not supported (here or by the appliance)
    kExitBusy = 10,        // busy, or an operation already in progress
    kExitInvalid = 11,     // VIX_E_INVALID_ARG
    kExitSetup = 12,       // demo: its appliances or files could not be set up
    kExitCancelled = 130,  // VIX_E_CANCELLED, as after Ctrl-C
};

// "VIX_E_ALREADY_EXISTS"; a code the plugin never returns is "VixError".
const char *VixErrorName(VixError code);
// "VIX_E_ALREADY_EXISTS (23)".
std::string VixErrorText(VixError code);
// The exit status for a primitive's or StartSession's result.
ExitStatus ExitStatusFor(VixError code);
// The exit statuses and their meaning, for --help.
const char *ExitStatusHelp();

}  // namespace nas_host

#endif  // NAS_HOST_VIX_NAMES_H
