// The control functions of the allocation-failure shim (alloc_shim.cpp),
// preloaded into a host driver. The driver finds them with dlsym so that it
// can say plainly when the shim is missing.
#pragma once

extern "C" {
// Arms the calling thread: from now on its n-th allocation made inside a
// descriptor call fails (0: none fails, allocations are only counted).
void alloc_shim_arm(unsigned long fail_at);
void alloc_shim_disarm();
// Brackets one descriptor call on the calling thread.
void alloc_shim_enter();
void alloc_shim_leave();
// Allocations counted on this thread since it was armed; whether one failed.
unsigned long alloc_shim_count();
int alloc_shim_failed();
// Blocks allocated inside descriptor calls (any thread) not yet freed; -1
// when the table overflowed.
long alloc_shim_outstanding();
// clock_nanosleep() returns at once (and is counted) while on.
void alloc_shim_no_sleep(int on);
unsigned long alloc_shim_sleeps();
}
