// The event loop: posting to it, its timers, and running and stopping it.
#pragma once

#include <chrono>
#include <functional>

#include "vantle/task.h"

namespace vantle {

// One thread runs the connections, the dispatch and the handlers.
namespace loop {

// Runs fn on the loop thread, after what is queued there; from any thread.
void Post(std::function<void()> fn);
// Whether the calling thread is the loop thread.
bool InLoop();
// Whether a loop thread runs and it is not the calling one.
bool OffLoop();
// Runs fn on the loop thread once d has passed; from the loop thread.
// (Asio's timers take any duration; a longer one than some centuries would
// overflow, so callers bound theirs.)
void After(std::chrono::steady_clock::duration d, std::function<void()> fn);
// Suspends for d on the loop (a zero or negative d still yields once).
Task<void> Sleep(std::chrono::steady_clock::duration d);

// Runs the loop on the calling thread until Stop; for the program and tests.
void Run();
void Stop();
// Starts a thread that runs the loop, unless one runs; for tests and for
// parts that need a running loop before the program runs it.
void EnsureRunning();
// Stops the loop thread that EnsureRunning started and the blocking pool's
// threads, and waits for them. For the end of a test or a tool, before
// static objects are destroyed: a handler still running then would use
// objects already gone. Nothing runs on the loop afterwards.
void Finish();

}  // namespace loop

}  // namespace vantle
