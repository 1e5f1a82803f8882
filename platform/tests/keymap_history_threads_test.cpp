// A keymap save runs on the runtime's blocking pool; the flush of its history line must run on
// threads that already exist, not on a new thread per save. Thread creation is counted by
// standing in for pthread_create in this test program.

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>

#include "scrivanta/platform/stores/keymap_history.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace {
std::atomic<int> threads_created{0};
}  // namespace

// A sanitizer linked into the program (as clang links it) has its own pthread_create, which this
// definition displaces: the thread must still go through it, or the sanitizer refuses to join a
// thread it never saw start. Where the sanitizer is a shared library, or absent, the next
// definition is the one to call.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = __interceptor_pthread_create != nullptr
                               ? &__interceptor_pthread_create
                               : reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  ++threads_created;
  return real(thread, attr, start, arg);
}

namespace scrivanta::platform::device_storage {
namespace {

TEST(KeymapHistoryFlush, SavesOnTheBlockingPoolStartNoThread) {
  testing::TempDir dir;
  const auto path = dir.path() / "devices/ABC/history/keymap.jsonl";
  runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 2});
  const int before = threads_created.load();
  ASSERT_GT(before, 0) << "the stand-in for pthread_create does not see the runtime's threads";
  constexpr int kSaves = 8;
  for (int i = 0; i < kSaves; ++i) {
    auto stored = rt.block_on(runtime::spawn_blocking([&] {
      std::string line;
      history::append_line_text(
          line, history::KeymapHistoryEntry{static_cast<std::uint64_t>(i), "keymap", "s", protocol::Keymap{}});
      auto appended = start_keymap_line_append(path, line);
      return appended && appended->finish().has_value();
    }));
    ASSERT_TRUE(stored && *stored);
  }
  // The pool starts its threads as jobs first need them, up to its size; a thread per save would
  // be one per save beyond that.
  EXPECT_LE(threads_created.load() - before, 2);
  auto entries = history::read_keymap_entries(path);
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_EQ(entries->size(), static_cast<std::size_t>(kSaves));
  rt.shutdown();
}

}  // namespace
}  // namespace scrivanta::platform::device_storage
