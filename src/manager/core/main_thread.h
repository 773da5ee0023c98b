// Hand-over of work from another thread to the main thread, the one that runs the
// application's event loop.
//
// The caller waits until the work has run. While a HoldHandOvers is alive on the main
// thread (a modal alert is up), work that arrives is held and only runs once the main
// event loop takes it again after the last hold has ended, so that an operation that
// shows an alert goes on with the state it had before the alert.
#pragma once

#include <cstddef>
#include <functional>

// From any thread but the main one; waits until fn has run on the main thread. Runs
// fn at once on the main thread itself; drops it when there is no application object.
void RunOnMainThreadAndWait(std::function<void()> fn);

// Main thread only.
class HoldHandOvers {
 public:
  HoldHandOvers();
  ~HoldHandOvers();
  HoldHandOvers(const HoldHandOvers&) = delete;
  HoldHandOvers& operator=(const HoldHandOvers&) = delete;
};

// Main thread: hand-overs waiting for the holds to end.
std::size_t HeldHandOverCount();
