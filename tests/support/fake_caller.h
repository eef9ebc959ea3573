// An APICaller that records every request and answers from a script, for
// dispatch and API tests that need no connection.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "vantle/types.h"

namespace vantle::testing {

class FakeCaller : public APICaller {
 public:
  using Responder = std::function<std::pair<APIResponse, MaybeError>(const APIRequest&)>;

  // Without a responder every call succeeds with data {"message_id": n},
  // n counting from 1.
  explicit FakeCaller(Responder responder = nullptr) : responder_(std::move(responder)) {}

  std::pair<APIResponse, MaybeError> CallApi(APIRequest request) override {
    std::lock_guard lock(mu_);
    request.Echo = ++echo_;
    requests_.push_back(request);
    if (responder_) return responder_(request);
    APIResponse rsp;
    rsp.Status = "ok";
    rsp.Data = Json{{"message_id", static_cast<int64_t>(echo_)}};
    rsp.Echo = echo_;
    return {rsp, std::nullopt};
  }

  std::vector<APIRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  mutable std::mutex mu_;
  Responder responder_;
  std::vector<APIRequest> requests_;
  uint64_t echo_ = 0;
};

}  // namespace vantle::testing
