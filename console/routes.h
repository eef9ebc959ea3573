// The console's JSON interface as the parts behind its pages see it: each
// part (status, log, learned replies, reminders, switches, sandbox) adds its
// routes, the server does the rest (sign-in, the CSRF check, limits, the
// encoding of the answer).
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vantle/async.h"

namespace vantle::console {

struct ApiRequest {
  std::string Method;  // "GET", "POST" or "DELETE"
  std::string Path;    // for example "/api/learned", without the query
  // The decoded query parameters.
  std::map<std::string, std::string, std::less<>> Query;
  // The parsed body of a POST or DELETE (a JSON object); null for a GET.
  nlohmann::json Body;
};

// Sent as application/json. A refusal is a 4xx with {"error": "<code>",
// "message": "<the same for a person, in Chinese>"}; a failure told to a
// chat user (a save that failed) is told the same way here, in the same
// words, as both.
struct ApiReply {
  int Status = 200;
  nlohmann::json Body = nlohmann::json::object();
};

// Runs on the loop, as a handler does: it may co_await (the blocking pool,
// the web, the engine) and never blocks the loop.
using ApiHandler = std::function<Task<ApiReply>(ApiRequest)>;

// Adds a route, exact path, at start-up before the console listens. GET
// reads; any other method changes, and the server lets it through only with
// a signed-in session and its CSRF token: handlers check neither. A route
// never answers a secret of the settings.
void AddApi(std::string method, std::string path, ApiHandler handler);

// A live push to every open page: one named server-sent event ("status",
// "log", "sandbox", ...) with data as its JSON text. On the loop; a page that
// reads too slowly loses pushes, the bot never waits for it. Does nothing
// while the console is off.
void Publish(std::string_view event, const nlohmann::json& data);

}  // namespace vantle::console
