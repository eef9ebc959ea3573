#include "console/signin_code.h"

#include <string>

#include "console/server.h"
#include "console/session.h"
#include "plugins/common/sandbox.h"
#include "vantle/context.h"
#include "vantle/log.h"
#include "vantle/rules.h"

namespace vantle::console {
namespace {

// Before every plugin, so that no other answer follows the code.
constexpr int kPriority = -20;

bool privateAndReal(Ctx& ctx) {
  // A sandbox chat is shown on a console page: a code there would be shown
  // where a guesser might read it.
  return ctx.Event && ctx.Event->MessageType == "private" && !utils::FromSandbox(ctx);
}

Task<void> giveCode(Ctx& ctx) {
  std::optional<std::string> code = NewSignInCode();
  const int64_t user = ctx.Event->UserID;
  std::string text;
  if (!code) {
    text = "控制台没有设密码，登录不需要登录码";
  } else {
    text = "控制台登录码: " + *code +
           "\n10 分钟内有效，只能用一次。在控制台登录页的「登录码」一栏填入它，"
           "连同密码一起登录，别人输错密码不会拖慢你。";
    log::Info("console: a sign-in code was given to {}", user);
  }
  // Sent quietly: the frame holds the code, and the log never does.
  Params params = {{"user_id", user}, {"message", text}};
  co_await ctx.CallQuietly("send_private_msg", std::move(params));
}

}  // namespace

void AddSignInCodeCommand(Engine& engine) {
  engine.OnFullMatch(kSignInCodeCommand, {Rule(privateAndReal), Rule(SuperUserPermission)})
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle(giveCode);
}

}  // namespace vantle::console
