#pragma once
// How a process that moves data between its runtime's threads sets up the memory allocator, once, at
// its start (before it spawns anything).
//
// A transfer allocates and frees its 16 KiB chunk groups across threads at a high rate. With the
// allocator's default thresholds each burst of frees hands pages back to the system and the next burst
// faults them in again, which cost the receiving worker about a tenth of its time. So up to 64 MiB of
// free memory is kept per heap (peak use stays far below that), and only buffers of 1 MiB and more
// come from and go straight back to the system.

namespace platform::async {

void tune_allocator_for_transfers();

}  // namespace platform::async
