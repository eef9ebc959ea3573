#include "plugins/music/music.h"

#include <string_view>
#include <utility>

#include "plugins/common/text.h"
#include "vantle/extension/rate/rate.h"
#include "vantle/log.h"
#include "vantle/tls/crypto.h"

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

vantle::settings::Key host(std::string name, std::string value, std::string description) {
  return vantle::settings::Checked(
      vantle::settings::Text(std::move(name), std::move(value), std::move(description)), isHost,
      "must be a host name, optionally with \":port\"");
}

vantle::settings::Key headerSecret(std::string name, std::string description) {
  return vantle::settings::HeaderSecret(std::move(name), "", std::move(description));
}

// The URL without its query and fragment: what a log line may show of a
// request whose query can carry signed values.
std::string_view withoutQuery(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

// Search answers and song pages are well under a megabyte; the cap keeps a
// runaway answer from taking the board's memory.
constexpr std::size_t kMaxAnswer = 8u << 20;

std::string body(vantle::net::Request& request) {
  request.MaxBody = kMaxAnswer;
  auto [response, error] = vantle::net::Do(request);
  if (error) {
    vantle::log::Warning("点歌: {} {} 失败: {}",
                         request.Method == vantle::net::Method::kPost ? "POST" : "GET",
                         withoutQuery(request.Url), error->Text);
    return {};
  }
  return std::move(response.Body);
}

// The song command's shared state: one limiter per user and the services'
// options, read only after registration.
struct Plugin {
  Options options;
  std::shared_ptr<rate::LimiterManager> limiters;
};

}  // namespace

vantle::settings::Section Settings() {
  namespace s = vantle::settings;
  const Options d;
  return {
      "music",
      {host("kuwo_host", d.KuwoHost,
            "Kuwo's web host: the search (https), the play-address lookup (http), the song "
            "page and the Referer."),
       headerSecret("kuwo_cookie",
                    "The Cookie header of both Kuwo requests, \"name=value; ...\" with "
                    "kw_token among them."),
       headerSecret("kuwo_csrf",
                    "The csrf header of both Kuwo requests: the value of the kw_token "
                    "cookie."),
       host("kugou_search_host", d.KugouSearchHost, "Kugou's song search (https)."),
       host("kugou_play_host", d.KugouPlayHost,
            "Kugou's play data (https), also sent as that request's Host header."),
       host("kugou_web_host", d.KugouWebHost, "Kugou's song page in the card (https)."),
       headerSecret("kugou_cookie",
                    "The Cookie header of the Kugou play-data request, \"name=value; ...\" "
                    "with kg_mid, kg_dfid and kg_dfid_collect among them."),
       s::Secret("kugou_key", "",
                 "The 32-character key written before and after the text whose MD5 digest "
                 "signs a Kugou search."),
       host("netease_host", d.NeteaseHost,
            "NetEase Cloud Music: the search and the audio link (http)."),
       host("netease_mobile_host", d.NeteaseMobileHost,
            "NetEase Cloud Music's mobile song page in the card (http)."),
       host("qqmusic_search_host", d.QqmusicSearchHost, "QQ Music's search (https)."),
       host("qqmusic_request_host", d.QqmusicRequestHost, "QQ Music's play-key request (https)."),
       host("qqmusic_web_host", d.QqmusicWebHost,
            "QQ Music's song page (https) and the Referer of the play-key request."),
       host("qqmusic_stream_host", d.QqmusicStreamHost,
            "QQ Music's audio link in the card (https)."),
       host("qqmusic_picture_host", d.QqmusicPictureHost,
            "QQ Music's cover pictures (https), also looked for in the song page.")}};
}

Options OptionsFrom(const vantle::settings::Values& values) {
  Options o;
  o.KuwoHost = values.Text("kuwo_host");
  o.KuwoCookie = values.Text("kuwo_cookie");
  o.KuwoCsrf = values.Text("kuwo_csrf");
  o.KugouSearchHost = values.Text("kugou_search_host");
  o.KugouPlayHost = values.Text("kugou_play_host");
  o.KugouWebHost = values.Text("kugou_web_host");
  o.KugouCookie = values.Text("kugou_cookie");
  o.KugouKey = values.Text("kugou_key");
  o.NeteaseHost = values.Text("netease_host");
  o.NeteaseMobileHost = values.Text("netease_mobile_host");
  o.QqmusicSearchHost = values.Text("qqmusic_search_host");
  o.QqmusicRequestHost = values.Text("qqmusic_request_host");
  o.QqmusicWebHost = values.Text("qqmusic_web_host");
  o.QqmusicStreamHost = values.Text("qqmusic_stream_host");
  o.QqmusicPictureHost = values.Text("qqmusic_picture_host");
  return o;
}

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

void Register(vantle::Engine& engine, const Options& options) {
  auto p = std::make_shared<Plugin>();
  p->options = options;
  p->limiters = rate::NewManager(std::chrono::minutes(3), 5, options.Now);

  engine.OnRegex("^(.{0,2})点歌(.{1,25})$")
      ->SetBlock(true)
      ->SetPriority(kPriority)
      ->Handle([p](vantle::Ctx& ctx) {
        if (!p->limiters->Load(ctx.Event->UserID)->Acquire()) {
          ctx.Send(std::string("请稍后重试0x0..."));
          return;
        }
        const std::string& service = utils::Capture(ctx, 1);
        // The raw message holds the name CQ-escaped; the service is asked
        // for what the user wrote ("&", not "&amp;").
        const std::string keyword = vantle::message::UnescapeCQText(utils::Capture(ctx, 2));
        MessageSegment card;
        if (service == "网易") {
          card = cloud163(p->options, keyword);
        } else if (service == "酷我") {
          card = kuwo(p->options, keyword);
        } else if (service == "酷狗") {
          card = kugou(p->options, keyword);
        } else {
          card = qqmusic(p->options, keyword);
        }
        ctx.SendChain({std::move(card)});
      });
}

std::string Encode(const FormValues& values) {
  vantle::net::Fields pairs;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) pairs.emplace_back(key, value);
  }
  return vantle::net::FormEncode(pairs);
}

std::string netGet(const std::string& url, const vantle::net::Fields& header) {
  vantle::net::Request request;
  request.Url = url;
  request.Headers = header;
  return body(request);
}

std::string netPost(const std::string& url, const FormValues& form,
                    const vantle::net::Fields& header) {
  vantle::net::Request request;
  request.Method = vantle::net::Method::kPost;
  request.Url = url;
  request.Headers = header;
  request.Body = Encode(form);
  return body(request);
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
