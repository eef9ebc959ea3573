#include "plugins/music/music.h"

#include <string_view>
#include <utility>

#include "plugins/common/text.h"
#include "vantle/plugin.h"

namespace music {
namespace {

using vantle::message::MessageSegment;

constexpr int kPriority = 0;

// Letters, digits and the characters of a name, an IPv4 or bracketed IPv6
// address and a port. Anything else (a scheme, a path, a blank) would change
// the addresses built from it.
bool isHost(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

using Schema = vantle::settings::Schema<Options>;

void host(Schema& s, std::string name, std::string Options::*field, std::string description) {
  s.Text(std::move(name), field, std::move(description))
      .Check(isHost, "must be a host name, optionally with \":port\"");
}

// The URL without its query and fragment: what a log line may show of a
// request whose query can carry signed values.
std::string_view withoutQuery(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

// Search answers and song pages are well under a megabyte; the cap keeps a
// runaway answer from taking the board's memory.
constexpr std::size_t kMaxAnswer = 2u << 20;

vantle::Task<Answer> body(vantle::net::Request request) {
  request.MaxBody = kMaxAnswer;
  const std::string url = request.Url;
  const bool post = request.Method == vantle::net::Method::kPost;
  auto [response, error] = co_await vantle::net::Do(std::move(request));
  Answer out;
  if (error) {
    // The client's text names the host and the cause, never the query.
    out.Error = utils::ReplaceAll(std::move(error->Text), url, withoutQuery(url));
    vantle::log::Warning("点歌: {} {} 失败: {}", post ? "POST" : "GET", withoutQuery(url),
                         out.Error);
    co_return out;
  }
  out.Status = response.Status;
  out.Body = std::move(response.Body);
  co_return out;
}

// The song command's shared state: one limiter per user and the services'
// options, read only after registration.
struct Plugin {
  Options options;
  std::shared_ptr<rate::LimiterManager> limiters;
};

const Schema& schema() {
  static const Schema declared = [] {
    Schema s("music");
    host(s, "kuwo_host", &Options::KuwoHost,
         "Kuwo's web host: the search (https), the play-address lookup (http), the song page and "
         "the Referer.");
    s.HeaderSecret("kuwo_cookie", &Options::KuwoCookie,
                   "The Cookie header of both Kuwo requests, \"name=value; ...\" with kw_token "
                   "among them.");
    s.HeaderSecret("kuwo_csrf", &Options::KuwoCsrf,
                   "The csrf header of both Kuwo requests: the value of the kw_token cookie.");
    host(s, "kugou_search_host", &Options::KugouSearchHost, "Kugou's song search (https).");
    host(s, "kugou_play_host", &Options::KugouPlayHost,
         "Kugou's play data (https), also sent as that request's Host header.");
    host(s, "kugou_web_host", &Options::KugouWebHost, "Kugou's song page in the card (https).");
    s.HeaderSecret("kugou_cookie", &Options::KugouCookie,
                   "The Cookie header of the Kugou play-data request, \"name=value; ...\" with "
                   "kg_mid, kg_dfid and kg_dfid_collect among them.");
    s.Secret("kugou_key", &Options::KugouKey,
             "The 32-character key written before and after the text whose MD5 digest signs a "
             "Kugou search.");
    host(s, "netease_host", &Options::NeteaseHost,
         "NetEase Cloud Music: the search and the audio link (http).");
    host(s, "netease_mobile_host", &Options::NeteaseMobileHost,
         "NetEase Cloud Music's mobile song page in the card (http).");
    host(s, "qqmusic_search_host", &Options::QqmusicSearchHost, "QQ Music's search (https).");
    host(s, "qqmusic_request_host", &Options::QqmusicRequestHost,
         "QQ Music's play-key request (https).");
    host(s, "qqmusic_web_host", &Options::QqmusicWebHost,
         "QQ Music's song page (https) and the Referer of the play-key request.");
    host(s, "qqmusic_stream_host", &Options::QqmusicStreamHost,
         "QQ Music's audio link in the card (https).");
    host(s, "qqmusic_picture_host", &Options::QqmusicPictureHost,
         "QQ Music's cover pictures (https), also looked for in the song page.");
    return s;
  }();
  return declared;
}

}  // namespace

vantle::settings::Section Settings() { return schema().Section(); }

Options OptionsFrom(const vantle::settings::Values& values) { return schema().From(values); }

MessageSegment Card(std::string url, std::string audio, std::string title, std::string content,
                    std::string image) {
  vantle::message::SegmentData data;
  data.Set("type", "custom");
  data.Set("url", std::move(url));
  data.Set("audio", std::move(audio));
  data.Set("title", std::move(title));
  data.Set("content", std::move(content));
  data.Set("image", std::move(image));
  return MessageSegment("music", std::move(data));
}

void Register(vantle::Engine& owner, const Options& options) {
  vantle::Engine& engine = owner.Part(kPart);
  auto p = std::make_shared<Plugin>();
  p->options = options;
  p->limiters = rate::NewManager(std::chrono::minutes(3), 5, options.Now);

  engine.OnRegex("^(.{0,2})点歌(.{1,25})$")
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](vantle::Ctx& ctx) -> vantle::Task<void> {
        if (!p->limiters->Load(ctx.Event->UserID)->Acquire()) {
          co_await ctx.Send(std::string("请稍后重试0x0..."));
          co_return;
        }
        const std::string service = utils::Capture(ctx, 1);
        // The raw message holds the name CQ-escaped; the service is asked
        // for what the user wrote ("&", not "&amp;").
        const std::string keyword = vantle::message::UnescapeCQText(utils::Capture(ctx, 2));
        Found found;
        if (service == "网易") {
          found = co_await cloud163(p->options, keyword);
        } else if (service == "酷我") {
          found = co_await kuwo(p->options, keyword);
        } else if (service == "酷狗") {
          found = co_await kugou(p->options, keyword);
        } else {
          found = co_await qqmusic(p->options, keyword);
        }
        // A card only for a hit: a blank one would pass for a song, and
        // silence for an answer still coming.
        if (found.Song) {
          co_await ctx.SendChain(std::move(*found.Song));
        } else if (!found.Failure.empty()) {
          co_await ctx.SendChain(vantle::message::Text(kFailed + found.Failure));
        } else {
          co_await ctx.SendChain(vantle::message::Text(kNotFound));
        }
      });
}

std::string Encode(const FormValues& values) {
  vantle::net::Fields pairs;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) pairs.emplace_back(key, value);
  }
  return vantle::net::FormEncode(pairs);
}

