#pragma once
// The order statistics the benchmarks' closing summaries print, and the goals they check.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace scrivanta::bench {

// The middle sample (the mean of the two middle ones for an even count); 0 for no samples.
inline double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t middle = samples.size() / 2;
  return samples.size() % 2 != 0 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

// The sample `fraction` of the way from the smallest to the largest of samples already sorted
// (0.5 the median, 0.99 the 99th percentile, 1 the largest), nearest rank; 0 for no samples.
template <typename Sample>
double percentile_of_sorted(const std::vector<Sample>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[std::min(rank, sorted.size() - 1)]);
}

// Whether a figure a summary checked against its goal missed it; the bench's main then exits 1, so
// that a run which misses a goal fails where it runs, beside the figures it printed.
inline bool& goal_missed() {
  static bool missed = false;
  return missed;
}

// Records whether a figure met its goal and gives the word the summary prints beside the figure.
inline const char* goal(bool met) {
  if (!met) goal_missed() = true;
  return met ? "met" : "missed";
}

// What a bench's main returns once its summaries are printed: 1, with a line saying so, when a
// goal was missed.
inline int goals_exit_code() {
  if (goal_missed()) std::printf("goal missed\n");
  // What the summary printed stays beside the verdict even when a helper thread ends the process
  // before stdio is flushed at exit.
  std::fflush(stdout);
  return goal_missed() ? 1 : 0;
}

}  // namespace scrivanta::bench
