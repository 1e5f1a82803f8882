// The drafts operations over USB, with the simulated drafting device below libusb (umockdev):
// opened and greeted, then through the drafting-class surface a draft stored, listed, read in
// pieces with its progress, its head read and the draft archived.

#include <gtest/gtest.h>

#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/drafting_driver/usb_source.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/sim_drafting.hpp"
#include "scrivanta/testing/umockdev_sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_usb.hpp"

namespace scrivanta::drafting_driver {
namespace {

// libusb must start inside umockdev's preloaded environment.
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

namespace rt = scrivanta::runtime;
using scrivanta::testing::plug_served;
using scrivanta::testing::SimDrafting;
using scrivanta::testing::UmockdevTestbed;

// Runs operations on a runtime of its own against a device opened through libusb, with the real
// clock.
class DraftsOverUsb : public ::testing::Test {
 protected:
  // Ends the runtime's work while the source and the test bed still exist; members are destroyed
  // after this.
  void TearDown() override { runtime.shutdown(); }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // The operation runs on the runtime's workers while the test thread waits here, so what a test
    // passes by reference stays alive until it ends.
    auto task = rt::spawn(runtime, std::move(op));
    auto result = runtime.block_on(task.join());
    if (!result || !*result) ADD_FAILURE() << "task did not finish";
    return std::move(result->value());
  }

  // Declared first and so destroyed last, after the source and the runtime that use the simulated
  // bus.
  UmockdevTestbed bed;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  DraftingUsbSource source;
};

TEST_F(DraftsOverUsb, OneRoad) {
  SimDrafting device;
  // Set before the device is plugged in. Bit 34 is the drafts capability.
  device.configure([](SimDrafting::State& s) {
    s.family_code = 3;
    s.firmware_capabilities = (std::uint64_t{1} << 11) | (std::uint64_t{1} << 34) | (std::uint64_t{1} << 35);
  });
  // The key opened below is made of these values: vendor and product in four lower-case hex
  // digits, then the serial.
  auto usb = plug_served(bed, {.vendor_id = 0x39B6, .product_id = 0x0031, .serial = "OS-7"}, device.handler());
  auto opened = run(source.open("39b6:0031:OS-7"));
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<DraftingSession> session = *opened;
  // The capability bits are not set by hand here, so the greeting has to come before the first
  // drafts operation.
  auto hello = run(session->host_hello(0, 1));
  ASSERT_TRUE(hello) << hello.error().display();
  auto surface = dd::drafting_class(*session);
  ASSERT_TRUE(surface);
  dd::DraftingClassSurface& drafts = **surface;

  // 600 bytes don't fit one request: the put takes three, and the read comes back in three pieces.
  std::string body;
  for (int i = 0; i < 600; ++i) body.push_back(static_cast<char>('a' + i % 26));
  auto stored = run(drafts.draft_put(dd::DraftPut{body, std::nullopt, std::string("inbox")}));
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(*stored, "draft-1");
  EXPECT_EQ(device.received_on(proc::kDraftPut).size(), 3u);

  auto listed = run(drafts.drafts_list());
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().slug, "draft-1");
  EXPECT_EQ(listed->front().folder, "inbox");

  std::vector<dd::DraftReadProgress> progress;
  auto got = run(drafts.draft_get("draft-1", [&](dd::DraftReadProgress p) { progress.push_back(std::move(p)); }));
  // Two layers: the outer one fails when the operation does, the inner one is empty when there is
  // no such draft.
  ASSERT_TRUE(got && *got) << (got ? "no draft" : got.error().text);
  EXPECT_EQ((*got)->body, body);
  ASSERT_EQ(progress.size(), 3u);
  // The count is a running total, so the last report equals the length of the body.
  EXPECT_EQ(progress[2].bytes_received, 600u);
  EXPECT_EQ(progress[2].chunk_count, std::optional<std::uint32_t>(3));

  auto head = run(drafts.draft_head_background("draft-1"));
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(head->revision, std::optional<std::uint32_t>(1));

  ASSERT_TRUE(run(drafts.draft_archive("draft-1")));
  // Archiving takes the draft out of both the entries and the device's count.
  auto page = run(drafts.drafts_list_page(0, true));
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_TRUE(page->entries.empty());
  EXPECT_EQ(page->total, 0u);
  EXPECT_EQ(page->next_offset, std::nullopt);
}

}  // namespace
}  // namespace scrivanta::drafting_driver
