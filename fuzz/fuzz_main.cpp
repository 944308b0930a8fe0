/*
 * The libFuzzer entry point of one target; the build names the entry
 * function with NAS_FUZZ_ENTRY (fuzz_compound_reply, fuzz_rpc_reply, fuzz_compound_args).
 */
#include <stddef.h>
#include <stdint.h>

#include "fuzz_entry.h"

#ifndef NAS_FUZZ_ENTRY
#error "NAS_FUZZ_ENTRY names the entry function of this target"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return NAS_FUZZ_ENTRY(data, size);
}
