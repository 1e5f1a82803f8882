#pragma once
// The order statistics the benchmarks' closing summaries print.
#include <algorithm>
#include <cstddef>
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

}  // namespace scrivanta::bench
