// The machine's runnable threads, read from the kernel's load-average text.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/platform/os/spare_cpu.hpp"

namespace os = scrivanta::platform::os;

namespace {

TEST(RunnableThreads, ComeFromTheFourthFieldBeforeItsSlash) {
  struct Case {
    std::string_view text;
    std::optional<long> runnable;
  };
  const Case cases[] = {
      {"0.41 0.52 0.60 3/1234 5678\n", 3},
      {"12.00 8.50 4.25 17/980 4411\n", 17},
      {"0.00 0.00 0.00 1/1 1", 1},
      // Not of the kernel's form: no fourth field, no slash, no number, a sign.
      {"0.41 0.52 0.60", std::nullopt},
      {"0.41 0.52 0.60 ", std::nullopt},
      {"0.41 0.52 0.60 3", std::nullopt},
      {"0.41 0.52 0.60 3 1234", std::nullopt},
      {"0.41 0.52 0.60 /1234 5678", std::nullopt},
      {"0.41 0.52 0.60 -3/1234 5678", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::runnable_threads(c.text), c.runnable) << c.text;
  }
}

TEST(SpareCpu, ReadsThisMachinesCount) {
  // The reading itself: the kernel's file parses, and counts at least the thread that reads it.
  std::ifstream file("/proc/loadavg");
  std::string text;
  std::getline(file, text);
  const auto runnable = os::runnable_threads(text);
  ASSERT_TRUE(runnable) << text;
  EXPECT_GE(*runnable, 1);
  // Asked twice: the file kept open gives a fresh reading each time, and never throws.
  (void)os::spare_cpu();
  (void)os::spare_cpu();
}

}  // namespace
