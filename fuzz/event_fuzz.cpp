// Event frames as the OneBot side sends them, through decoding and dispatch
// to a few matchers of every kind. The handlers answer through a caller that
// sends nothing. Nothing may crash, hang or leak; a failure ends its event
// with a log line, which is silenced here.

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantle/detail/dispatch.h"
#include "vantle/engine.h"
#include "vantle/log.h"
#include "vantle/rules.h"

namespace {

class QuietCaller final : public vantle::APICaller {
 public:
  std::pair<vantle::APIResponse, vantle::MaybeError> CallApi(vantle::APIRequest) override {
    vantle::APIResponse response;
    response.Status = "ok";
    response.Data = vantle::Json{{"message_id", 1}};
    return {response, std::nullopt};
  }
};

vantle::Task<void> answerWithCaptures(vantle::Ctx& ctx) {
  std::string reply;
  if (const auto* captures = ctx.State.Get<std::vector<std::string>>("regex_matched")) {
    for (const auto& c : *captures) reply += c;
  }
  co_await ctx.Send(reply + ctx.MessageString());
}

void registerMatchers() {
  using namespace vantle;
  OnCommand("echo")->Handle(answerWithCaptures);
  OnRegex("^问(.*)答([\\s\\S]*)$")->Handle(answerWithCaptures);
  OnPrefixGroup({"查", "搜索"}, {OnlyToMe})->Handle(answerWithCaptures);
  OnSuffix("吗")->SetBlock(false)->Handle(answerWithCaptures);
  OnKeywordGroup({"天气", "[CQ:at"})->SetBlock(false)->Handle(answerWithCaptures);
  OnFullMatchGroup({"帮助", "help"}, {OnlyGroup})->Handle([](Ctx& ctx) -> Task<void> {
    co_await ctx.SendChain(message::Text("帮助"), message::Text(ctx.Event->RawMessage));
  });
  OnMessage({AdminPermission})->SetBlock(false)->SetPriority(50)->Handle([](Ctx& ctx) -> Task<void> {
    co_await ctx.GetGroupMemberInfo(ctx.Event->GroupID, ctx.Event->UserID, false);
  });
  OnNotice()->SetBlock(false)->Handle([](Ctx& ctx) -> Task<void> {
    if (ctx.Event->IsToMe) co_await ctx.Send(std::string("戳"));
  });
  OnRequest()->Handle([](Ctx& ctx) -> Task<void> {
    co_await ctx.SetFriendAddRequest(ctx.Event->Flag, true, "");
  });
  OnMetaEvent()->SetPriority(0)->Handle([](Ctx&) -> Task<void> { co_return; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vantle::log::SetStderr(false);  // lines are still formatted, not written
  registerMatchers();
  vantle::loop::EnsureRunning();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto caller = std::make_shared<QuietCaller>();
  // The dispatch runs on the loop; this waits for the walk to reach its end
  // or its first wait.
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  std::promise<void> walked;
  vantle::loop::Post([&] {
    vantle::detail::processEvent(frame, caller);
    walked.set_value();
  });
  walked.get_future().wait();
  return 0;
}
