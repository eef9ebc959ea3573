// The loop's coroutine parts in one include: the task, the loop, awaited
// callbacks, blocking work and the channel.
#pragma once

#include "vantle/blocking.h"
#include "vantle/channel.h"
#include "vantle/completion.h"
#include "vantle/loop.h"
#include "vantle/task.h"
