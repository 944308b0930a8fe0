/*
 * The table of host result codes: name and failure class of each code the
 * plugin can return.
 */
#include "vix_names.h"

namespace nas_host {

namespace {

// kRows fills these members by position, so their order here must match the order of the values in
// each row.
struct Row {
    VixError code;
    const char *name;
    // Several codes may share one status: VIX_E_DISK_FULL and VIX_E_FILE_TOO_BIG both give 8, so a
    // status can't be turned back into a code.
    ExitStatus exit;
};

// Each code needs just one row, because Find stops at the first match and a second row for it
// would be ignored. A new or reclassified code also needs its line in ExitStatusHelp changed by
// hand.
const Row kRows[] = {
    {VIX_OK, "VIX_OK", kExitOk},
    {VIX_E_FAIL, "VIX_E_FAIL", kExitFailed},
    {VIX_E_OUT_OF_MEMORY, "VIX_E_OUT_OF_MEMORY", kExitFailed},
    {VIX_E_INVALID_ARG, "VIX_E_INVALID_ARG", kExitInvalid},
    {VIX_E_FILE_NOT_FOUND, "VIX_E_FILE_NOT_FOUND", kExitNotFound},
    {VIX_E_OBJECT_IS_BUSY, "VIX_E_OBJECT_IS_BUSY", kExitBusy},
    {VIX_E_NOT_SUPPORTED, "VIX_E_NOT_SUPPORTED", kExitUnsupported},
    {VIX_E_DISK_FULL, "VIX_E_DISK_FULL", kExitSpace},
    {VIX_E_CANCELLED, "VIX_E_CANCELLED", kExitCancelled},
    {VIX_E_FILE_READ_ONLY, "VIX_E_FILE_READ_ONLY", kExitAccess},
    {VIX_E_FILE_ACCESS_ERROR, "VIX_E_FILE_ACCESS_ERROR", kExitAccess},
    {VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT, "VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT",
     kExitUnsupported},
    {VIX_E_FILE_TOO_BIG, "VIX_E_FILE_TOO_BIG", kExitSpace},
    {VIX_E_ALREADY_EXISTS, "VIX_E_ALREADY_EXISTS", kExitExists},
    {VIX_E_HOST_NOT_CONNECTED, "VIX_E_HOST_NOT_CONNECTED", kExitConnection},
    {VIX_E_OPERATION_ALREADY_IN_PROGRESS, "VIX_E_OPERATION_ALREADY_IN_PROGRESS", kExitBusy},
    {VIX_E_AUTHENTICATION_FAIL, "VIX_E_AUTHENTICATION_FAIL", kExitAccess},
    {VIX_E_HOST_CONNECTION_LOST, "VIX_E_HOST_CONNECTION_LOST", kExitConnection},
    {VIX_E_CANNOT_CONNECT_TO_HOST, "VIX_E_CANNOT_CONNECT_TO_HOST", kExitConnection},
};

// Scans the table in order. The result points into kRows, which lives as long as the program, so
// callers may keep it but must check for null first.
const Row *Find(VixError code)
{
    for (const Row &r : kRows) {
        if (r.code == code)
            return &r;
    }
    return nullptr;
}

}  // namespace

const char *VixErrorName(VixError code)
{
    const Row *r = Find(code);
    // Both outcomes are string literals, so the caller never frees the name.
    return r != nullptr ? r->name : "VixError";
}

std::string VixErrorText(VixError code)
{
    // The std::string wrapper makes the + operators concatenate, as two char pointers can't be
    // added. The number keeps a code without a row identifiable: 9999 would read "VixError
    // (9999)".
    return std::string(VixErrorName(code)) + " (" + std::to_string(code) + ")";
}

ExitStatus ExitStatusFor(VixError code)
{
    const Row *r = Find(code);
    // A code without a row yields 1, so an unknown failure never looks like success to a script.
    return r != nullptr ? r->exit : kExitFailed;
}

const char *ExitStatusHelp()
{
    return "Exit status:\n"
           "  0    VIX_OK\n"
           "  1    failed: VIX_E_FAIL, VIX_E_OUT_OF_MEMORY, or a code not listed here\n"
           "  2    the command line was refused\n"
           "  3    the plugin could not be loaded or initialised, or sessions outlived Done\n"
           "  4    connection: VIX_E_CANNOT_CONNECT_TO_HOST, VIX_E_HOST_NOT_CONNECTED,\n"
           "       VIX_E_HOST_CONNECTION_LOST\n"
           "  5    VIX_E_FILE_NOT_FOUND\n"
           "  6    VIX_E_ALREADY_EXISTS\n"
           "  7    access: VIX_E_FILE_ACCESS_ERROR, VIX_E_FILE_READ_ONLY,\n"
           "       VIX_E_AUTHENTICATION_FAIL\n"
           "  8    space: VIX_E_DISK_FULL, VIX_E_FILE_TOO_BIG\n"
           "  9    unsupported: VIX_E_NOT_SUPPORTED, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT\n"
           "  10   busy: VIX_E_OBJECT_IS_BUSY, VIX_E_OPERATION_ALREADY_IN_PROGRESS\n"
           "  11   VIX_E_INVALID_ARG\n"
           "  12   demo: its appliances or files could not be set up\n"
           "  130  VIX_E_CANCELLED: a clone cancelled, or the demo stopped, with Ctrl-C\n"
           "  129, 143  a clone cancelled by SIGHUP, SIGTERM\n"
           "  141  standard output or error closed (a clone under way is cancelled)\n"
           "A failed write of standard output (e.g. a full disk) makes a 0 into 1.\n";
}

}  // namespace nas_host
