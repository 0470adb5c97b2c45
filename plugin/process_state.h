// State that exists once per loaded library and that every entry point may
// touch. All of it is constant-initialised: loading the library runs no code
// for it, so nothing can go wrong before the host's first call.
//
// Lock order, everywhere: an upscaler's own mutex, then g_process_mutex, then
// the inference library's internal lock of its GPU instance. No code takes an
// upscaler's mutex while holding g_process_mutex.
#pragma once

#include <cstdint>
#include <mutex>

// Guards the language tag with the catalogue's text pointers and installed
// flags, the GPU-instance flag, GPU enumeration and memory-heap reads, and
// the live-upscaler count.
extern std::mutex g_process_mutex;

// Set once create_gpu_instance has been called since load or since the last
// shutdown that destroyed the instance, whether or not that call succeeded,
// so a failed creation is not retried until pmk_shutdown clears it.
extern bool g_gpu_instance_created;

// Upscalers from the end of their construction until their networks and
// pipeline cache are gone; pmk_shutdown never destroys the GPU instance while
// it is above 0.
extern int32_t g_live_upscalers;

// The once-only creation step: creates the library's GPU instance under
// g_process_mutex unless the flag says it was tried already. The caller must
// not hold g_process_mutex.
void ensure_gpu_instance();
