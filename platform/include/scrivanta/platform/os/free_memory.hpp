#pragma once
// How much free memory the C library's allocator keeps for the process.
//
// The service reads large messages (a megabyte and more) on any of its worker threads, and
// each thread allocates from an arena of its own. Left to itself, the allocator raises its
// limits once the first large buffer is freed, and each arena may then keep up to twice that
// size free at its end for good (malloc_trim does not shrink the end of a thread's arena): after
// a burst of large messages, a few megabytes for every worker thread. Fixed limits keep large
// buffers in the arenas (mapping each on its own costs page faults and address-space changes
// that every thread waits on) and give the free end of every arena back as it is freed: all of
// it, without the margin the allocator would keep at the end of each arena (128 KiB by default),
// since malloc_trim never reaches the end of a thread's arena and a burst would otherwise leave
// that margin behind in every worker's arena. For the same reason small buffers are merged with
// their free neighbours as they are freed, so that nothing joins the end of an arena later,
// without a trim (the per-thread cache of small buffers keeps them fast).

#include <cstddef>

namespace scrivanta::platform::os {

// Buffers below this size come from the arenas; larger ones are mapped on their own.
inline constexpr std::size_t kOwnMappingBytes = std::size_t{32} << 20;
// Once the free memory at the end of an arena passes this, all of it goes back to the system.
inline constexpr std::size_t kKeptFreeEndBytes = std::size_t{256} << 10;

// Sets the limits for the whole process; false when the allocator did not take them. Called
// early in start-up, before the worker threads exist.
bool limit_free_memory_kept() noexcept;

}  // namespace scrivanta::platform::os
