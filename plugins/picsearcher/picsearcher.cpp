#include "plugins/picsearcher/picsearcher.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include "plugins/common/files.h"
#include "vantle/plugin.h"

namespace picsearcher {
namespace {

using vantle::Ctx;
using vantle::message::Text;
using Urls = std::vector<std::string>;

// Shared by the command's handler and by the listener that waits for a picture.
constexpr int kPriority = 999;
constexpr char kUrls[] = "image_url";

// Reads the id of a replied-to message, which arrives as text; anything but a complete number in
// range gives 0.
int64_t decimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

vantle::Task<bool> hasPicture(Ctx& ctx) {
  const vantle::message::Message* examined = &ctx.Event->Message;
  if (examined->empty()) co_return false;
  // Declared outside the branch because examined may point into it until the loop below is done.
  vantle::Message replied;
  const auto& first = examined->front();
  // Only the first segment is tested for a reply. When it is one, the pictures of the replied-to
  // message are used and those of the message itself are ignored.
  if (first.Type == "reply") {
    const std::string* id = first.Data.Find("id");
    replied = co_await ctx.GetMessage(id != nullptr ? decimal(*id) : 0);
    examined = &replied.Elements;
  }
  Urls urls;
  for (const auto& segment : *examined) {
    if (segment.Type != "image") continue;
    const std::string* url = segment.Data.Find("url");
    // An image segment without an address still counts as a picture, so an empty string keeps its
    // place in the list.
    urls.push_back(url != nullptr ? *url : std::string());
  }
  if (urls.empty()) co_return false;
  ctx.State.Set(kUrls, std::move(urls));
  co_return true;
}

// Takes the shared pointer by value, so the coroutine's own frame keeps the options alive over
// every wait.
vantle::Task<void> search(std::shared_ptr<const Options> p, Ctx& ctx) {
  const Options& options = *p;
  co_await ctx.Send(std::string("少女祈祷中......"));
  const Urls* found = ctx.State.Get<Urls>(kUrls);
  if (found == nullptr) co_return;
  // A copy of its own, so the loop does not depend on the state staying unchanged while it waits
  // for searches and sends.
  const Urls urls = *found;
  for (const std::string& url : urls) {
    options.Print(url);
    // Pictures are handled one after another. An error here, which includes a hit that is not
    // similar enough, is reported to the chat before ascii2d is tried, so one picture can bring
    // two messages.
    auto [hit, error] = co_await SauceNaoSearch(url, options);
    if (!error) {
      co_await ctx.SendChain(std::move(hit));
      continue;
    }
    co_await ctx.SendChain(Text("ERROR: " + error->Text));
    auto [guess, failed] = co_await Ascii2dSearch(url, options);
    Segments answer = failed ? Segments{Text("ERROR: " + failed->Text)} : std::move(guess);
    co_await ctx.SendChain(std::move(answer));
  }
}

}  // namespace

Printer StdoutPrinter() {
  return [](const std::string& line) {
    // Line and break go out in a single write and are flushed at once, so the output shows up even
    // when stdout is a buffered pipe.
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  };
}

vantle::Rule FullMatchText(std::vector<std::string> texts) {
  return [texts = std::move(texts)](Ctx& ctx) {
    for (const auto& segment : ctx.Event->Message) {
      if (segment.Type != "text") continue;
      const std::string* text = segment.Data.Find("text");
      if (text == nullptr) continue;
      // Each text segment is compared alone; a command split over two segments does not match.
      // Spaces inside the text go too, so "a b" equals "ab", but tabs and full-width blanks stay.
      std::string bare;
      for (char c : *text) {
        if (c != ' ' && c != '\r' && c != '\n') bare.push_back(c);
      }
      for (const auto& t : texts) {
        if (bare == t) return true;
      }
    }
    return false;
  };
}

vantle::Rule HasPicture() { return hasPicture; }

namespace {

// A named coroutine: the rule's closure need not outlive its wait.
vantle::Task<bool> mustHasPicture(std::chrono::milliseconds wait, Ctx& ctx) {
  if (co_await hasPicture(ctx)) co_return true;
  // The filter lets through only messages of the same user that hold a picture; others do not end
  // the wait.
  vantle::FutureEvent next{
      "message", kPriority, {vantle::CheckUser({ctx.Event->UserID}), HasPicture()}, false};
  auto [events, cancel] = next.Repeat();
  // Waiting before asking: a picture sent right after the prompt is not
  // missed.
  co_await ctx.Send(std::string("请发送一张图片"));
  std::optional<vantle::EventPtr> event = co_await events->RecvFor(wait);
  // Reached after a message and after a timeout alike, so the listener does not stay behind in
  // either case.
  cancel();
  if (!event || !*event) co_return false;
  // The addresses must be collected from the new message, which needs a context of its own. They
  // are then copied into ctx, since that is the state the handler reads.
  Ctx fresh(*event, ctx.Caller());
  if (!co_await hasPicture(fresh)) co_return false;
  // Get cannot be null here: hasPicture sets the key whenever it returns true.
  ctx.State.Set(kUrls, *fresh.State.Get<Urls>(kUrls));
  co_return true;
}

}  // namespace

vantle::Rule MustHasPicture(std::chrono::milliseconds wait) {
  return [wait](Ctx& ctx) { return mustHasPicture(wait, ctx); };
}

namespace {

const vantle::settings::Schema<Options>& schema() {
  constexpr char kHost[] = "must be a host name, optionally with :port";
  auto isHost = [](const std::string& v) { return pixiv::IsHost(v); };
  // Built once, on the first call. Settings and OptionsFrom both go through it, so the declared
  // keys and the keys read back stay the same.
  static const auto s =
      vantle::settings::Schema<Options>("image_search")
          .Text("saucenao_host", &Options::SauceNaoHost, "The host of the SauceNAO search (https).")
          .Check(isHost, kHost)
          .Secret("saucenao_key", &Options::SauceNaoKey,
                  "The SauceNAO API key sent with every search; never logged or shown.")
          .Text("ascii2d_host", &Options::Ascii2dHost, "The host of the ascii2d search (https).")
          .Check(isHost, kHost)
          .Text("viewer_prefix", &Options::ViewerPrefix,
                "The link of every answer, followed by the illustration id.")
          .Check([](const std::string& v) { return v.starts_with("https://"); },
                 "must be an https:// address");
  return s;
}

}  // namespace

vantle::settings::Section Settings() { return schema().Section(); }

// [pixiv] is read by the pixiv lookup's own declaration; the viewer link is
// this section's.
Options OptionsFrom(const vantle::settings::Values& imageSearch,
                    const vantle::settings::Values& pixivValues) {
  Options out = schema().From(imageSearch);
  out.Pixiv = pixiv::OptionsFrom(pixivValues);
  // Overwrites whatever the pixiv section gave, so both plugins link to the same viewer.
  out.Pixiv.ViewerPrefix = out.ViewerPrefix;
  return out;
}

void Register(vantle::Engine& owner, const Options& options) {
  vantle::Engine& engine = owner.Part(kPart);
  auto p = std::make_shared<Options>(options);
  if (!p->Print) p->Print = StdoutPrinter();
  p->Pixiv.ViewerPrefix = p->ViewerPrefix;
  utils::CreatePath(p->Pixiv.CacheDir);
  pixiv::Register(engine, p->Pixiv);
  engine
      .On("message",
          {FullMatchText({"以图搜图", "搜索图片", "以图识图"}), MustHasPicture(p->PictureWait)})
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](Ctx& ctx) { return search(p, ctx); });
}

}  // namespace picsearcher

// The picture search also reads [pixiv]: it registers the pixiv lookup, and
// checks its own hits through the same endpoint.
VANTLE_PLUGIN(picsearcher) {
  return {.Name = "picsearcher",
          .Parts = {{.Name = picsearcher::kPart, .Help = "以图搜图", .Listed = 600},
                    {.Name = pixiv::kPart, .Help = "按作品号搜 Pixiv 插画", .Listed = 610}},
          .Sections = {picsearcher::Settings(), pixiv::Settings()},
          .Register = [](vantle::Engine& e, const vantle::settings::Sections& s) {
            picsearcher::Register(e, picsearcher::OptionsFrom(s.Of("image_search"), s.Of("pixiv")));
          }};
}
