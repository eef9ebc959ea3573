#include "plugins/github/github.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "plugins/common/msgext.h"
#include "plugins/common/text.h"
#include "vantle/plugin.h"

namespace github {
namespace {

using vantle::Ctx;
using vantle::Json;
using vantle::message::Text;

// GitHub's REST API refuses a request that has no User-Agent header.
constexpr char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/88.0.4324.182 Safari/537.36";

bool isWebAddress(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

std::string withoutFinalSlash(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// A search answer of a page of hits is a few hundred kilobytes at most.
constexpr std::size_t kMaxAnswer = 2u << 20;

// One GET; a status other than 200 is an error "code <status>".
vantle::Task<std::pair<std::string, vantle::MaybeError>> netGet(std::string url,
                                                                vantle::net::Fields headers) {
  using Result = std::pair<std::string, vantle::MaybeError>;
  vantle::net::Request request;
  request.Url = std::move(url);
  request.Headers = std::move(headers);
  request.MaxBody = kMaxAnswer;
  auto [response, err] = co_await vantle::net::Do(std::move(request));
  if (err) co_return Result{"", err};
  if (response.Status != 200) {
    co_return Result{"", vantle::Error{"code " + std::to_string(response.Status)}};
  }
  co_return Result{std::move(response.Body), std::nullopt};
}

std::string orNone(std::string text) { return text.empty() ? "None" : text; }

std::string upper(std::string text) {
  // The cast matters: toupper is undefined for a negative char, which a byte of UTF-8 text can be.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string card(const Json& item) {
  using vantle::json::GetInt;
  using vantle::json::GetText;
  std::string out;
  auto line = [&](std::string_view head, const std::string& value) {
    out.append(head).append(value).push_back('\n');
  };
  line("", GetText(item, "full_name"));
  line("Description: ", GetText(item, "description"));
  // GitHub's watchers field holds the star count, and open_issues counts open pull requests too.
  line("Star/Fork/Issue: ", std::to_string(GetInt(item, "watchers")) + "/" +
                                std::to_string(GetInt(item, "forks")) + "/" +
                                std::to_string(GetInt(item, "open_issues")));
  line("Language: ", orNone(GetText(item, "language")));
  line("License: ", orNone(upper(GetText(item, "license.key"))));
  line("Last pushed: ", GetText(item, "pushed_at"));
  line("Jump: ", GetText(item, "html_url"));
  return out;
}

// The reply to a search's answer.
// Takes values: it suspends while the reply is sent.
vantle::Task<void> answer(Ctx& ctx, Options options, std::string body) {
  // Bounded: a large answer's tree costs many times its text.
  const Json root = vantle::json::ParseBounded(body).Value;
  // A count without any item (the search can say so when it ran out of
  // time) has no card to show either.
  const Json* item = vantle::json::At(root, "items.0");
  if (vantle::json::GetInt(root, "total_count") == 0 || item == nullptr) {
    co_await ctx.SendChain(Text("ERROR: 没有找到这样的仓库"));
    co_return;
  }
  // The capture keeps its trailing space, so the test needs it as well. Another option the pattern
  // lets through, such as "-x ", gets the text card.
  if (utils::Capture(ctx, 1) == "-p ") {
    // Sends an address, not a picture fetched here: for full_name a/b it ends in /0/a/b.
    co_await ctx.SendChain(msgext::ImageNoCache(options.PreviewBase + "/0/" +
                                                vantle::json::GetText(*item, "full_name")));
    co_return;
  }
  co_await ctx.SendChain(Text(card(*item)));
}

}  // namespace

namespace {

const vantle::settings::Schema<Options>& schema() {
  constexpr char kWeb[] = "must be an http:// or https:// address";
  static const auto s =
      vantle::settings::Schema<Options>("github")
          .Text("api_url", &Options::ApiBase,
                "The base address of the REST API; the repository search is this followed by "
                "/search/repositories.")
          .Check(isWebAddress, kWeb)
          .Text("preview_url", &Options::PreviewBase,
                "The base address of the social preview pictures; a repository's is this, /0/ "
                "and its owner/name. The OneBot implementation fetches it.")
          .Check(isWebAddress, kWeb)
          .Then([](Options& o) {
            o.ApiBase = withoutFinalSlash(o.ApiBase);
            o.PreviewBase = withoutFinalSlash(o.PreviewBase);
          });
  return s;
}

}  // namespace

vantle::settings::Section Settings() { return schema().Section(); }

Options OptionsFrom(const vantle::settings::Values& values) { return schema().From(values); }

void Register(vantle::Engine& owner, const Options& options) {
  vantle::Engine& engine = owner.Part(kPart);
  engine.OnRegex(R"(^>github\s(-.{1,10}? )?(.*)$)")
      ->SetBlock(true)
      ->SetPriority(0)
      ->Handle([options](Ctx& ctx) -> vantle::Task<void> {
        // The raw message is CQ text: "&" of the words arrives as "&amp;".
        const std::string words = vantle::message::UnescapeCQText(utils::Capture(ctx, 2));
        const std::string url =
            options.ApiBase + "/search/repositories?" + vantle::net::FormEncode({{"q", words}});
        vantle::net::Fields headers{{"User-Agent", kUserAgent}};
        auto [body, err] = co_await netGet(url, std::move(headers));
        if (err) {
          co_await ctx.SendChain(Text("ERROR: " + err->Text));
          co_return;
        }
        // The answer and its tree are gone before the release.
        vantle::net::ReleaseAfter release(body.size());
        co_await answer(ctx, options, std::move(body));
      });
}

}  // namespace github

VANTLE_PLUGIN(github) {
  return {.Name = "github",
          .Parts = {{.Name = github::kPart, .Help = "GitHub 仓库卡片", .Listed = 800}},
          .Sections = {github::Settings()},
          .Register = [](vantle::Engine& e, const vantle::settings::Sections& s) {
            github::Register(e, github::OptionsFrom(s.Of("github")));
          }};
}
