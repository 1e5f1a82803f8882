// The device.drafts.* calls against a small scripted drafting surface, where what the real device
// cannot easily be made to do is one line: which operation and queue each params form picks, byte
// counts beyond 32 bits in the progress reports, and every kind of drafts error with its code and
// data.

#include <mutex>
#include <string>
#include <vector>

#include "drafts_fixture.hpp"
#include "scrivanta/drafting_driver/drafts_errors.hpp"

namespace scrivanta::ipc_server::devices::testing {
namespace {

namespace dr = drafting_driver;

// Every drafts operation notes how it was called, then fails with `failure` when one is set;
// a foreground read first hands `reports` to its sink.
class ScriptedDrafting final : public dd::DraftingClassSurface {
 public:
  std::string wire_id() const override { return "scripted:F"; }
  dd::DeviceFamily family() const override { return dd::DeviceFamily::wendal; }
  std::vector<std::uint8_t> capabilities() const override { return {}; }
  std::vector<std::string> firmware_capabilities() const override { return {}; }
  std::vector<std::string> capability_names() const override { return {}; }
  dd::Transport transport() const override { return dd::Transport::Usb; }
  std::optional<std::string> serial() const override { return "F"; }
  std::string display_name() const override { return "Scripted"; }
  dd::AsyncOp<dd::DeviceInfo> snapshot() override {
    dd::DeviceInfo info;
    info.serial = "F";
    co_return info;
  }
  runtime::AbortHandle start_notifications(runtime::Sender<dd::DeviceNotification>) override { return {}; }
  std::shared_ptr<dd::DraftingClassSurface> as_drafting_class() override {
    return std::dynamic_pointer_cast<dd::DraftingClassSurface>(shared_from_this());
  }
  dd::EventStream<dd::KeycodeEvent> subscribe_keycodes() override { return dd::closed_stream<dd::KeycodeEvent>(); }
  dd::AsyncOp<dd::PairingStatus> pair_begin() override { co_return std::unexpected(dd::device_error("no pairing")); }
  dd::AsyncOp<dd::PairingStatus> pair_poll() override { co_return std::unexpected(dd::device_error("no pairing")); }
  dd::AsyncOp<dd::PairingStatus> pair_cancel() override { co_return std::unexpected(dd::device_error("no pairing")); }

  dd::AsyncOp<std::vector<dd::DraftsPageEntry>> drafts_list() override {
    if (auto f = note("list foreground")) co_return std::unexpected(*f);
    co_return std::vector<dd::DraftsPageEntry>{};
  }
  dd::AsyncOp<std::vector<dd::DraftsPageEntry>> drafts_list_background() override {
    if (auto f = note("list background")) co_return std::unexpected(*f);
    co_return std::vector<dd::DraftsPageEntry>{};
  }
  dd::AsyncOp<dd::DraftsPage> drafts_list_page(std::uint32_t offset, bool background) override {
    if (auto f = note(fmt::format("page {} {}", offset, background ? "background" : "foreground"))) {
      co_return std::unexpected(*f);
    }
    co_return dd::DraftsPage{{}, offset + 1, 40};
  }
  dd::AsyncOp<dd::DraftHead> draft_head(std::string slug) override {
    if (auto f = note("head foreground " + slug)) co_return std::unexpected(*f);
    co_return dd::DraftHead{"T", "F", std::nullopt};
  }
  dd::AsyncOp<dd::DraftHead> draft_head_background(std::string slug) override {
    if (auto f = note("head background " + slug)) co_return std::unexpected(*f);
    co_return dd::DraftHead{"T", "F", std::nullopt};
  }
  dd::AsyncOp<std::optional<dd::DraftContent>> draft_get(std::string slug, dd::DraftProgressSink progress) override {
    const auto f = note("get foreground " + slug + (progress ? " with progress" : " without progress"));
    for (const auto& report : scripted_reports()) {
      if (progress) progress(report);
    }
    if (f) co_return std::unexpected(*f);
    co_return dd::DraftContent{slug, "T", "F", "body", 3};
  }
  dd::AsyncOp<std::optional<dd::DraftContent>> draft_get_background(std::string slug) override {
    if (auto f = note("get background " + slug)) co_return std::unexpected(*f);
    co_return dd::DraftContent{slug, "T", "F", "body", 3};
  }
  dd::AsyncOp<std::string> draft_put(dd::DraftPut draft) override {
    if (auto f = note(fmt::format("put slug={} folder={} body={}", draft.slug.value_or("-"), draft.folder.value_or("-"),
                                  draft.body))) {
      co_return std::unexpected(*f);
    }
    co_return draft.slug.value_or("chosen-by-device");
  }
  dd::AsyncOp<void> draft_archive(std::string slug) override { co_return mutation("archive '" + slug + "'"); }
  dd::AsyncOp<void> draft_shred(std::string slug) override { co_return mutation("shred '" + slug + "'"); }
  dd::AsyncOp<void> draft_open(std::string slug) override { co_return mutation("open '" + slug + "'"); }

