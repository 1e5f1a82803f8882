#pragma once
// The phase of one connection: who drives its stream now, and whether the connection is over.
// Everything that reads or changes it runs on the connection's strand.
//
//   ConnectionPhase phase;               // Serving: the loop runs its first pass
//   phase.enter(Phase::Parked);          // the loop sleeps on its bell
//   phase.enter(Phase::ReaderWriting);   // the reader served a message; the client takes the answer slowly
//   phase.writing();                     // true: the idle time stands still, answers wait their turn
//
// A transition the table below does not allow is an impossible state of the connection core: it
// stops the process with the two phases named, rather than let two writers share the stream.

#include <cstdint>
#include <string_view>

namespace scrivanta::ipc_server::transport {

enum class Phase : std::uint8_t {
  Serving,                  // the loop runs a pass; the reader queues what it reads
  Parked,                   // the loop sleeps on its bell; the reader may serve a message itself
  LoopWriting,              // the loop waits for the client to take a write
  ReaderWriting,            // the reader waits for the client to take an answer; the loop keeps out
  ReaderWritingLoopWanted,  // the same, and the loop was rung meanwhile: the reader rings it again
  Ended,                    // the loop is over; nothing starts any more
};

std::string_view phase_name(Phase phase);

// Serving -> Parked | LoopWriting | Ended; Parked -> Serving | ReaderWriting | Ended;
// LoopWriting -> Serving | Ended; ReaderWriting -> ReaderWritingLoopWanted | Parked | Ended;
// ReaderWritingLoopWanted -> Parked | Ended; nothing leaves Ended.
constexpr bool transition_allowed(Phase from, Phase to) {
  switch (from) {
    case Phase::Serving: return to == Phase::Parked || to == Phase::LoopWriting || to == Phase::Ended;
    case Phase::Parked: return to == Phase::Serving || to == Phase::ReaderWriting || to == Phase::Ended;
    case Phase::LoopWriting: return to == Phase::Serving || to == Phase::Ended;
    case Phase::ReaderWriting: return to == Phase::ReaderWritingLoopWanted || to == Phase::Parked || to == Phase::Ended;
    case Phase::ReaderWritingLoopWanted: return to == Phase::Parked || to == Phase::Ended;
    case Phase::Ended: return false;
  }
  return false;
}

// Logs "connection phase: illegal transition from <from> to <to>" and stops the process.
[[noreturn]] void illegal_transition(Phase from, Phase to);

class ConnectionPhase {
 public:
  Phase current() const { return phase_; }
  bool is(Phase phase) const { return phase_ == phase; }
  bool ended() const { return phase_ == Phase::Ended; }
  // A write waits for the client, whoever started it.
  bool writing() const {
    return phase_ == Phase::LoopWriting || phase_ == Phase::ReaderWriting || phase_ == Phase::ReaderWritingLoopWanted;
  }
  bool reader_writing() const { return phase_ == Phase::ReaderWriting || phase_ == Phase::ReaderWritingLoopWanted; }

  void enter(Phase to) {
    if (!transition_allowed(phase_, to)) illegal_transition(phase_, to);
    phase_ = to;
  }

 private:
  Phase phase_ = Phase::Serving;
};

}  // namespace scrivanta::ipc_server::transport
