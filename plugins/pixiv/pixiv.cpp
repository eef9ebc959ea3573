#include "plugins/pixiv/pixiv.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "plugins/common/files.h"
#include "plugins/common/text.h"
#include "plugins/pixiv/conn.h"
#include "vantle/plugin.h"

namespace pixiv {
namespace {

using vantle::Error;
using vantle::MaybeError;

constexpr char kBrowser[] =
    "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:6.0) Gecko/20100101 Firefox/6.0";
constexpr char kPictureAgent[] = "QQ/8.2.0.1296 CFNetwork/1126";
// Far above any answer of the endpoint and any rendition of a picture.
constexpr std::size_t kMaxInfoBody = 4u << 20;
// 32u << 20 is 32 MiB. A body over its limit comes back as an error of the fetch, not as a
// shortened text or file.
constexpr std::size_t kMaxPictureBody = 32u << 20;
constexpr int kPriority = 30;

// Adds no separator, so dir must end with one: "/tmp/picsch/" and 123 give "/tmp/picsch/123.jpg".
// PixivPicDown and RmPic both take the name from here, which keeps the removal on the file that
// was downloaded.
std::string picturePath(const std::string& dir, int64_t pid) {
  return dir + std::to_string(pid) + ".jpg";
}

// The whole text must be a number that fits: "12a", an empty text and 9223372036854775808 (one
// above the largest int64_t) all give 0. The command's pattern sets no limit on the digits, so the
// last case can be typed.
int64_t decimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// Who is sending which cached picture. The file goes when its last sender is
// done, so one lookup never removes the picture another is still sending.
// Used on the loop only: a lookup that starts after a removal downloads the
// picture afresh.
class Users {
 public:
  // A new id starts at 0 in the map, so the first Acquire leaves 1.
  void Acquire(int64_t pid) { ++count_[pid]; }
  void Release(const Illust& illust, const std::string& dir) {
    auto it = count_.find(illust.Pid);
    // With two lookups of one id the count is 2: the first Release lowers it to 1 and returns, the
    // second reaches 0 and goes on to remove the file. A Release without an entry does nothing.
    if (it == count_.end() || --it->second > 0) return;
    count_.erase(it);
    // A failed removal is not reported; the file left behind can then serve a later lookup as a
    // cached one.
    illust.RmPic(dir);
  }