  void fail_with(std::optional<dd::OperationError> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
  }
  void report(std::vector<dd::DraftReadProgress> reports) {
    std::lock_guard lock(mutex_);
    reports_ = std::move(reports);
  }
  // The calls so far, emptied.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::optional<dd::OperationError> note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return failure_;
  }
  dd::OpResult<void> mutation(std::string call) {
    if (auto f = note(std::move(call))) return std::unexpected(*f);
    return {};
  }
  std::vector<dd::DraftReadProgress> scripted_reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<dd::OperationError> failure_;
  std::vector<dd::DraftReadProgress> reports_;
};

class DraftsOnScriptedSurface : public DraftsServer {
 protected:
  void SetUp() override {
    DraftsServer::SetUp();
    scripted = std::make_shared<ScriptedDrafting>();
    id = register_session(scripted);
    developer_mode->on = true;
  }
  void TearDown() override {
    scripted.reset();
    DraftsServer::TearDown();
  }
  std::string with_id(std::string_view rest) { return R"({"device_id":")" + id + "\"" + std::string(rest) + "}"; }

  std::shared_ptr<ScriptedDrafting> scripted;
  std::string id;
};

TEST_F(DraftsOnScriptedSurface, EachParamsFormPicksItsOperationAndQueue) {
  struct Case {
    std::string method;
    std::string params;
    std::string call;
    std::string answer;
  };
  const std::vector<Case> table = {
      {"device.drafts.list", with_id(""), "list foreground", R"({"drafts":[],"next_offset":null,"total":null})"},
      {"device.drafts.list", R"([")" + id + R"("])", "list foreground",
       R"({"drafts":[],"next_offset":null,"total":null})"},
      {"device.drafts.list", with_id(R"(,"background":true)"), "list background",
       R"({"drafts":[],"next_offset":null,"total":null})"},
      {"device.drafts.list", R"([")" + id + R"(",true])", "list background",
       R"({"drafts":[],"next_offset":null,"total":null})"},
      {"device.drafts.list", with_id(R"(,"offset":null,"background":true)"), "list background",
       R"({"drafts":[],"next_offset":null,"total":null})"},
      {"device.drafts.list", with_id(R"(,"offset":0)"), "page 0 foreground",
       R"({"drafts":[],"next_offset":1,"total":40})"},
      {"device.drafts.list", R"([")" + id + R"(",false,20])", "page 20 foreground",
       R"({"drafts":[],"next_offset":21,"total":40})"},
      {"device.drafts.list", with_id(R"(,"offset":4294967295,"background":true)"), "page 4294967295 background",
       R"({"drafts":[],"next_offset":0,"total":40})"},
      {"device.drafts.get", with_id(R"(,"slug":"n")"), "get foreground n with progress",
       R"({"draft":{"body":"body","folder":"F","revision":3,"slug":"n","title":"T"}})"},
      {"device.drafts.get", R"([")" + id + R"(","n"])", "get foreground n with progress",
       R"({"draft":{"body":"body","folder":"F","revision":3,"slug":"n","title":"T"}})"},
      {"device.drafts.get", R"([")" + id + R"(","n",true])", "get background n",
       R"({"draft":{"body":"body","folder":"F","revision":3,"slug":"n","title":"T"}})"},
      {"device.drafts.head", with_id(R"(,"slug":"n")"), "head foreground n",
       R"({"head":{"folder":"F","revision":null,"title":"T"}})"},
      {"device.drafts.head", with_id(R"(,"slug":"n","background":true)"), "head background n",
       R"({"head":{"folder":"F","revision":null,"title":"T"}})"},
      {"device.drafts.put", with_id(R"(,"draft":{"body":"text"})"), "put slug=- folder=- body=text",
       R"({"slug":"chosen-by-device"})"},
      {"device.drafts.put", with_id(R"(,"draft":{"body":"text","slug":null,"folder":"work"})"),
       "put slug=- folder=work body=text", R"({"slug":"chosen-by-device"})"},
      {"device.drafts.put", with_id(R"(,"draft":{"body":"","slug":"old"})"),
       "put slug=old folder=- body=", R"({"slug":"old"})"},
      // The slug goes on and comes back exactly as given.
      {"device.drafts.archive", with_id(R"(,"slug":" a ")"), "archive ' a '", R"({"slug":" a "})"},
      {"device.drafts.shred", R"([")" + id + R"(",""])", "shred ''", R"({"slug":""})"},
      {"device.drafts.open", with_id(R"(,"slug":"\tb")"), "open '\tb'", R"({"slug":"\tb"})"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(call_outcome(c.method, c.params), "ok " + c.answer) << c.method << " " << c.params;
    EXPECT_EQ(scripted->take_calls(), std::vector<std::string>{c.call}) << c.method << " " << c.params;
  }
}

TEST_F(DraftsOnScriptedSurface, ByteCountsBeyondThirtyTwoBitsSaturate) {
  scripted->report({
      {"a", "T", "F", std::nullopt, 5000000000, 5000000001, 1},
      {"b", std::nullopt, std::nullopt, 9, 4294967296, 4294967295, 2},
      {"c", std::nullopt, std::nullopt, 9, 7, 4294967294, 4294967295},
  });
  auto rx = methods.draft_progress->subscribe();
  EXPECT_EQ(call_outcome("device.drafts.get", with_id(R"(,"slug":"big")")),
            R"(ok {"draft":{"body":"body","folder":"F","revision":3,"slug":"big","title":"T"}})");
  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 3u);
  struct Expected {
    std::string text;
    std::optional<std::string> title;
    std::optional<std::uint32_t> chunk_count;
    std::uint32_t received, total, index;
  };
  const Expected expected[] = {
      {"a", "T", std::nullopt, 4294967295u, 4294967295u, 1},
      {"b", std::nullopt, 9, 4294967295u, 4294967295u, 2},
      {"c", std::nullopt, 9, 7, 4294967294u, 4294967295u},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].device_id, id) << i;
    EXPECT_EQ(events[i].slug, "big") << i;
    EXPECT_EQ(events[i].text, expected[i].text) << i;
    EXPECT_EQ(events[i].title, expected[i].title) << i;
    EXPECT_EQ(events[i].chunk_count, expected[i].chunk_count) << i;
    EXPECT_EQ(events[i].bytes_received, expected[i].received) << i;
    EXPECT_EQ(events[i].bytes_total, expected[i].total) << i;
    EXPECT_EQ(events[i].chunk_index, expected[i].index) << i;
  }

  // A background read hands the surface no sink, so nothing reaches the broadcast.
  EXPECT_EQ(call_outcome("device.drafts.get", with_id(R"(,"slug":"big","background":true)")).substr(0, 2), "ok");
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(DraftsOnScriptedSurface, EveryErrorKindHasItsCodeAndData) {
  struct Case {
    std::string method;
    std::string params;
    dd::OperationError error;
    std::string expected;  // code and message
    std::string data;      // the data's text, or "none"
  };
  const std::string c = " for " + id + ": ";
  const std::vector<Case> table = {
      {"device.drafts.get", with_id(R"(,"slug":"notes")"), dr::DraftChanged{"notes"}.to_operation_error(),
       "-32033 device.drafts.get" + c + "draft notes changed on the device while it was read", "none"},
      {"device.drafts.put", with_id(R"(,"draft":{"body":"x"})"),
       dr::DraftPutUnconfirmed(std::string("draft-4"), "no answer to the commit").to_operation_error(),
       "-32030 device.drafts.put" + c +
           "the device did not confirm the draft write, so it may or may not have been saved (no answer to the commit)",
       R"({"slug":"draft-4"})"},
      {"device.drafts.put", with_id(R"(,"draft":{"body":"x"})"),
       dr::DraftPutUnconfirmed(std::nullopt, "timed out").to_operation_error(),
       "-32030 device.drafts.put" + c +
           "the device did not confirm the draft write, so it may or may not have been saved (timed out)",
       R"({"slug":null})"},
      {"device.drafts.put", with_id(R"(,"draft":{"body":"x"})"),
       dr::DraftRefused{"put", dr::DeviceRefusal::Busy, ""}.to_operation_error(),
       "-32031 device.drafts.put" + c + "draft put refused (Busy)", R"({"detail":"","refusal":"busy"})"},
      {"device.drafts.archive", with_id(R"(,"slug":"a")"),
       dr::DraftRefused{"archive", dr::DeviceRefusal::OpenInEditor, "open on the device"}.to_operation_error(),
       "-32031 device.drafts.archive" + c + "draft archive refused (OpenInEditor): open on the device",
       R"({"detail":"open on the device","refusal":"open_in_editor"})"},
      {"device.drafts.list", with_id(""),
       dr::DraftRefused{"list", dr::DeviceRefusal::WireLocked, ""}.to_operation_error(),
       "-32031 device.drafts.list" + c + "draft list refused (WireLocked)", R"({"detail":"","refusal":"wire_locked"})"},
      {"device.drafts.head", with_id(R"(,"slug":"a")"),
       dr::DraftRefused{"get", dr::DeviceRefusal::DeviceLocked, ""}.to_operation_error(),
       "-32031 device.drafts.head" + c + "draft get refused (DeviceLocked)",
       R"({"detail":"","refusal":"device_locked"})"},
      {"device.drafts.get", with_id(R"(,"slug":"a","background":true)"),
       dr::DraftRefused{"get", dr::DeviceRefusal::Unreadable, ""}.to_operation_error(),
       "-32031 device.drafts.get" + c + "draft get refused (Unreadable)", R"({"detail":"","refusal":"unreadable"})"},
      {"device.drafts.shred", with_id(R"(,"slug":"a")"),
       dr::DraftRefused{"shred", dr::DeviceRefusal::Failed, "status 8"}.to_operation_error(),
       "-32031 device.drafts.shred" + c + "draft shred refused (Failed): status 8",
       R"({"detail":"status 8","refusal":"failed"})"},
      {"device.drafts.open", with_id(R"(,"slug":"a")"), dr::firmware_lacks("drafts-open"),
       "-32032 device.drafts.open" + c + "device firmware does not advertise drafts-open", "none"},
      {"device.drafts.list", with_id(R"(,"offset":0)"), dr::firmware_lacks("drafts"),
       "-32032 device.drafts.list" + c + "device firmware does not advertise drafts", "none"},
      {"device.drafts.head", with_id(R"(,"slug":"a")"),
       dd::message_error("draft head: the device was still busy with other drafts requests after 180s"),
       "-32603 device.drafts.head" + c + "draft head: the device was still busy with other drafts requests after 180s",
       "none"},
      {"device.drafts.archive", with_id(R"(,"slug":"a")"), dd::device_error("link lost"),
       "-32603 device.drafts.archive" + c + "link lost", "none"},
  };
  for (const auto& row : table) {
    scripted->fail_with(row.error);
    const Value answer = call(row.method, row.params);
    EXPECT_EQ(outcome(answer), row.expected) << row.method;
    const auto* error = answer["error"].as_object();
    const Value* data = error ? error->find("data") : nullptr;
    EXPECT_EQ(data ? protocol::json::to_text(*data) : "none", row.data) << row.method;
  }
}

// A read that fails after some pieces came has already published their events.
TEST_F(DraftsOnScriptedSurface, AReadThatFailsLateKeepsWhatItPublished) {
  scripted->report({{"a", "T", "F", 2, 1, 2, 1}});
  scripted->fail_with(dr::DraftChanged{"n"}.to_operation_error());
  auto rx = methods.draft_progress->subscribe();
  EXPECT_EQ(call_outcome("device.drafts.get", with_id(R"(,"slug":"n")")),
            "-32033 device.drafts.get for " + id + ": draft n changed on the device while it was read");
  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "a");
}

}  // namespace
}  // namespace scrivanta::ipc_server::devices::testing
