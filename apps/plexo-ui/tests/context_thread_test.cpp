// The start-up context thread: the work runs on a thread of its own with the stack asked for,
// its failure is the caller's, and a thread that cannot start says so.

#include "scrivanta/plexo_ui/context_thread.hpp"

#include "scrivanta/plexo_ui/assets.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace scrivanta::plexo_ui {
namespace {

TEST(ContextThread, RunsOnItsOwnThreadWithTheStackAskedFor) {
  const auto caller = std::this_thread::get_id();
  std::size_t stack = 0;
  std::thread::id ran_on;
  auto done = run_on_stack(kContextThreadStack, [&]() -> std::expected<void, std::string> {
    ran_on = std::this_thread::get_id();
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack);
      pthread_attr_destroy(&attributes);
    }
    return {};
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_NE(ran_on, caller);
  EXPECT_GE(stack, kContextThreadStack);
}

TEST(ContextThread, TheWorksFailureAndAThreadThatCannotStart) {
  auto failed = run_on_stack(kContextThreadStack, []() -> std::expected<void, std::string> {
    return std::unexpected(std::string("the table did not build"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the table did not build");

  // A stack no system gives: the thread is never created and the work never runs.
  bool ran = false;
  auto refused = run_on_stack(std::size_t(1) << 62, [&]() -> std::expected<void, std::string> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "unable to create thread with " + std::to_string((std::size_t(1) << 62) >> 20) + "MiB stack");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(build_application_context(embedded_assets)) << "the built-in context builds";
  auto empty = build_application_context([]() -> const AssetTable& {
    static const AssetTable none({}, {});
    return none;
  });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the embedded front-end has no index.html");
}

}  // namespace
}  // namespace scrivanta::plexo_ui