 private:
  // Illustration id to the number of lookups between Acquire and Release. Entries stay above 0, as
  // Release erases one that reaches it.
  std::map<int64_t, int> count_;
};

struct Lookup {
  Options options;
  Users users;
};

vantle::Task<void> lookUp(std::shared_ptr<Lookup> lookup, vantle::Ctx& ctx) {
  Lookup& p = *lookup;
  const int64_t pid = decimal(utils::Capture(ctx, 1));
  co_await ctx.Send(std::string("少女祈祷中......"));
  Illust illust;
  if (auto error = co_await illust.IllustInfo(pid, p.options)) {
    co_await ctx.Send("ERROR: " + error->Text);
    co_return;
  }
  p.users.Acquire(illust.Pid);
  struct Done {
    Lookup& p;
    const Illust& illust;
    ~Done() { p.users.Release(illust, p.options.CacheDir); }
  } done{p, illust};
  auto [path, error] = co_await illust.PixivPicDown(p.options.CacheDir, p.options);
  if (error) {
    co_await ctx.Send("ERROR: " + error->Text);
    co_return;
  }
  // By path to an implementation that shares the bot's disk, else inline.
  std::string picture = "file:///" + path;
  if (!vantle::SendsFilesByPath(ctx.Caller().get())) {
    auto [inlined, failed] = co_await vantle::InlineFile(path);
    if (failed) {
      co_await ctx.Send("ERROR: " + failed->Text);
      co_return;
    }
    picture = std::move(inlined);
  }
  co_await ctx.Send(illust.DetailPic(picture, p.options.ViewerPrefix));
}

}  // namespace

std::string PicCacheDir() {
  const char* env = std::getenv("TMPDIR");
  std::string tmp = env != nullptr && *env != '\0' ? env : "/tmp";
  if (tmp.find('\\') != std::string::npos) return tmp + "\\picsch\\";
  return tmp + "/picsch/";
}

// The fields are written only after a 200 answer; on an error they keep their earlier values.
vantle::Task<MaybeError> Illust::IllustInfo(int64_t pid, Options at) {
  Fetch fetch;
  fetch.Url = "https://" + at.ApiHost + "/ajax/illust/" + std::to_string(pid);
  fetch.ConnectTo = at.ApiAddress;
  fetch.Headers = {{"Host", at.ApiHost}, {"Referer", at.ApiHost}, {"Accept", kBrowser}};
  fetch.MaxBody = kMaxInfoBody;
  auto [answer, error] = co_await FetchText(std::move(fetch));
  if (error) co_return error;
  if (answer.Status != 200) {
    co_return Error{"Search illust's info failed, status " + std::to_string(answer.Status)};
  }
  // With false as the last argument, bad JSON yields a discarded value instead of an exception. A
  // discarded document or one without "body" is read as the empty object below.
  const vantle::Json doc = vantle::Json::parse(answer.Body, nullptr, false);
  static const vantle::Json kEmpty = vantle::Json::object();
  const vantle::Json* found = doc.is_discarded() ? nullptr : vantle::json::At(doc, "body");
  // Refers into doc or to the static kEmpty, so doc must live until the last field is read.
  const vantle::Json& b = found != nullptr ? *found : kEmpty;
  namespace json = vantle::json;

  const auto tags = json::All(b, "tags.tags.#.tag");
  AgeLimit = "all-age";
  Tags = "[";
  // Tags "a" and "b" give "[a b]" and a line break. One tag that is exactly "R-18" is enough to
  // change AgeLimit.
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const std::string tag = json::Text(tags[i]);
    if (tag == "R-18") AgeLimit = "r18";
    if (i > 0) Tags += ' ';
    Tags += tag;
  }
  Tags += "]\n";
  // Line breaks are converted before the cut at the first "<"; the other way round the caption
  // would end at its first "<br />". "one<br />two<a>" becomes "one", a line break and "two".
  // Without a "<", find gives npos and the whole text stays.
  Caption = utils::ReplaceAll(json::GetText(b, "illustComment"), "<br />", "\n");
  Caption = Caption.substr(0, Caption.find('<'));
  Pid = json::GetInt(b, "illustId");
  Title = json::GetText(b, "illustTitle");
  ImageUrls = json::GetText(b, "urls.original");
  CreatedTime = json::GetText(b, "createDate");
  UserId = json::GetInt(b, "userId");
  UserName = json::GetText(b, "userName");
  co_return std::nullopt;
}

vantle::Task<std::pair<std::string, MaybeError>> Illust::PixivPicDown(std::string dir,
                                                                      Options at) const {
  using Result = std::pair<std::string, MaybeError>;
  // Turns the address of the original into that of a smaller JPEG: "img-original/7_p0.png" becomes
  // "img-master/7_p0_master1200.jpg".
  std::string url = utils::ReplaceAll(ImageUrls, "img-original", "img-master");
  url = utils::ReplaceAll(std::move(url), "_p0", "_p0_master1200");
  url = utils::ReplaceAll(std::move(url), ".png", ".jpg");
  const std::string path = picturePath(dir, Pid);
  // The size must be above the limit: a file of exactly 10240 bytes is fetched again. A hit makes
  // no request.
  if (utils::PathExists(path) && utils::FileSize(path) > kSmallestPicture) {
    co_return Result{path, {}};
  }

  // The process id and the counter give each download its own part file, also when two lookups
  // fetch the same id or two processes share the directory. Only uniqueness matters, so relaxed
  // order is enough.
  static std::atomic<unsigned> counter{0};
  const std::string part = path + ".part-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  Fetch fetch;
  fetch.Url = std::move(url);
  fetch.ConnectTo = at.ImageAddress;
  fetch.Headers = {{"Referer", "https://" + at.WebHost + "/"}, {"User-Agent", kPictureAgent}};
  fetch.MaxBody = kMaxPictureBody;
  auto [status, error] = co_await FetchToFile(std::move(fetch), part);
  // Neither failure needs a cleanup here, because FetchToFile leaves no file at part in both
  // cases.
  if (error) co_return Result{"", error};
  if (status != 200) co_return Result{"", Error{"Download failed, code " + std::to_string(status)}};
  if (std::rename(part.c_str(), path.c_str()) != 0) {
    // The message is built before the part file is removed, as std::remove may change errno.
    Error failed{"rename " + part + ": " + std::strerror(errno)};
    std::remove(part.c_str());
    co_return Result{"", failed};
  }
  co_return Result{path, {}};
}

