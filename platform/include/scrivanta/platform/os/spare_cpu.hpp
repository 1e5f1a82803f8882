#pragma once
// Whether the machine has a CPU that nothing wants right now.
//
// The service's loops may keep their thread awake for a moment between calls that come
// back-to-back (which saves each call the wake-up of an idle CPU), but only while that costs
// nobody a CPU: while fewer threads are runnable than there are CPUs. The kernel counts the
// runnable threads of the whole machine for /proc/loadavg.

#include <optional>
#include <string_view>

namespace scrivanta::platform::os {

// The runnable threads that a /proc/loadavg text counts ("0.41 0.52 0.60 3/1234 5678": 3), or
// nothing when the text is not of that form.
std::optional<long> runnable_threads(std::string_view loadavg) noexcept;

// True while fewer threads (the caller among them) are runnable than CPUs are online; false
// where that cannot be read. Cheap enough to ask between two calls: one read of a file kept
// open.
bool spare_cpu() noexcept;

}  // namespace scrivanta::platform::os
