// Desktop notifications against python3-dbusmock's notification server on a private bus: what
// the server receives, the permission answers, and the arguments a page may get wrong.

#include "scrivanta/plexo_ui/notifications.hpp"

#include <gtest/gtest.h>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/dbusmock.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::plexo_ui {
namespace {

namespace json = protocol::json;

// Text that does not parse becomes a default Value, so a typo in a test's JSON shows up later as
// an unexpected answer, not as a parse failure here.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  return value ? *value : json::Value();
}

// Gives each test its own bus and its own mock server. The order of the members matters: log_ is
// built from dir_, and destruction runs backwards, so the environment override goes first, then
// the mock, then the bus it is connected to, and the folder last.
class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    std::filesystem::create_directories(dir_.path() / "bus");
    bus_ = testing::PrivateBus::start(dir_.path() / "bus", &why);
    ASSERT_TRUE(bus_) << why;
    mock_ = testing::DbusMock::start(*bus_, "/usr/lib/python3/dist-packages/dbusmock/templates/notification_daemon.py",
                                     "{}", "org.freedesktop.Notifications", log_, &why);
    ASSERT_TRUE(mock_) << why;
    // The address exists only once the bus runs, which is why session_ is an optional filled here
    // and not a plain member.
    session_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }
  std::string calls() const { return testing::file_text(log_); }

  testing::TempDir dir_;
  std::filesystem::path log_ = dir_.path() / "mock.log";
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<testing::DbusMock> mock_;
  std::optional<testing::ScopedEnv> session_;
};

TEST_F(Notifications, TheServerReceivesTitleBodyAndTheApplicationsName) {
  auto sent = run_notification_operation(
      "notification:notify", parse(R"({"options": {"title": "Timer done", "body": "25 minutes of writing"}})"));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->is_null());
  // The mock writes its log from another process, so the test polls for the call before it looks
  // at the arguments.
  ASSERT_TRUE(testing::eventually([&] { return calls().find("Notify") != std::string::npos; })) << calls();
  const auto log = calls();
  EXPECT_NE(log.find("\"Scrivanta Plexo\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"Timer done\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"25 minutes of writing\""), std::string::npos) << log;

  auto direct = send_notification({"Second", "", "dialog-information"});
  ASSERT_TRUE(direct) << direct.error();
  // SetUp starts a new server for each test, so the notification sent above was number 1 and this
  // one is number 2. An empty body is accepted.
  EXPECT_EQ(*direct, 2u) << "the server numbers its notifications";
}

TEST_F(Notifications, PermissionsAndOperationsADesktopHasNot) {
  EXPECT_EQ(run_notification_operation("notification:is_permission_granted", {}), json::Value(true));
  // These three answer with the text "granted", while is_permission_granted answers with a
  // boolean.
  for (std::string_view op :
       {"notification:permission_state", "notification:check_permissions", "notification:request_permission"})
    EXPECT_EQ(run_notification_operation(op, {}), json::Value("granted")) << op;
  auto channels = run_notification_operation("notification:list_channels", {});
  ASSERT_FALSE(channels);
  EXPECT_EQ(channels.error(), "notification:list_channels is not available on this platform");
}

TEST(NotificationArguments, Table) {
  struct Case {
    const char* name;
    const char* args;
    std::string expected;  // the title read, or the error
  };
  // The fields may sit under "options" or at the top level. An empty title gives the same error as
  // a missing one, while a value of the wrong type has an error of its own that names the field.
  const std::vector<Case> cases = {
      {"options object", R"({"options":{"title":"a","body":"b"}})", "a"},
      {"flat arguments", R"({"title":"flat"})", "flat"},
      {"no title", R"({"options":{"body":"b"}})", "notification:notify needs a title"},
      {"an empty title", R"({"options":{"title":""}})", "notification:notify needs a title"},
      {"a title that is no text", R"({"options":{"title":7}})", "notification:notify title must be a text"},
      {"a body that is no text", R"({"options":{"title":"a","body":[]}})", "notification:notify body must be a text"},
  };
  for (const auto& c : cases) {
    auto read = read_notification(parse(c.args));
    EXPECT_EQ(read ? read->title : read.error(), c.expected) << c.name;
  }
  // The limit is 256 bytes, not characters. Here the cut falls among the 300 x's, so exactly 256
  // remain.
  auto long_title = read_notification(json::Value::object({{"title", std::string(300, 'x') + "é"}}));
  ASSERT_TRUE(long_title);
  EXPECT_EQ(long_title->title.size(), 256u);
  // "é" takes two bytes in UTF-8, so this title has 257. A cut at byte 256 would keep half of the
  // letter, so the whole letter is dropped and 255 bytes remain.
  auto cut_inside = read_notification(json::Value::object({{"title", std::string(255, 'x') + "é"}}));
  ASSERT_TRUE(cut_inside);
  EXPECT_EQ(cut_inside->title, std::string(255, 'x')) << "a character is never cut in half";
}

TEST(NotificationServer, NoneOnTheBusIsAnErrorNotAHang) {
  testing::TempDir dir;
  std::string why;
  std::filesystem::create_directories(dir.path() / "bus");
  // The bus itself runs but no mock is started on it, so the client can connect and the failure
  // comes from the notification call.
  auto bus = testing::PrivateBus::start(dir.path() / "bus", &why);
  ASSERT_TRUE(bus) << why;
  testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus->address());
  auto sent = send_notification({"t", "", ""});
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("the notification server refused"), std::string::npos) << sent.error();
}

}  // namespace
}  // namespace scrivanta::plexo_ui
