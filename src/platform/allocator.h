// The C allocator's settings for a server process.
#pragma once

namespace ostrelan {

// Lets each thread's heap keep some free memory at its end instead of giving
// it back at once. Workers allocate and free TLS record buffers (about 17 KiB
// each) for every request, and every give-back is an madvise that interrupts
// every core to flush its TLB. Called once, before any thread starts.
void tune_allocator();

}  // namespace ostrelan
