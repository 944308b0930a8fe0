/*
 * The host's basic types as the plugin sees them: the 64-bit result code,
 * the one-byte boolean, the log callback and the result codes we return.
 * Plain C, the same layout in 32-bit and 64-bit builds.
 */
#ifndef VIXDISKLIB_H
#define VIXDISKLIB_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host's result code: 0 is success, everything else an error. */
typedef uint64_t VixError;

/* The host's one-byte boolean. */
typedef char Bool;

/* The result codes the plugin hands back (the host knows many more). */
#define VIX_OK                               ((VixError)0)
#define VIX_E_FAIL                           ((VixError)1)
#define VIX_E_OUT_OF_MEMORY                  ((VixError)2)
#define VIX_E_INVALID_ARG                    ((VixError)3)
#define VIX_E_FILE_NOT_FOUND                 ((VixError)4)
#define VIX_E_OBJECT_IS_BUSY                 ((VixError)5)
#define VIX_E_NOT_SUPPORTED                  ((VixError)6)
#define VIX_E_DISK_FULL                      ((VixError)8)
#define VIX_E_CANCELLED                      ((VixError)10)
#define VIX_E_FILE_READ_ONLY                 ((VixError)11)
#define VIX_E_FILE_ACCESS_ERROR              ((VixError)13)
#define VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT ((VixError)20)
#define VIX_E_FILE_TOO_BIG                   ((VixError)21)
#define VIX_E_ALREADY_EXISTS                 ((VixError)23)
#define VIX_E_HOST_NOT_CONNECTED             ((VixError)26)
#define VIX_E_OPERATION_ALREADY_IN_PROGRESS  ((VixError)31)
#define VIX_E_AUTHENTICATION_FAIL            ((VixError)35)
#define VIX_E_HOST_CONNECTION_LOST           ((VixError)36)
#define VIX_E_CANNOT_CONNECT_TO_HOST         ((VixError)18000)

/* Log, warning and panic callbacks: a printf-style format and its arguments. */
typedef void VixDiskLibGenericLogFunc(const char *fmt, va_list args);

#ifdef __cplusplus
}
#endif

#endif /* VIXDISKLIB_H */
