// The shared shape of errors with several cases: each case's own texts, equality by case and
// fields, and construction from a case as the errors built on it are written.

#include <gtest/gtest.h>

#include "scrivanta/protocol/error_cases.hpp"

namespace scrivanta::protocol {
namespace {

namespace sample_error {
struct Gone {
  std::string display() const { return "the thing is gone"; }
  std::string diagnostic() const { return "Gone"; }
  bool operator==(const Gone&) const = default;
};
struct Failed {
  std::string reason;
  std::string display() const { return "the thing failed: " + reason; }
  std::string diagnostic() const { return "Failed(\"" + reason + "\")"; }
  bool operator==(const Failed&) const = default;
};
}  // namespace sample_error

struct SampleError : ErrorCases<sample_error::Gone, sample_error::Failed> {
  using Gone = sample_error::Gone;
  using Failed = sample_error::Failed;
};

TEST(ErrorCases, EachCaseGivesItsOwnTexts) {
  struct Case {
    SampleError error;
    std::string display, diagnostic;
    bool gone;
  } cases[] = {
      {SampleError{SampleError::Gone{}}, "the thing is gone", "Gone", true},
      {SampleError{SampleError::Failed{"disk full"}}, "the thing failed: disk full", "Failed(\"disk full\")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    EXPECT_EQ(c.error.is<SampleError::Gone>(), c.gone);
    EXPECT_EQ(c.error.get_if<SampleError::Failed>() != nullptr, !c.gone);
  }
}

TEST(ErrorCases, EqualByCaseAndFields) {
  const SampleError a{SampleError::Failed{"x"}};
  EXPECT_EQ(a, (SampleError{SampleError::Failed{"x"}}));
  EXPECT_NE(a, (SampleError{SampleError::Failed{"y"}}));
  EXPECT_NE(a, (SampleError{SampleError::Gone{}}));
}

}  // namespace
}  // namespace scrivanta::protocol
