// Song search: "点歌" and a song name, optionally behind the two-character
// name of a music service, answered with a playable music card from the
// first hit on Kuwo, Kugou, NetEase Cloud Music or (by default) QQ Music.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/common/clock.h"
#include "vantle/plugin.h"

namespace music {

// The name under which users switch the plugin per chat (Engine::Part).
inline constexpr char kPart[] = "点歌";

// Where the services are and what they are asked with. Hosts are host names
// that may carry ":port"; each use has its fixed scheme.
struct Options {
  std::string KuwoHost = "www.kuwo.cn";
  // The host of the play-address lookup, which goes over plain HTTP; empty
  // means KuwoHost. Only tests set it apart: one fixture server speaks either
  // TLS or plain HTTP, never both on one port.
  std::string KuwoPlayHost;
  std::string KuwoCookie;
  std::string KuwoCsrf;
  std::string KugouSearchHost = "complexsearch.kugou.com";
  std::string KugouPlayHost = "wwwapi.kugou.com";
  std::string KugouWebHost = "www.kugou.com";
  std::string KugouCookie;
  std::string KugouKey;
  std::string NeteaseHost = "music.163.com";
  std::string NeteaseMobileHost = "y.music.163.com";
  std::string QqmusicSearchHost = "c.y.qq.com";
  std::string QqmusicRequestHost = "u.y.qq.com";
  std::string QqmusicWebHost = "y.qq.com";
  std::string QqmusicStreamHost = "isure.stream.qqmusic.qq.com";
  std::string QqmusicPictureHost = "y.gtimg.cn";

  // The wall clock whose milliseconds sign a Kugou search.
  std::shared_ptr<utils::Clock> Clock = utils::SystemClock();
  // The monotonic clock of the per-user limiter.
  ttl::NowFunc Now = ttl::SteadyNow;
};

// The [music] section of the settings file.
vantle::settings::Section Settings();
Options OptionsFrom(const vantle::settings::Values& values);

// Registers the song command on engine, with its own limiter: five songs at
// once per user, then one more every three minutes.
void Register(vantle::Engine& engine, const Options& options = {});

// The custom music card: the six text keys of a "music" segment.
vantle::message::MessageSegment Card(std::string url, std::string audio, std::string title,
                                     std::string content, std::string image);

// What a search came to: the card of its first hit; or no card, and then
// Failure tells why the search failed, or is empty when it found nothing.
struct Found {
  std::optional<vantle::message::MessageSegment> Song;
  std::string Failure;
};

// The searches. The search request failing (no response, an error status
// without a hit, an answer that cannot be read) is a failure; an answer
// without a hit is nothing found. A later request that fails only leaves
// the values read from its answer empty.
// Coroutines: the options and the keyword are taken by value, so a caller's
// temporaries may go while the requests are under way.
vantle::Task<Found> kuwo(Options options, std::string keyword);
vantle::Task<Found> kugou(Options options, std::string keyword);
vantle::Task<Found> cloud163(Options options, std::string keyword);
vantle::Task<Found> qqmusic(Options options, std::string keyword);

// The one line of a search without a card.
inline constexpr char kNotFound[] = "ERROR: 没有找到这首歌";
inline constexpr char kFailed[] = "ERROR: 点歌失败: ";

// Form values: key to its values, kept in ascending byte order of the keys.
using FormValues = std::map<std::string, std::vector<std::string>>;

// The values form-encoded (vantle::net::FormEncode), keys in ascending byte
// order, each value of a key as its own pair.
std::string Encode(const FormValues& values);

// One answer: its body and status, or the failure (no response) in Error.
struct Answer {
  std::string Body;
  long Status = 0;
  std::string Error;
};

// A GET with exactly these headers; the body is empty when no response
// arrived (the failure is logged, without the query or the headers). Any
// status is a body. Every request has the [http] time-out.
vantle::Task<Answer> netGet(std::string url, vantle::net::Fields header = {});
// A POST of the form, encoded by Encode; it adds no Content-Type of its own.
vantle::Task<Answer> netPost(std::string url, FormValues form, vantle::net::Fields header);
// The MD5 digest of text as 32 upper-case hexadecimal digits.
std::string md5str(std::string_view text);
// The piece of text after the first start (or from its beginning when start
// does not occur) up to the first end after that (or to its end).
std::string find(std::string_view start, std::string_view end, std::string_view text);

}  // namespace music
