/*
 * Checks how a status number from the device, and the typed draft errors, turn into the operation
 * error a caller receives. The first test feeds draft_status_error from a table and compares kind,
 * display text, refusal and detail. The second pins the names of statuses and the forms of a
 * refusal, including what out-of-range numbers become. The third builds the error types by hand,
 * follows them through to_operation_error, and ends with the USB drive texts and the
 * missing-capability error. No device or runtime is needed, so the tests can run in any order.
 */
#include "scrivanta/drafting_driver/drafts_errors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scrivanta/drafting_driver/status_codes.hpp"

namespace scrivanta::drafting_driver {
namespace {

using dd::OperationErrorKind;

// Every status a drafts answer can carry, against every operation that maps one.
struct StatusCase {
  DraftStatus status;
  // A view is enough here, because the table names its operations with string literals, which
  // outlive the case.
  std::string_view op;
  // What came with the status. Depending on the status it is carried as it stands, put after a
  // sentence about the status, or dropped.
  std::string detail;
  OperationErrorKind kind;
  std::optional<DeviceRefusal> refusal;  // for DraftRefused
  std::string error_detail;              // the detail the error carries
  std::string text;                      // its display text
};

// The display text is built in layers. Status 7 for a put with the detail "second time" first
// gives the error detail "the device answered DRAFT_STATUS_SESSION_LOST to a draft put: second
// time", and display() then puts "draft put refused (Failed): " in front of it. With an empty
// detail the last colon and what follows it are left out.
TEST(DraftStatusError, EveryStatusGivesItsErrorAndText) {
  const std::vector<StatusCase> cases = {
      {2, "archive", "", OperationErrorKind::DraftRefused, DeviceRefusal::NotFound, "",
       "draft archive refused (NotFound)"},
      {2, "get", "no such slug", OperationErrorKind::DraftRefused, DeviceRefusal::NotFound, "no such slug",
       "draft get refused (NotFound): no such slug"},
      {3, "put", "writing elsewhere", OperationErrorKind::DraftRefused, DeviceRefusal::Busy, "writing elsewhere",
       "draft put refused (Busy): writing elsewhere"},
      {4, "list", "", OperationErrorKind::DraftRefused, DeviceRefusal::WireLocked, "",
       "draft list refused (WireLocked)"},
      {5, "shred", "", OperationErrorKind::DraftRefused, DeviceRefusal::DeviceLocked, "",
       "draft shred refused (DeviceLocked)"},
      {6, "open", "", OperationErrorKind::DraftRefused, DeviceRefusal::OpenInEditor, "",
       "draft open refused (OpenInEditor)"},
      {10, "replace", "disk full", OperationErrorKind::DraftRefused, DeviceRefusal::Failed, "disk full",
       "draft replace refused (Failed): disk full"},
      // The device does not implement the operation: the detail is dropped.
      {9, "archive", "ignored", OperationErrorKind::Unsupported, std::nullopt, "",
       "this device does not implement draft archive"},
      {9, "shred", "", OperationErrorKind::Unsupported, std::nullopt, "", "this device does not implement draft shred"},
      // Statuses that are no refusal where they are not expected.
      {7, "put", "", OperationErrorKind::DraftRefused, DeviceRefusal::Failed,
       "the device answered DRAFT_STATUS_SESSION_LOST to a draft put",
       "draft put refused (Failed): the device answered DRAFT_STATUS_SESSION_LOST to a draft put"},
      {7, "put", "second time", OperationErrorKind::DraftRefused, DeviceRefusal::Failed,
       "the device answered DRAFT_STATUS_SESSION_LOST to a draft put: second time",
       "draft put refused (Failed): the device answered DRAFT_STATUS_SESSION_LOST to a draft put: second time"},
      {8, "archive", "", OperationErrorKind::DraftRefused, DeviceRefusal::Failed,
       "the device answered DRAFT_STATUS_UNCONFIRMED to a draft archive",
       "draft archive refused (Failed): the device answered DRAFT_STATUS_UNCONFIRMED to a draft archive"},
      {1, "open", "", OperationErrorKind::DraftRefused, DeviceRefusal::Failed,
       "the device answered DRAFT_STATUS_OK to a draft open",
       "draft open refused (Failed): the device answered DRAFT_STATUS_OK to a draft open"},
      // No verdict: 0 and everything above the last code.
      {0, "open", "", OperationErrorKind::DraftRefused, DeviceRefusal::Failed, "the device gave no verdict (status 0)",
       "draft open refused (Failed): the device gave no verdict (status 0)"},
      {11, "get", "", OperationErrorKind::DraftRefused, DeviceRefusal::Failed, "the device gave no verdict (status 11)",
       "draft get refused (Failed): the device gave no verdict (status 11)"},
      {4294967295u, "list", "odd", OperationErrorKind::DraftRefused, DeviceRefusal::Failed,
       "the device gave no verdict (status 4294967295): odd",
       "draft list refused (Failed): the device gave no verdict (status 4294967295): odd"},
  };
  for (const auto& c : cases) {
    // The checks below don't say which row they are on, so the trace adds the status, operation
    // and detail to a failure.
    SCOPED_TRACE(testing::Message() << "status " << c.status << " op " << c.op << " detail '" << c.detail << "'");
    const auto error = lib::draft_status_error(c.op, c.status, c.detail);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.display(), c.text);
    // Reads the refusal back out of the error. For status 9 the kind is Unsupported, so there must
    // be none.
    EXPECT_EQ(draft_refusal(error), c.refusal);
    EXPECT_EQ(error.draft.detail, c.error_detail);
    // A status answer doesn't say which draft it was about, so the slug stays absent whatever the
    // status.
    EXPECT_EQ(error.draft.slug, std::nullopt);
  }
}

TEST(DraftStatusError, StatusNamesAndRefusalForms) {
  // 0, 11 and 4294967295 share one name, so a name can't be turned back into its number. That is
  // why the error for such a status spells the number out in its detail.
  const std::vector<std::pair<DraftStatus, std::string_view>> names = {
      {0, "DRAFT_STATUS_UNKNOWN"},           {1, "DRAFT_STATUS_OK"},
      {2, "DRAFT_STATUS_NOT_FOUND"},         {3, "DRAFT_STATUS_BUSY"},
      {4, "DRAFT_STATUS_WIRE_LOCKED"},       {5, "DRAFT_STATUS_DEVICE_LOCKED"},
      {6, "DRAFT_STATUS_OPEN_IN_EDITOR"},    {7, "DRAFT_STATUS_SESSION_LOST"},
      {8, "DRAFT_STATUS_UNCONFIRMED"},       {9, "DRAFT_STATUS_UNSUPPORTED"},
      {10, "DRAFT_STATUS_FAILED"},           {11, "DRAFT_STATUS_UNKNOWN"},
      {4294967295u, "DRAFT_STATUS_UNKNOWN"},
  };
  for (const auto& [status, name] : names) EXPECT_EQ(draft_status_name(status), name) << status;

  // One refusal in its four forms: the number an operation error stores, the enumerator, the word
  // used in messages and the JSON name.
  struct Forms {
    std::uint8_t index;
    DeviceRefusal refusal;
    std::string_view text;
    std::string_view json;
  };
  const std::vector<Forms> forms = {
      {0, DeviceRefusal::WireLocked, "WireLocked", "wire_locked"},
      {1, DeviceRefusal::DeviceLocked, "DeviceLocked", "device_locked"},
      {2, DeviceRefusal::OpenInEditor, "OpenInEditor", "open_in_editor"},
      {3, DeviceRefusal::NotFound, "NotFound", "not_found"},
      {4, DeviceRefusal::Busy, "Busy", "busy"},
      {5, DeviceRefusal::Unreadable, "Unreadable", "unreadable"},
      {6, DeviceRefusal::Failed, "Failed", "failed"},
  };
  for (const auto& f : forms) {
    // Pins the enumerators' own values, so reordering them fails here. The stored number would
    // otherwise come to mean another refusal.
    EXPECT_EQ(static_cast<std::uint8_t>(f.refusal), f.index);
    EXPECT_EQ(refusal_from_index(f.index), f.refusal);
    EXPECT_EQ(refusal_text(f.refusal), f.text);
    EXPECT_EQ(refusal_json(f.refusal), f.json);
  }
  // 7 is the first index past the last refusal. It reads as Failed instead of becoming an
  // enumerator that doesn't exist.
  EXPECT_EQ(refusal_from_index(7), DeviceRefusal::Failed);
  // No status stands for Unreadable.
  for (DraftStatus status = 0; status <= 12; ++status) EXPECT_NE(refusal_for_status(status), DeviceRefusal::Unreadable);
}

TEST(DraftsErrorTypes, MessagesFieldsAndDiagnosticForms) {
  // Built directly, since the status table can't produce this refusal.
  const DraftRefused unreadable{"get", DeviceRefusal::Unreadable, ""};
  // An empty detail drops the colon from the message, while the diagnostic form below still shows
  // the field as an empty string.
  EXPECT_EQ(unreadable.message(), "draft get refused (Unreadable)");
  EXPECT_EQ(unreadable.diagnostic(), R"(DraftRefused { op: "get", refusal: Unreadable, detail: "" })");
  const auto carried = unreadable.to_operation_error();
  EXPECT_EQ(carried.kind, OperationErrorKind::DraftRefused);
  // The operation error holds the refusal as its index, 5 for Unreadable, and draft_refusal turns
  // that back into the enumerator.
  EXPECT_EQ(carried.draft.refusal, 5);
  EXPECT_EQ(draft_refusal(carried), DeviceRefusal::Unreadable);

  const DraftChanged changed{"notes-3"};
  EXPECT_EQ(changed.message(), "draft notes-3 changed on the device while it was read");
  EXPECT_EQ(changed.diagnostic(), R"(DraftChanged { slug: "notes-3" })");
  const auto changed_error = changed.to_operation_error();
  EXPECT_EQ(changed_error.kind, OperationErrorKind::DraftChanged);
  EXPECT_EQ(changed_error.display(), changed.message());
  EXPECT_EQ(changed_error.draft.slug, "notes-3");
  // A changed draft is a kind of its own and not a refusal, so asking it for one gives nothing,
  // although the error does carry draft data.
  EXPECT_EQ(draft_refusal(changed_error), std::nullopt);

  // The slug is absent when none or an empty one is given, and never appears in the message.
  struct Unconfirmed {
    std::optional<std::string> slug;
    // What slug() must return afterwards: an empty string given as the slug is stored as no slug,
    // so a caller has one absent case to test for.
    std::optional<std::string> kept;
    std::string diagnostic;
  };
  const std::vector<Unconfirmed> unconfirmed = {
      {std::nullopt, std::nullopt, R"(DraftPutUnconfirmed { slug: None, detail: "commit timed out" })"},
      {std::string(), std::nullopt, R"(DraftPutUnconfirmed { slug: None, detail: "commit timed out" })"},
      {std::string("a-1"), std::string("a-1"),
       R"(DraftPutUnconfirmed { slug: Some("a-1"), detail: "commit timed out" })"},
  };
  for (const auto& u : unconfirmed) {
    const DraftPutUnconfirmed error(u.slug, "commit timed out");
    EXPECT_EQ(error.slug(), u.kept);
    // The text is the same for the three rows. The slug has to be taken from the error's own
    // field, which the conversion below must carry over.
    EXPECT_EQ(error.message(),
              "the device did not confirm the draft write, so it may or may not have been saved (commit timed out)");
    EXPECT_EQ(error.diagnostic(), u.diagnostic);
    const auto operation_error = error.to_operation_error();
    EXPECT_EQ(operation_error.kind, OperationErrorKind::DraftWriteUnconfirmed);
    EXPECT_EQ(operation_error.display(), error.message());
    EXPECT_EQ(operation_error.draft.slug, u.kept);
    EXPECT_EQ(operation_error.draft.detail, "commit timed out");
  }

  EXPECT_EQ(UsbDriveInUse{}.display(), "the computer is still using the device's drive");
  EXPECT_EQ(UsbDriveEjectFailure{UsbDriveEjectFailure::NotEjected{"busy"}}.display(),
            "the device's drive wasn't ejected: busy");

  // Gives the same kind as status 9 does, so a caller can handle an operation the firmware doesn't
  // advertise and one the device turns down as unimplemented alike.
  const auto lacking = firmware_lacks("drafts-open");
  EXPECT_EQ(lacking,
            (dd::OperationError{OperationErrorKind::Unsupported, "device firmware does not advertise drafts-open"}));
}

}  // namespace
}  // namespace scrivanta::drafting_driver
