// What a plugin uses of the framework, in one include: the engines and the
// matcher constructors, rules, the per-event Ctx with its sends, typed API
// calls and waits, messages and CQ segments, the loop's coroutines (Task,
// Spawn, Blocking, sleeps, channels), the web client, settings declarations,
// logging, text and JSON helpers, the digests, the time-to-live cache and
// the rate limiter.
//
// Names under vantle::detail that these headers bring along are the
// framework's own: a plugin never names them. A plugin that speaks a
// protocol of its own on the loop adds vantle/loop_io.h and the TLS layer
// (vantle/tls/tls.h) to this.
#pragma once

#include "vantle/blocking.h"
#include "vantle/bot.h"
#include "vantle/channel.h"
#include "vantle/completion.h"
#include "vantle/context.h"
#include "vantle/declare.h"
#include "vantle/engine.h"
#include "vantle/event_channel.h"
#include "vantle/extension/rate/rate.h"
#include "vantle/extension/ttl/clock.h"
#include "vantle/json.h"
#include "vantle/library.h"
#include "vantle/log.h"
#include "vantle/loop.h"
#include "vantle/matcher.h"
#include "vantle/media.h"
#include "vantle/message/message.h"
#include "vantle/net/http.h"
#include "vantle/rules.h"
#include "vantle/settings.h"
#include "vantle/task.h"
#include "vantle/text/text.h"
#include "vantle/tls/crypto.h"
#include "vantle/types.h"
