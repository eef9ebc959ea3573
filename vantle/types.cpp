#include "vantle/types.h"

#include "vantle/completion.h"

namespace vantle {
namespace {

Config& runningConfig() {
  static Config* config = new Config;
  return *config;
}

}  // namespace

std::string User::Name() const {
  if (!AnonymousName.empty()) return AnonymousName;
  if (!Card.empty()) return Card;
  if (!NickName.empty()) return NickName;
  return std::to_string(ID);
}

std::string User::String() const {
  if (Title.empty()) return Name();
  return "[" + Title + "]" + Name();
}

std::pair<std::string, MaybeError> SerializeRequest(const APIRequest& request) {
  try {
    std::string out = R"({"action":)";
    out.reserve(256);
    // Text from outside (a page, an answer) may hold bytes that are not
    // UTF-8: they go as U+FFFD rather than failing the whole call.
    json::AppendText(out, Json(request.Action));
    out += R"(,"params":)";
    if (request.ParamsText.empty()) {
      json::AppendText(out, request.Params);
    } else {
      out += request.ParamsText;
    }
    out += R"(,"echo":)";
    out += std::to_string(request.Echo);
    out += '}';
    return {std::move(out), std::nullopt};
  } catch (const std::exception& e) {
    return {std::string(), Error{e.what()}};
  }
}

Task<std::pair<APIResponse, MaybeError>> APICaller::Call(APIRequest request) {
  using Outcome = std::pair<APIResponse, MaybeError>;
  Completion<Outcome> answered([this, &request](Completion<Outcome>::Deliver deliver) {
    PostApi(std::move(request), [deliver = std::move(deliver)](APIResponse r, MaybeError e) {
      deliver(Outcome{std::move(r), std::move(e)});
    });
  });
  co_return co_await answered;
}

const Config& RunningConfig() { return runningConfig(); }

void SetRunningConfig(Config config) { runningConfig() = std::move(config); }

}  // namespace vantle
