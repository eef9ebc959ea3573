// The engine's limits: the [engine] section of the settings file.
#pragma once

#include <chrono>
#include <cstddef>

#include "vantle/settings.h"

namespace vantle::detail {

struct EngineLimits {
  // Threads of the pool for blocking work (a save on a slow card, a large
  // pattern set): handlers themselves run on the loop and hold no thread
  // while they wait. Each thread is 1 MiB of a 32-bit board's address space.
  std::size_t MaxThreads = 2;
  // The most events of a connection whose walks are under way (handlers
  // waiting for answers; not those waiting for a later event); newer events
  // are dropped, answers never are. About
  // 5 KB each: 2048 are some 10 MB, and minutes of backlog for a bot of a few
  // groups.
  std::size_t MaxQueuedEvents = 2048;
  // How long a wait for later events (Get, Next, Repeat, Take) lasts unless
  // it gives its own limit: a prompt nobody answers ends then.
  std::chrono::seconds WaitLimit{120};
};

// Meant to be set once, at start, before the first event and the first
// blocking job.
void SetEngineLimits(EngineLimits limits);
const EngineLimits& GetEngineLimits();

settings::Section EngineSettings();
EngineLimits EngineLimitsFrom(const settings::Values& values);

}  // namespace vantle::detail
