/*
 * Checks the state machine that says who may write on a connection, the loop or the reader. kLegal
 * is a second, independent list of the allowed steps, and the tests hold ConnectionPhase and
 * transition_allowed() to it in both directions: listed steps work, and the others are refused and
 * stop the process. reach() brings a fresh object to a wanted phase by legal steps alone, so a
 * failure points at the step under test.
 */
#include "scrivanta/ipc_server/connection_phase.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace scrivanta::ipc_server::transport {
namespace {

// The pair loops below run over this list, so a phase missing here would go untested without any
// test failing.
constexpr Phase kAll[] = {
    Phase::Serving, Phase::Parked, Phase::LoopWriting, Phase::ReaderWriting, Phase::ReaderWritingLoopWanted,
    Phase::Ended};

using Step = std::pair<Phase, Phase>;

// What the connection core does: the loop parks and wakes, writes and finishes; the reader takes
// the stream only from a parked loop and gives it back parked; anything may end.
const std::vector<Step> kLegal = {
    {Phase::Serving, Phase::Parked},
    {Phase::Serving, Phase::LoopWriting},
    {Phase::Serving, Phase::Ended},
    {Phase::Parked, Phase::Serving},
    {Phase::Parked, Phase::ReaderWriting},
    {Phase::Parked, Phase::Ended},
    {Phase::LoopWriting, Phase::Serving},
    {Phase::LoopWriting, Phase::Ended},
    {Phase::ReaderWriting, Phase::ReaderWritingLoopWanted},
    {Phase::ReaderWriting, Phase::Parked},
    {Phase::ReaderWriting, Phase::Ended},
    {Phase::ReaderWritingLoopWanted, Phase::Parked},
    {Phase::ReaderWritingLoopWanted, Phase::Ended},
};

bool legal(Phase from, Phase to) {
  for (const auto& [f, t] : kLegal) {
    if (f == from && t == to) return true;
  }
  return false;
}

// A phase reached from the start by legal steps only.
ConnectionPhase reach(Phase target) {
  // Holds the steps after Serving, where a new object starts. ReaderWritingLoopWanted needs three,
  // through Parked and ReaderWriting, because no shorter legal way leads there.
  std::vector<Phase> path;
  switch (target) {
    case Phase::Serving: break;
    case Phase::Parked: path = {Phase::Parked}; break;
    case Phase::LoopWriting: path = {Phase::LoopWriting}; break;
    case Phase::ReaderWriting: path = {Phase::Parked, Phase::ReaderWriting}; break;
    case Phase::ReaderWritingLoopWanted:
      path = {Phase::Parked, Phase::ReaderWriting, Phase::ReaderWritingLoopWanted};
      break;
    case Phase::Ended: path = {Phase::Ended}; break;
  }
  ConnectionPhase phase;
  for (Phase step : path) phase.enter(step);
  return phase;
}

TEST(ConnectionPhase, StartsServingAndTakesEveryLegalStep) {
  EXPECT_TRUE(ConnectionPhase().is(Phase::Serving));
  for (const auto& [from, to] : kLegal) {
    ConnectionPhase phase = reach(from);
    ASSERT_TRUE(phase.is(from)) << phase_name(from);
    phase.enter(to);
    EXPECT_TRUE(phase.is(to)) << phase_name(from) << " -> " << phase_name(to);
  }
}

// Covers 6 x 6 = 36 pairs, of which 13 are legal. A step from a phase to itself is among the 23
// that must be refused.
TEST(ConnectionPhase, TheTableAllowsExactlyTheLegalSteps) {
  for (Phase from : kAll) {
    for (Phase to : kAll) {
      EXPECT_EQ(transition_allowed(from, to), legal(from, to)) << phase_name(from) << " -> " << phase_name(to);
    }
  }
}

TEST(ConnectionPhase, WritingIsTheThreeWaitingPhases) {
  struct Case {
    Phase phase;
    bool writing;
    bool reader_writing;
    bool ended;
  };
  // The columns are what writing(), reader_writing() and ended() must say. A writing reader sets
  // the first two, the loop's own writing only the first.
  const Case cases[] = {
      {Phase::Serving, false, false, false},
      {Phase::Parked, false, false, false},
      {Phase::LoopWriting, true, false, false},
      {Phase::ReaderWriting, true, true, false},
      {Phase::ReaderWritingLoopWanted, true, true, false},
      {Phase::Ended, false, false, true},
  };
  for (const auto& c : cases) {
    const ConnectionPhase phase = reach(c.phase);
    EXPECT_EQ(phase.writing(), c.writing) << phase_name(c.phase);
    EXPECT_EQ(phase.reader_writing(), c.reader_writing) << phase_name(c.phase);
    EXPECT_EQ(phase.ended(), c.ended) << phase_name(c.phase);
  }
}

class IllegalTransition : public ::testing::TestWithParam<Step> {};

TEST_P(IllegalTransition, StopsTheProcessNamingBothPhases) {
  // This style runs the test binary anew for the child process instead of only forking, which
  // matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto [from, to] = GetParam();
  const std::string expected = "connection phase: illegal transition from " + std::string(phase_name(from)) + " to " +
                               std::string(phase_name(to));
  // The whole block runs in the child, so each case starts from a new object and the test process
  // itself lives on.
  EXPECT_DEATH(
      {
        ConnectionPhase phase = reach(from);
        phase.enter(to);
      },
      expected);
}

// Builds the 23 refused pairs from kAll and kLegal. Ended has no legal step out, so 6 of them
// start there.
std::vector<Step> illegal_steps() {
  std::vector<Step> steps;
  for (Phase from : kAll) {
    for (Phase to : kAll) {
      if (!legal(from, to)) steps.emplace_back(from, to);
    }
  }
  return steps;
}

INSTANTIATE_TEST_SUITE_P(EveryPair, IllegalTransition, ::testing::ValuesIn(illegal_steps()),
                         [](const ::testing::TestParamInfo<Step>& info) {
                           // Names each case by its two phases, so a failing pair can be read from
                           // the test's name. GoogleTest needs these names to be unique, which
                           // distinct pairs give.
                           return std::string(phase_name(info.param.first)) + "To" +
                                  std::string(phase_name(info.param.second));
                         });

}  // namespace
}  // namespace scrivanta::ipc_server::transport