vantle::Task<Answer> netGet(std::string url, vantle::net::Fields header) {
  vantle::net::Request request;
  request.Url = std::move(url);
  request.Headers = std::move(header);
  co_return co_await body(std::move(request));
}

vantle::Task<Answer> netPost(std::string url, FormValues form, vantle::net::Fields header) {
  vantle::net::Request request;
  request.Method = vantle::net::Method::kPost;
  request.Url = std::move(url);
  request.Headers = std::move(header);
  request.Body = Encode(form);
  co_return co_await body(std::move(request));
}

std::string md5str(std::string_view text) {
  std::optional<std::string> digest = vantle::tls::Md5Hex(text);
  if (!digest) throw std::runtime_error("md5: the digest could not be computed");
  return std::move(*digest);
}

std::string find(std::string_view start, std::string_view end, std::string_view text) {
  std::size_t from = text.find(start);
  std::string_view rest = from == std::string_view::npos ? text : text.substr(from + start.size());
  return std::string(rest.substr(0, rest.find(end)));
}

}  // namespace music

VANTLE_PLUGIN(music) {
  return {.Name = "music",
          .Parts = {{.Name = music::kPart, .Help = "点歌, 发音乐卡片", .Listed = 500}},
          .Sections = {music::Settings()},
          .Register = [](vantle::Engine& e, const vantle::settings::Sections& s) {
            music::Register(e, music::OptionsFrom(s.Of("music")));
          }};
}