std::string Illust::DetailPic(const std::string& picture, std::string_view viewerPrefix) const {
  using vantle::message::EscapeCQCodeText;
  using vantle::message::EscapeCQText;
  // The titles and names are the service's: in a text run "[CQ:at,qq=all]"
  // would mention everybody and "&amp;" lose characters. Text runs unescape
  // only "&", "[" and "]", so those are the ones escaped there.
  return "[Glimmer] [CQ:image,file=" + EscapeCQCodeText(picture) + "] \n标题：" +
         EscapeCQText(Title) + " \n插画ID：" + std::to_string(Pid) + " \n画师：" +
         EscapeCQText(UserName) + " \n画师ID：" + std::to_string(UserId) + " \n直链：" +
         std::string(viewerPrefix) + std::to_string(Pid);
}

// A file that is already gone counts as success.
MaybeError Illust::RmPic(const std::string& dir) const {
  const std::string path = picturePath(dir, Pid);
  if (!utils::PathExists(path)) return std::nullopt;
  if (std::remove(path.c_str()) != 0) return Error{"remove " + path + ": " + std::strerror(errno)};
  return std::nullopt;
}

bool IsHost(std::string_view host) {
  if (host.empty()) return false;
  std::string_view name = host;
  // Splits at the last colon. "a:1:2" leaves the name "a:1", which the character test refuses;
  // "a:" fails on its empty port and ":80" on its empty name.
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
        value > 65535) {
      return false;
    }
    name = host.substr(0, colon);
  }
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Built on the first call and shared by Settings and OptionsFrom, so the section described and the
// values read follow the same keys and checks.
const vantle::settings::Schema<Options>& schema() {
  constexpr char kHost[] = "must be a host name, optionally with :port";
  constexpr char kAddress[] = "must be empty or IPv4:port";
  auto isHost = [](const std::string& v) { return IsHost(v); };
  auto isAddress = [](const std::string& v) { return v.empty() || IsAddress(v); };
  static const auto s =
      vantle::settings::Schema<Options>("pixiv")
          .Text("api_host", &Options::ApiHost,
                "The host of the illustration details endpoint (https).")
          .Check(isHost, kHost)
          .Text("api_address", &Options::ApiAddress,
                "IPv4:port to reach the details endpoint at, whatever its name resolves to; empty "
                "resolves the host.")
          .Check(isAddress, kAddress)
          .Text("image_address", &Options::ImageAddress,
                "IPv4:port to reach the picture host at; empty resolves the host.")
          .Check(isAddress, kAddress)
          .Text("web_host", &Options::WebHost,
                "The site's host: the Referer of picture downloads and the mark of a link to the "
                "site.")
          .Check(isHost, kHost);
  return s;
}

}  // namespace

vantle::settings::Section Settings() { return schema().Section(); }

Options OptionsFrom(const vantle::settings::Values& values) { return schema().From(values); }

void Register(vantle::Engine& owner, const Options& options) {
  vantle::Engine& engine = owner.Part(kPart);
  auto p = std::make_shared<Lookup>();
  p->options = options;
  engine.OnRegex(R"(^搜图(\d+)$)")
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](vantle::Ctx& ctx) { return lookUp(p, ctx); });
}

}  // namespace pixiv
