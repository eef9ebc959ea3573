// Song search: "点歌" and a song name, optionally behind the two-character
// name of a music service, answered with a playable music card from the
// first hit on Kuwo, Kugou, NetEase Cloud Music or (by default) QQ Music.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/common/clock.h"
#include "vantle/engine.h"
#include "vantle/extension/ttl/clock.h"
#include "vantle/message/message.h"
#include "vantle/net/http.h"
#include "vantle/settings.h"

namespace music {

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

// The searches: the keyword's first hit as a card. A request that fails
// leaves the values read from its answer empty. kugou and qqmusic throw
// std::runtime_error when their first answer is too short to unwrap: then
// there is no card to send.
vantle::message::MessageSegment kuwo(const Options& options, const std::string& keyword);
vantle::message::MessageSegment kugou(const Options& options, const std::string& keyword);
vantle::message::MessageSegment cloud163(const Options& options, const std::string& keyword);
vantle::message::MessageSegment qqmusic(const Options& options, const std::string& keyword);

// Form values: key to its values, kept in ascending byte order of the keys.
using FormValues = std::map<std::string, std::vector<std::string>>;

// The values form-encoded (vantle::net::FormEncode), keys in ascending byte
// order, each value of a key as its own pair.
std::string Encode(const FormValues& values);

// The body of a GET with exactly these headers; empty when no response
// arrived (the failure is logged, without the query or the headers). Any
// status is a body. Every request has the [http] time-out.
std::string netGet(const std::string& url, const vantle::net::Fields& header = {});
// A POST of the form, encoded by Encode; it adds no Content-Type of its own.
std::string netPost(const std::string& url, const FormValues& form,
                    const vantle::net::Fields& header);
// The MD5 digest of text as 32 upper-case hexadecimal digits.
std::string md5str(std::string_view text);
// The piece of text after the first start (or from its beginning when start
// does not occur) up to the first end after that (or to its end).
std::string find(std::string_view start, std::string_view end, std::string_view text);

}  // namespace music
