#include "plugins/shindan/shindan.h"

#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "plugins/common/html.h"
#include "plugins/common/text.h"
#include "vantle/plugin.h"

namespace shindan {
namespace {

using vantle::Ctx;
using vantle::Error;
using vantle::MaybeError;
using vantle::message::Text;

constexpr std::size_t kNameLength = 20;
constexpr char kHiddenName[] = "名無しのV";
constexpr char kEmptyAnswer[] = "出错啦";
// A result page is about a hundred kilobytes; an answer far past that is
// not one, and every byte of it costs the board.
constexpr std::size_t kMaxPage = 2u << 20;

// The first kNameLength characters (code points) of s: RE2's "." takes one
// whole UTF-8 character.
std::string shortName(const std::string& s) {
  // Compiled once, as "(?s)^(.{0,20})". The (?s) lets "." take a line break too, so a name is not
  // cut at one; a shorter or empty name matches whole.
  static const RE2 kFirst("(?s)^(.{0," + std::to_string(kNameLength) + "})");
  std::string out;
  if (!RE2::PartialMatch(s, kFirst, &out)) return s;
  return out;
}

// A decimal number, or 0 for any other text (an at of everybody).
int64_t userOf(std::string_view qq) { return vantle::text::ParseInt64(qq).value_or(0); }

// Year, month and day run together without leading zeros: 2021-05-02 is
// "202152".
std::string dateText(utils::Clock& clock) {
  const utils::LocalTime t = clock.Local();
  return std::to_string(t.Year) + std::to_string(t.Month) + std::to_string(t.Day);
}

// The text of the result element: each child's text in order, a child
// without text (a line break) as "\n". Nothing when the page has no such
// element.
std::pair<std::optional<std::string>, MaybeError> resultText(const std::string& html) {
  const html::Lib* lib = html::Load();
  if (lib == nullptr) return {std::nullopt, Error{"the HTML parser cannot be loaded"}};
  const html::Lib& xml = *lib;
  // RECOVER builds a tree even from broken markup, NOERROR and NOWARNING keep libxml2 from
  // printing its complaints, and NONET forbids it to load anything over the network.
  html::Doc doc(xml.ReadMemory(
      html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
      HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET));
  if (!doc) return {std::nullopt, Error{"the page could not be parsed"}};
  html::Context xpath(xml.NewContext(doc.get()));
  if (!xpath) return {std::nullopt, Error{"out of memory"}};
  html::Object found(xml.Eval(BAD_CAST "//*[@id='shindanResult']", xpath.get()));
  // Must come before nodeTab[0] is read. Finding no element is no error here: both halves of the
  // pair are empty and resultOf picks the reply.
  if (!found || found->nodesetval == nullptr || found->nodesetval->nodeNr == 0) {
    return {std::nullopt, std::nullopt};
  }
  std::string out;
  // Walks the direct children of the first match only; the content of a child includes the text
  // nested in it. "Hi<br>there" gives "Hi", a line break and "there".
  for (xmlNode* child = found->nodesetval->nodeTab[0]->children; child; child = child->next) {
    xmlChar* content = xml.NodeContent(child);
    if (content == nullptr || *content == 0) {
      out += '\n';
    } else {
      out += reinterpret_cast<const char*>(content);
    }
    // The content is a string allocated for this call, so it is freed on each pass, after out has
    // its copy.
    xml.Free(content);
  }
  return {std::move(out), std::nullopt};
}

// The reply for a page: the result element decides, not the headers (a
// chunked or compressed answer states no length and still carries a result).
std::pair<std::string, MaybeError> resultOf(std::string page, const std::string& date) {
  if (page.empty()) return {kEmptyAnswer, std::nullopt};
  auto [text, parseErr] = resultText(page);
  if (parseErr) return {"", parseErr};
  if (!text) return {kEmptyAnswer, std::nullopt};
  // Takes out each occurrence of the date, wherever it stands: with the date "202152", "Ann202152
  // is lucky" becomes "Ann is lucky".
  return {utils::ReplaceAll(std::move(*text), date, ""), std::nullopt};
}

// Takes values: the caller's texts may be gone once the request suspends.
vantle::Task<std::pair<std::string, MaybeError>> shindanmaker(Options options, std::string id,
                                                              std::string name) {
  const std::string date = dateText(*options.Clock);
  vantle::net::Request request;
  request.Method = vantle::net::Method::kPost;
  request.Url = options.BaseUrl + id;
  request.Headers = {{"Cookie", options.Cookie}};
  request.Parts = {{"_token", options.Token}, {"name", name + date}, {"hiddenName", kHiddenName}};
  request.MaxBody = kMaxPage;
  auto [response, err] = co_await vantle::net::Do(std::move(request));
  if (err) co_return std::pair<std::string, MaybeError>{"", err};
  // The page and its tree are gone before the release.
  vantle::net::ReleaseAfter release(response.Body.size());
  co_return resultOf(std::move(response.Body), date);
}

// What is missing for a request, or nothing.
std::optional<std::string> missingSettings(const Options& options) {
  // Both are tested together first, so that one message can name the two settings. Register uses
  // the result for its warning and the handler for its reply.
  if (options.Token.empty() && options.Cookie.empty()) {
    return "the [shindan] token and cookie settings are empty";
  }
  if (options.Token.empty()) return "the [shindan] token setting is empty";
  if (options.Cookie.empty()) return "the [shindan] cookie setting is empty";
  return std::nullopt;
}

}  // namespace

// A vector rather than a map, so the keywords are tried in the order written. The ids are text
// because they are only appended to the address.
const Table& FortuneTable() {
  static const Table table = {
      {"异世界转生", "587874"}, {"卖萌", "360578"}, {"今天是什么少女", "162207"}};
  return table;
}

// The rule owns its table, so it does not depend on the caller's copy.
vantle::Rule HasTableKey(Table table) {
  return [table = std::move(table)](Ctx& ctx) {
    const std::string& raw = ctx.Event->RawMessage;
    for (const auto& [key, id] : table) {
      // The first match wins, so a keyword that begins another one would have to stand after the
      // longer one. "卖萌 Ann" stores "卖萌" and " Ann", with the space kept.
      if (raw.starts_with(key)) {
        ctx.State.Set("key", key);
        ctx.State.Set("trim_key", raw.substr(key.size()));
        return true;
      }
    }
    return false;
  };
}

// Has to run after HasTableKey on the same event; without "trim_key" it fails.
vantle::Rule GetName() {
  return [](Ctx& ctx) -> vantle::Task<bool> {
    const std::string* rest = ctx.State.Get<std::string>("trim_key");
    if (rest == nullptr) co_return false;
    const vantle::message::Message segments = vantle::message::ParseMessageFromString(*rest);
    // Stays 0 when the rest starts with plain text or mentions everybody. The member call is made
    // even then, and the rest becomes the name if the answer holds none.
    int64_t target = 0;
    if (rest->empty()) {
      target = ctx.Event->UserID;
    } else if (!segments.empty() && segments[0].Type == "at") {
      target = userOf(segments[0].Data.Value("qq"));
    }
    const vantle::Json info = co_await ctx.GetGroupMemberInfo(ctx.Event->GroupID, target, true);
    std::string name;
    for (const char* field : {"nickname", "card", "title"}) {
      // An empty field counts as missing: a member with an empty nickname and the card "Ann" is
      // called "Ann".
      name = vantle::json::GetText(info, field);
      if (!name.empty()) break;
    }
    // The raw text is CQ text: "&" arrives as "&amp;".
    if (name.empty()) name = vantle::message::UnescapeCQText(*rest);
    // The cut applies to whichever source gave the name. The date is added later, in shindanmaker,
    // so it is never cut off.
    ctx.State.Set("name", shortName(name));
    co_return true;
  };
}

namespace {

const vantle::settings::Schema<Options>& schema() {
  static const auto s =
      vantle::settings::Schema<Options>("shindan")
          .Text("base_url", &Options::BaseUrl,
                "The address of the diagnoses; a request goes to this followed by the diagnosis "
                "id. A missing final \"/\" is added.")
          .Check(
              [](const std::string& url) {
                return url.starts_with("http://") || url.starts_with("https://");
              },
              "must be an http:// or https:// address")
          .Secret("token", &Options::Token,
                  "The site's form token (_token), 40 letters and digits, issued together with "
                  "the cookie below. Empty: the fortune answers that it is not set.")
          .HeaderSecret(
              "cookie", &Options::Cookie,
              "The Cookie header of a signed-in browser session of the site, one line of "
              "name=value pairs separated by \";\". Empty: the fortune answers that it is "
              "not set.")
          .Then([](Options& o) {
            // Without the slash the id would run into the last part of the path: "/x" and "360578"
            // would give "/x360578".
            if (!o.BaseUrl.ends_with('/')) o.BaseUrl += '/';
          });
  return s;
}

}  // namespace

vantle::settings::Section Settings() { return schema().Section(); }

Options OptionsFrom(const vantle::settings::Values& values) { return schema().From(values); }

void Register(vantle::Engine& owner, const Options& options) {
  vantle::Engine& engine = owner.Part(kPart);
  if (auto missing = missingSettings(options)) {
    vantle::log::Warning("shindan: {}; the fortune answers with an error", *missing);
  }
  auto limiters = rate::NewManager(std::chrono::minutes(5), 5, options.Now);
  engine.On("message", {HasTableKey(FortuneTable()), GetName()})
      ->SetBlock(true)
      ->SetPriority(0)
      ->Handle([options, limiters](Ctx& ctx) -> vantle::Task<void> {
        if (!limiters->Load(ctx.Event->UserID)->Acquire()) {
          co_await ctx.Send(std::string("请稍后重试0x0..."));
          co_return;
        }
        if (auto missing = missingSettings(options)) {
          co_await ctx.SendChain(Text("ERROR: " + *missing));
          co_return;
        }
        const std::string key = ctx.State.Text("key");
        std::string id;
        for (const auto& [k, v] : FortuneTable()) {
          if (k == key) id = v;
        }
        auto [text, err] = co_await shindanmaker(options, id, ctx.State.Text("name"));
        if (err) {
          co_await ctx.SendChain(Text("ERROR: " + err->Text));
          co_return;
        }
        co_await ctx.SendChain(Text(text));
      });
}

}  // namespace shindan

VANTLE_PLUGIN(shindan) {
  return {.Name = "shindan",
          .Parts = {{.Name = shindan::kPart, .Help = "今日运势诊断", .Listed = 700}},
          .Sections = {shindan::Settings()},
          .Register = [](vantle::Engine& e, const vantle::settings::Sections& s) {
            shindan::Register(e, shindan::OptionsFrom(s.Of("shindan")));
          }};
}
