#include "plugins/randimg/randimg.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/common/msgext.h"
#include "plugins/common/sandbox.h"
#include "plugins/common/text.h"
#include "vantle/plugin.h"

namespace randimg {
namespace {

using vantle::Ctx;

// Touched only on the loop: no lock.
struct State {
  // Set while a post waits for its answer; later requests are refused, not
  // queued.
  bool busy = false;
  std::string url;
};

// Clears the flag however the post ends.
struct Release {
  bool& flag;
  ~Release() { flag = false; }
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
  vantle::Engine& engine = owner.Part(kPart);
  auto state = std::make_shared<State>();
  state->url = options.Url;

  engine.OnRegex("^设置随机图片网址(.*)$", {vantle::SuperUserPermission})
      ->SetBlock(true)
      ->SetPriority(20)
      ->Handle([state](Ctx& ctx) -> vantle::Task<void> {
        if (utils::FromSandbox(ctx)) {
          co_await ctx.Send(std::string(utils::kNoSandboxImageUrl));
          co_return;
        }
        // The raw message is CQ text: "&" of an address arrives as "&amp;".
        std::string url = vantle::message::UnescapeCQText(utils::Capture(ctx, 1));
        if (!AcceptableUrl(url)) {
          co_await ctx.Send(std::string("URL非法!"));
          co_return;
        }
        state->url = std::move(url);
      });

  engine.OnFullMatchGroup({"随机图片"})
      ->SetBlock(true)
      ->SetPriority(24)
      ->Handle([state](Ctx& ctx) -> vantle::Task<void> {
        if (state->busy) {
          co_await ctx.Send(std::string("请稍后再试哦"));
          co_return;
        }
        state->busy = true;
        Release release{state->busy};
        // As a list of one segment: a bare segment object is not a message every
        // implementation reads.
        std::vector<vantle::message::MessageSegment> segments{msgext::ImageNoCache(state->url)};
        co_await ctx.Send(std::move(segments));
      });
}

}  // namespace randimg

VANTLE_PLUGIN(randimg) {
  return {.Name = "random_image",
          .Parts = {{.Name = randimg::kPart, .Help = "发一张随机图片", .Listed = 900}},
          .Sections = {randimg::Settings()},
          .Register = [](vantle::Engine& e, const vantle::settings::Sections& s) {
            randimg::Register(e, randimg::OptionsFrom(s.Of("random_image")));
          }};
}
