#pragma once
// The end of a program that leaves threads running to its end.
//
// Some threads are left on purpose to finish on their own: a read of the keychain that may never
// answer, a transfer that runs to its timeout, the writer of a standard error nobody reads. Once
// main() returns, exit() destroys the program's static objects (type tables, loaded library
// tables, caches) while those threads may still be using them, and the program crashes on its
// way out. Ending here instead runs no static destructor: standard output and error are flushed,
// and a build with the leak checker runs its check first, as exit() would have.
//
//   int main(int argc, char** argv) { scrivanta::platform::os::end_process(run(argc, argv)); }

namespace scrivanta::platform::os {

[[noreturn]] void end_process(int code) noexcept;

}  // namespace scrivanta::platform::os
