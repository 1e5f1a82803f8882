// The shared shape of errors with several cases: each case's own texts, equality by case and
// fields, construction from a case as the errors built on it are written, cases whose payload
// stands on its own elsewhere, and errors shown by one of the two texts only.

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

// A record with texts of its own, held by an error as one of its cases.
struct SharedStatus {
  std::string path;
  std::string display() const { return "cannot store " + path; }
  std::string diagnostic() const { return "Status(\"" + path + "\")"; }
  bool operator==(const SharedStatus&) const = default;
};

struct StoreError : ErrorCases<sample_error::Gone, Named<"Store", SharedStatus>> {
  using Gone = sample_error::Gone;
};

TEST(ErrorCases, NamedCaseHoldsThePayloadAndWrapsItsForm) {
  const StoreError store{SharedStatus{"/d/k.json"}};
  EXPECT_TRUE(store.is<SharedStatus>());
  ASSERT_NE(store.get_if<SharedStatus>(), nullptr);
  EXPECT_EQ(store.get_if<SharedStatus>()->path, "/d/k.json");
  EXPECT_TRUE(std::holds_alternative<SharedStatus>(store.value));
  // The display text is the payload's own, the diagnostic form carries the case's name.
  EXPECT_EQ(store.display(), "cannot store /d/k.json");
  EXPECT_EQ(store.diagnostic(), "Store(Status(\"/d/k.json\"))");
  EXPECT_EQ((StoreError{StoreError::Gone{}}).diagnostic(), "Gone");
  EXPECT_EQ(store, (StoreError{SharedStatus{"/d/k.json"}}));
  EXPECT_NE(store, (StoreError{SharedStatus{"/d/other.json"}}));
}

namespace logged_error {
struct Lost {
  std::string diagnostic() const { return "Lost"; }
  bool operator==(const Lost&) const = default;
};
struct Refused {
  std::string text;
  std::string display() const { return "refused: " + text; }
  bool operator==(const Refused&) const = default;
};
}  // namespace logged_error

// Only logged: every case diagnoses itself, one case has no display text.
struct LoggedError : ErrorCases<logged_error::Lost, Named<"Status", SharedStatus>> {};
// Only shown: no case diagnoses itself.
struct ShownError : ErrorCases<logged_error::Refused, sample_error::Gone> {};

template <class E>
concept HasDisplay = requires(const E& e) {
  e.display();
};
template <class E>
concept HasDiagnostic = requires(const E& e) {
  e.diagnostic();
};

TEST(ErrorCases, OffersOnlyTheTextsAllItsCasesGive) {
  static_assert(!HasDisplay<LoggedError> && HasDiagnostic<LoggedError>);
  static_assert(HasDisplay<ShownError> && !HasDiagnostic<ShownError>);
  static_assert(HasDisplay<SampleError> && HasDiagnostic<SampleError>);

  const std::pair<LoggedError, std::string> logged[] = {
      {LoggedError{logged_error::Lost{}}, "Lost"},
      {LoggedError{SharedStatus{"a\"b"}}, "Status(Status(\"a\"b\"))"},
  };
  for (const auto& [error, form] : logged) EXPECT_EQ(error.diagnostic(), form);
  EXPECT_EQ((ShownError{logged_error::Refused{"no"}}).display(), "refused: no");
  EXPECT_EQ((ShownError{sample_error::Gone{}}).display(), "the thing is gone");
}

}  // namespace
}  // namespace scrivanta::protocol
