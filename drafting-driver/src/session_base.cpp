#include "scrivanta/korrin_host_core/session_base.hpp"

namespace korrin::host {

std::string drafting_display_name(DraftingModel model, const ReportedName& reported,
                                  const std::optional<std::string>& label) {
  if (auto name = reported.get()) return *name;
  const char* word = "Sarnetor";
  if (model == DraftingModel::Ostrel) word = "Ostrel";
  else if (model == DraftingModel::Wendal) word = "Wendal";
  if (!label) return word;
  return std::string(word) + " (" + *label + ")";
}

}  // namespace korrin::host
