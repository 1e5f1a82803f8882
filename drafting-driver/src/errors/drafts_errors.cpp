#include "scrivanta/drafting_driver/drafts_errors.hpp"

#include <fmt/format.h>

#include "scrivanta/protocol/diagnostic.hpp"

namespace scrivanta::drafting_driver {

namespace diag = protocol::diag;

std::string DraftRefused::message() const {
  std::string text = fmt::format("draft {} refused ({})", op, refusal_text(refusal));
  if (!detail.empty()) text += ": " + detail;
  return text;
}

std::string DraftRefused::diagnostic() const {
  return diag::Fields("DraftRefused")
      .field("op", diag::text(op))
      .field("refusal", std::string(refusal_text(refusal)))
      .field("detail", diag::text(detail))
      .finish();
}

dd::OperationError DraftRefused::to_operation_error() const {
  dd::DraftErrorFields fields;
  fields.refusal = static_cast<std::uint8_t>(refusal);
  fields.detail = detail;
  return {dd::OperationErrorKind::DraftRefused, message(), std::move(fields)};
}

std::string DraftChanged::message() const {
  return fmt::format("draft {} changed on the device while it was read", slug);
}

std::string DraftChanged::diagnostic() const {
  return diag::Fields("DraftChanged").field("slug", diag::text(slug)).finish();
}

dd::OperationError DraftChanged::to_operation_error() const {
  dd::DraftErrorFields fields;
  fields.slug = slug;
  return {dd::OperationErrorKind::DraftChanged, message(), std::move(fields)};
}

DraftPutUnconfirmed::DraftPutUnconfirmed(std::optional<std::string> slug, std::string detail)
    : slug_(slug && !slug->empty() ? std::move(slug) : std::nullopt), detail_(std::move(detail)) {}

std::string DraftPutUnconfirmed::message() const {
  return fmt::format("the device did not confirm the draft write, so it may or may not have been saved ({})", detail_);
}

std::string DraftPutUnconfirmed::diagnostic() const {
  return diag::Fields("DraftPutUnconfirmed")
      .field("slug", diag::optional(slug_))
      .field("detail", diag::text(detail_))
      .finish();
}

dd::OperationError DraftPutUnconfirmed::to_operation_error() const {
  dd::DraftErrorFields fields;
  fields.slug = slug_;
  fields.detail = detail_;
  return {dd::OperationErrorKind::DraftWriteUnconfirmed, message(), std::move(fields)};
}

dd::OperationError firmware_lacks(std::string_view capability) {
  return {dd::OperationErrorKind::Unsupported, fmt::format("device firmware does not advertise {}", capability)};
}

std::optional<DeviceRefusal> draft_refusal(const dd::OperationError& error) {
  if (error.kind != dd::OperationErrorKind::DraftRefused) return std::nullopt;
  return refusal_from_index(error.draft.refusal);
}

namespace lib {

dd::OperationError draft_status_error(std::string_view op, DraftStatus status, std::string detail) {
  if (auto refusal = refusal_for_status(status))
    return DraftRefused{op, *refusal, std::move(detail)}.to_operation_error();
  if (status == kDraftStatusUnsupported) return dd::unsupported_operation(fmt::format("draft {}", op));
  std::string verdict =
      status == kDraftStatusOk || status == kDraftStatusSessionLost || status == kDraftStatusUnconfirmed
          ? fmt::format("the device answered {} to a draft {}", draft_status_name(status), op)
          : fmt::format("the device gave no verdict (status {})", status);
  if (!detail.empty()) verdict += ": " + detail;
  return DraftRefused{op, DeviceRefusal::Failed, std::move(verdict)}.to_operation_error();
}

}  // namespace lib

}  // namespace scrivanta::drafting_driver
