/*
 * Picks the name to show for a device: the reported name wins, otherwise the word for its model,
 * followed by the label in brackets when there is one.
 */
#include "scrivanta/drafting_driver/session_base.hpp"

namespace scrivanta::drafting_driver {

std::string drafting_display_name(DraftingModel model, const ReportedName& reported,
                                  const std::optional<std::string>& label) {
  if (auto name = reported.get()) return *name;
  const char* word = "Sarnetor";
  if (model == DraftingModel::Ostrel)
    word = "Ostrel";
  else if (model == DraftingModel::Wendal)
    word = "Wendal";
  if (!label) return word;
  return std::string(word) + " (" + *label + ")";
}

}  // namespace scrivanta::drafting_driver
