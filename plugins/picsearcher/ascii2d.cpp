#include <charconv>
#include <memory>
#include <string>

#include "plugins/common/html.h"
#include "plugins/common/text.h"
#include "plugins/picsearcher/picsearcher.h"
#include "vantle/plugin.h"

namespace picsearcher {
namespace {

using vantle::Error;
namespace net = vantle::net;

constexpr char kBrowser[] =
    "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:6.0) Gecko/20100101 Firefox/6.0";
constexpr char kChrome[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/88.0.4324.104 Safari/537.36";
// A result page is a few hundred kilobytes.
constexpr std::size_t kMaxPage = 2u << 20;
// The class attribute is compared as one whole string, so a div with a further class or another
// order of the two is not an item.
constexpr char kItems[] = "//div[@class=\"row item-box\"]";
// Evaluated from each item: the leading "." keeps the search inside it.
constexpr char kLink[] = ".//div[2]/div[3]/h6/a[1]";
// Only the presence of a thumbnail counts; its address is not read.
constexpr char kThumbnail[] = ".//div[1]/img";

using Nodes = html::Object;

// The queries share one context, so the start node is set before each. A node left over from the
// previous item would make the relative paths search the wrong place.
Nodes eval(const html::Lib& xml, const char* path, xmlXPathContext* ctx, xmlNode* from) {
  ctx->node = from;
  return Nodes(xml.Eval(reinterpret_cast<const xmlChar*>(path), ctx));
}

// libxml2 may leave nodesetval null when nothing matched, so callers must see a count above 0
// before they index nodeTab.
int count(const Nodes& nodes) {
  return nodes && nodes->nodesetval != nullptr ? nodes->nodesetval->nodeNr : 0;
}

std::string attribute(const html::Lib& xml, xmlNode* node, const char* name) {
  // GetProp hands over a copy that must be released with the library's own Free, hence the copy
  // into out. A missing attribute and an empty one both come back as an empty string.
  xmlChar* value = xml.GetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(value));
  xml.Free(value);
  return out;
}

// The link of the first item that points to the site, else of the last item
// with both a link and a thumbnail.
std::optional<std::string> resultLink(const std::string& page, const std::string& url,
                                      const std::string& webHost, std::string& error) {
  const html::Lib* lib = html::Load();
  if (lib == nullptr) {
    error = "ascii2d: the HTML parser cannot be loaded";
    return std::nullopt;
  }
  const html::Lib& xml = *lib;
  // kMaxPage lies far below the largest int, so the cast keeps the size. The flags let broken
  // markup be mended, keep the parser from printing messages and forbid it to load anything over
  // the network.
  html::Doc doc(xml.ReadMemory(
      page.data(), static_cast<int>(page.size()), url.c_str(), nullptr,
      HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET));
  if (!doc) {
    error = "ascii2d: the page cannot be read as HTML";
    return std::nullopt;
  }
  // Declared after doc and therefore destroyed before it: the context and the node sets made from
  // it refer to nodes the document owns.
  html::Context ctx(xml.NewContext(doc.get()));
  if (!ctx) {
    error = "ascii2d: out of memory";
    return std::nullopt;
  }
  Nodes items = eval(xml, kItems, ctx.get(), xml.Root(doc.get()));
  std::string link;
  for (int i = 0; i < count(items); ++i) {
    xmlNode* item = items->nodesetval->nodeTab[i];
    Nodes links = eval(xml, kLink, ctx.get(), item);
    Nodes thumbnails = eval(xml, kThumbnail, ctx.get(), item);
    if (count(links) == 0 || count(thumbnails) == 0) continue;
    link = attribute(xml, links->nodesetval->nodeTab[0], "href");
    // A match anywhere in the link ends the loop; otherwise link is overwritten by the next usable
    // item. No usable item leaves it empty, which the caller tells apart from nullopt, the mark of
    // a page that could not be examined.
    if (link.find(webHost) != std::string::npos) break;
  }
  return link;
}

// The whole text must be a number that fits: "12345" gives 12345, while "12345?x", an empty text
// and an overflow give 0, which callers treat as no id.
int64_t decimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

}  // namespace

vantle::Task<std::pair<Segments, vantle::MaybeError>> Ascii2dSearch(std::string url,
                                                                    Options options) {
  using Result = std::pair<Segments, vantle::MaybeError>;
  net::Request search;
  search.Url = "https://" + options.Ascii2dHost + "/search/uri";
  search.SetForm({{"uri", url}});
  search.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", kBrowser}};
  search.Proxy = "";
  search.MaxBody = kMaxPage;
  auto [colour, error] = co_await net::Do(std::move(search));
  if (error) co_return Result{{}, error};

  // The answer's address names the colour search; the feature search of the
  // same picture is the one whose hits are read.
  net::Request features;
  features.Method = net::Method::kPost;
  features.Url = utils::ReplaceAll(colour.Url, "color", "bovw");
  features.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                      {"User-Agent", kChrome}};
  features.Proxy = "";
  features.MaxBody = kMaxPage;
  // Copied out because the request is moved away on the next line, while the parser still needs
  // the address as the page's base.
  const std::string featuresUrl = features.Url;
  auto [page, failed] = co_await net::Do(std::move(features));
  if (failed) co_return Result{{}, failed};

  std::string why;
  auto link = resultLink(page.Body, featuresUrl, options.Pixiv.WebHost, why);
  if (!link) co_return Result{{}, Error{why}};
  // A link ending in "/artworks/12345" yields 12345; one that ends in a slash leaves an empty
  // piece, which becomes 0 and is refused below.
  const std::size_t slash = link->rfind('/');
  if (link->empty() || slash == std::string::npos) co_return Result{{}, Error{"Ascii2d not found"}};
  const int64_t pid = decimal(std::string_view(*link).substr(slash + 1));
  if (pid == 0) co_return Result{{}, Error{"convert to pid error"}};

  pixiv::Illust illust;
  if (auto e = co_await illust.IllustInfo(pid, options.Pixiv)) co_return Result{{}, e};
  // The age limit is known only after the details are loaded. A restricted work gets the same
  // error as no hit, so the chat does not learn that one was found.
  if (illust.AgeLimit != "all-age") co_return Result{{}, Error{"Ascii2d not found"}};
  Segments answer = {vantle::message::Text("[Glimmer] emmm大概是这个？\n标题：" + illust.Title +
                                 "\n插画ID：" + std::to_string(illust.Pid) + "\n画师：" +
                                 illust.UserName + "\n画师ID：" + std::to_string(illust.UserId) +
                                 "\n直链：" + options.ViewerPrefix + std::to_string(illust.Pid))};
  co_return Result{std::move(answer), std::nullopt};
}

}  // namespace picsearcher
