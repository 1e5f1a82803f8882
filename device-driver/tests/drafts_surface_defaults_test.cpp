// A drafting-class session whose driver offers no drafts operations answers each of them with
// Unsupported naming the operation, without touching anything.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"
#include "scrivanta/testing/fake_session.hpp"

namespace scrivanta::device_driver {
namespace {

namespace rt = scrivanta::runtime;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;

// Drops the value an operation answers, so that operations with different result types fit the one
// `std::function` signature of the case table. An error is handed on unchanged, which is what the
// test looks at.
template <class T>
AsyncOp<void> discard(AsyncOp<T> op) {
  SCRIVANTA_CO_TRY_VOID(co_await std::move(op));
  co_return OpResult<void>{};
}

TEST(DraftsSurfaceDefaults, EveryDraftsOperationIsUnsupported) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  auto session = FakeSession::create(FakeSessionConfig::drafting(DeviceFamily::ostrel, "ostrel:usb:1"));
  auto surface = drafting_class(*session);
  ASSERT_TRUE(surface);
  // Two layers come off here: the first star opens the lookup's result, the second the pointer
  // inside it. `surface` has to outlive `drafts` and the lambdas that capture it.
  DraftingClassSurface& drafts = **surface;
  struct Case {
    std::string name;
    std::function<AsyncOp<void>()> op;
  };
  // The background variants answer with the name of the plain operation, so `drafts_list` and
  // `draft_get` stand here twice with different calls behind them.
  const Case cases[] = {
      {"drafts_list", [&] { return discard(drafts.drafts_list()); }},
      {"drafts_list", [&] { return discard(drafts.drafts_list_background()); }},
      {"drafts_list_page", [&] { return discard(drafts.drafts_list_page(0, false)); }},
      {"draft_head", [&] { return discard(drafts.draft_head("a")); }},
      {"draft_head", [&] { return discard(drafts.draft_head_background("a")); }},
      {"draft_get", [&] { return discard(drafts.draft_get("a", {})); }},
      {"draft_get", [&] { return discard(drafts.draft_get_background("a")); }},
      {"draft_get_range", [&] { return discard(drafts.draft_get_range("a", 0, 10)); }},
      {"draft_put",
       [&] {
         return discard(drafts.draft_put(DraftPut{"x", std::nullopt, std::nullopt}));
       }},
  };
  for (const auto& c : cases) {
    auto task = rt::spawn(runtime, c.op());
    auto done = runtime.block_on(task.join());
    // `done` is what `block_on` answers and `*done` what the join answers; both must hold a value
    // before `**done`, the operation's own result, can be read as the expected error.
    ASSERT_TRUE(done && *done) << c.name;
    ASSERT_FALSE(**done) << c.name;
    EXPECT_EQ((**done).error().kind, OperationErrorKind::Unsupported) << c.name;
    EXPECT_EQ((**done).error().text, "this device does not implement " + c.name);
  }
  runtime.shutdown();
}

}  // namespace
}  // namespace scrivanta::device_driver
