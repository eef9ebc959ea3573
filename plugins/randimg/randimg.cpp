#include "plugins/randimg/randimg.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "plugins/common/msgext.h"
#include "plugins/common/parts.h"
#include "plugins/common/text.h"
#include "vantle/message/message.h"
#include "vantle/rules.h"

namespace randimg {
namespace {

using vantle::Ctx;

struct State {
  // Set while a post waits for its answer; later requests are refused, not
  // queued.
  std::atomic_flag busy;
  std::mutex mu;
  std::string url;

  std::string address() {
    std::lock_guard lock(mu);
    return url;
  }
  void setAddress(std::string to) {
    std::lock_guard lock(mu);
    url = std::move(to);
  }
};

// Clears the flag however the post ends.
struct Release {
  std::atomic_flag& flag;
  ~Release() { flag.clear(); }
};

}  // namespace

bool AcceptableUrl(const std::string& url) { return url.size() >= 4 && url.starts_with("http"); }

namespace {

const vantle::settings::Schema<Options>& schema() {
  static const auto s = vantle::settings::Schema<Options>("random_image")
                            .Text("url", &Options::Url,
                                  "The address of a service that answers every request with a "
                                  "picture; the OneBot implementation fetches it for each post. "
                                  "Super users can change it until the bot stops.")
                            .Check(AcceptableUrl, "must begin with \"http\"");
  return s;
}

}  // namespace

vantle::settings::Section Settings() { return schema().Section(); }

Options OptionsFrom(const vantle::settings::Values& values) { return schema().From(values); }

void Register(vantle::Engine& owner, const Options& options) {
  vantle::Engine& engine = owner.Part(parts::kRandomImage);
  auto state = std::make_shared<State>();
  state->url = options.Url;

  engine.OnRegex("^设置随机图片网址(.*)$", {vantle::SuperUserPermission})
      ->SetBlock(true)
      ->SetPriority(20)
      ->Handle([state](Ctx& ctx) {
        // The raw message is CQ text: "&" of an address arrives as "&amp;".
        std::string url = vantle::message::UnescapeCQText(utils::Capture(ctx, 1));
        if (!AcceptableUrl(url)) {
          ctx.Send(std::string("URL非法!"));
          return;
        }
        state->setAddress(std::move(url));
      });

  engine.OnFullMatchGroup({"随机图片"})->SetBlock(true)->SetPriority(24)->Handle([state](Ctx& ctx) {
    if (state->busy.test_and_set()) {
      ctx.Send(std::string("请稍后再试哦"));
      return;
    }
    Release release{state->busy};
    // As a list of one segment: a bare segment object is not a message every
    // implementation reads.
    ctx.Send(std::vector{msgext::ImageNoCache(state->address())});
  });
}

}  // namespace randimg
