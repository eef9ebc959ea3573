// The four music services, each asked the way its own web player asks.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/common/text.h"
#include "plugins/music/music.h"
#include "vantle/plugin.h"

namespace music {
namespace {

using vantle::Json;
using vantle::Task;
using vantle::json::GetInt;
using vantle::json::GetText;
using vantle::message::MessageSegment;

constexpr char kDesktop[] =
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64; rv:84.0) Gecko/20100101 Firefox/84.0";
constexpr char kMobile[] =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 9_1 like Mac OS X) AppleWebKit/601.1.46 (KHTML, like "
    "Gecko) Version/9.0 Mobile/13B143 Safari/601.1";

// An answer that is not JSON reads as null: every path in it is missing.
// Its tree is bounded as every document from outside is.
Json parse(std::string_view text) {
  Json doc = vantle::json::ParseBounded(text).Value;
  return doc.is_discarded() ? Json() : doc;
}

// The member at path, or null: later paths are read relative to a hit.
Json member(const Json& root, std::string_view path) {
  const Json* at = vantle::json::At(root, path);
  return at != nullptr ? *at : Json();
}

// A value the service handed out, put into a URL of its own: percent-encoded,
// so that it stays one value whatever it holds. Hashes and ids pass
// unchanged.
std::string pathEscape(std::string_view value) {
  return utils::ReplaceAll(vantle::net::QueryEscape(value), "+", "%20");
}

// JSON text wrapped in a script call: the callback's name and "(" in front,
// ")" and more behind. Nothing when the answer is too short to hold that.
std::optional<std::string_view> unwrap(std::string_view answer, std::size_t front,
                                       std::size_t back) {
  if (answer.size() < front + back) return std::nullopt;
  return answer.substr(front, answer.size() - front - back);
}

// The first hit of a search answer, or why there is none. An answer that
// holds the list of songs (at listPath) but no hit in it found nothing; one
// without the list is no search answer (an error page, a refusal), and the
// search failed.
struct Hit {
  Json value;  // null when there is none
  std::string failure;
};

Hit firstHit(const Answer& answer, std::string_view text, std::string_view listPath,
             std::string_view hitPath) {
  if (!answer.Error.empty()) return {Json(), answer.Error};
  const Json doc = parse(text);
  Hit out;
  out.value = member(doc, hitPath);
  if (!out.value.is_null()) return out;
  if (answer.Status < 200 || answer.Status > 299) {
    out.failure = "code " + std::to_string(answer.Status);
  } else if (doc.is_null()) {
    out.failure = "the answer is not JSON";
  } else if (vantle::json::At(doc, listPath) == nullptr) {
    out.failure = "the answer holds no list of songs";
  }
  return out;
}

// A wrapped search answer's first hit.
Hit firstWrappedHit(const Answer& answer, std::size_t front, std::size_t back,
                    std::string_view service, std::string_view listPath, std::string_view hitPath) {
  if (!answer.Error.empty()) return {Json(), answer.Error};
  std::optional<std::string_view> text = unwrap(answer.Body, front, back);
  if (!text) {
    return {Json(), std::string(service) + ": an answer of " + std::to_string(answer.Body.size()) +
                        " bytes cannot be unwrapped"};
  }
  return firstHit(answer, *text, listPath, hitPath);
}

// No card: the failure, or nothing found.
Found none(Hit hit) { return Found{std::nullopt, std::move(hit.failure)}; }

}  // namespace

Task<Found> kuwo(Options o, std::string keyword) {
  const vantle::net::Fields headers = {{"Cookie", o.KuwoCookie},
                                       {"csrf", o.KuwoCsrf},
                                       {"User-Agent", kDesktop},
                                       {"Referer", "https://" + o.KuwoHost + "/search/list?key="}};
  const FormValues query = {
      {"httpsStatus", {"1"}}, {"key", {keyword}}, {"pn", {"1"}}, {"rn", {"1"}}};
  const Answer searched = co_await netGet(
      "https://" + o.KuwoHost + "/api/www/search/searchMusicBykeyWord?" + Encode(query), headers);
  Hit found = firstHit(searched, searched.Body, "data.list", "data.list.0");
  // A hit without its id has no song to play.
  if (found.value.is_null() || GetInt(found.value, "rid") == 0) co_return none(std::move(found));
  const Json& hit = found.value;
  const std::string rid = std::to_string(GetInt(hit, "rid"));
  const std::string& playHost = o.KuwoPlayHost.empty() ? o.KuwoHost : o.KuwoPlayHost;
  const FormValues playQuery = {{"br", {"128kmp3"}},
                                {"format", {"mp3"}},
                                {"from", {"web"}},
                                {"httpsStatus", {"1"}},
                                {"response", {"url"}},
                                {"rid", {rid}},
                                {"type", {"convert_url3"}}};
  const Answer played =
      co_await netGet("http://" + playHost + "/url?" + Encode(playQuery), headers);
  const Json play = parse(played.Body);
  co_return Found{Card("https://" + o.KuwoHost + "/play_detail/" + rid, GetText(play, "url"),
               GetText(hit, "name"), GetText(hit, "artist"), GetText(hit, "pic")),
                  ""};
}

Task<Found> kugou(Options o, std::string keyword) {
  const auto since = o.Clock->Now().time_since_epoch();
  const std::string now =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  FormValues params = {{"bitrate", {"0"}},
                       {"callback", {"callback123"}},
                       {"clienttime", {now}},
                       {"clientver", {"2000"}},
                       {"dfid", {"-"}},
                       {"inputtype", {"0"}},
                       {"iscorrection", {"1"}},
                       {"isfuzzy", {"0"}},
                       {"keyword", {keyword}},
                       {"mid", {now}},
                       {"page", {"1"}},
                       {"pagesize", {"30"}},
                       {"platform", {"WebFilter"}},
                       {"privilege_filter", {"0"}},
                       {"srcappid", {"2919"}},
                       {"tag", {"em"}},
                       {"userid", {"-1"}},
                       {"uuid", {now}}};
  // The service signs the values as typed, not as encoded.
  std::string signed_ = o.KugouKey;
  for (const auto& [key, values] : params) signed_ += key + "=" + values.front();
  signed_ += o.KugouKey;
  params["signature"] = {md5str(signed_)};

  const vantle::net::Fields searchHeaders = {{"User-Agent", kDesktop}};
  const Answer answer = co_await netGet(
      "https://" + o.KugouSearchHost + "/v2/search/song?" + Encode(params), searchHeaders);
  Hit found = firstWrappedHit(answer, 12, 2, "kugou", "data.lists", "data.lists.0");
  if (found.value.is_null() || GetText(found.value, "FileHash").empty()) {
    co_return none(std::move(found));
  }
  const Json& hit = found.value;
  const vantle::net::Fields playHeaders = {{"Cookie", o.KugouCookie},
                                           {"Host", o.KugouPlayHost},
                                           {"TE", "Trailers"},
                                           {"User-Agent", kDesktop}};
  const Answer played = co_await netGet(
      "https://" + o.KugouPlayHost + "/yy/index.php?r=play%2Fgetdata&hash=" +
          pathEscape(GetText(hit, "FileHash")) + "&album_id=" + pathEscape(GetText(hit, "AlbumID")),
      playHeaders);
  const Json d = member(parse(played.Body), "data");
  co_return Found{Card("https://" + o.KugouWebHost + "/song/#hash=" + GetText(d, "hash") +
                   "&album_id=" + GetText(d, "album_id"),
               utils::ReplaceAll(GetText(d, "play_backup_url"), "\\/", "/"),
               GetText(d, "audio_name"), GetText(d, "author_name"), GetText(d, "img")),
                  ""};
}

Task<Found> cloud163(Options o, std::string keyword) {
  FormValues form = {
      {"limit", {"9"}}, {"offset", {"0"}}, {"s", {keyword}}, {"total", {"true"}}, {"type", {"1"}}};
  vantle::net::Fields headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                 {"User-Agent", kDesktop}};
  const Answer searched = co_await netPost("http://" + o.NeteaseHost + "/api/search/pc",
                                           std::move(form), std::move(headers));
  // Without a hit the service leaves the songs out of its result.
  Hit found = firstHit(searched, searched.Body, "result", "result.songs.0");
  if (found.value.is_null() || GetInt(found.value, "id") == 0) co_return none(std::move(found));
  const Json& hit = found.value;
  const std::string id = std::to_string(GetInt(hit, "id"));
  co_return Found{
      Card("http://" + o.NeteaseMobileHost + "/m/song?id=" + id,
           "http://" + o.NeteaseHost + "/song/media/outer/url?id=" + id + ".mp3",
           GetText(hit, "name"), GetText(hit, "artists.0.name"), GetText(hit, "album.blurPicUrl")),
      ""};
}

Task<Found> qqmusic(Options o, std::string keyword) {
  const FormValues query = {{"w", {keyword}}};
  const vantle::net::Fields searchHeaders = {{"User-Agent", kDesktop}};
  const Answer answer = co_await netGet(
      "https://" + o.QqmusicSearchHost + "/soso/fcgi-bin/client_search_cp?" + Encode(query),
      searchHeaders);
  Hit found = firstWrappedHit(answer, 9, 1, "qqmusic", "data.song.list", "data.song.list.0");
  if (found.value.is_null() || GetText(found.value, "songmid").empty()) {
    co_return none(std::move(found));
  }
  const Json& hit = found.value;
  const std::string songmid = GetText(hit, "songmid");

  // The service compares this text as its own player writes it, blank for
  // blank. The songmid goes in as a JSON string: a quote in it cannot end
  // the string early.
  const std::string key =
      R"({"req": {"module": "CDN.SrfCdnDispatchServer", "method": "GetCdnDispatch", )"
      R"("param": {"guid": "1620234772", "calltype": 0, "userip": ""}}, )"
      R"("req_0": {"module": "vkey.GetVkeyServer", "method": "CgiGetVkey", )"
      R"("param": {"guid": "1620234772", "songmid": [)" +
      Json(songmid).dump(-1, ' ', false, Json::error_handler_t::replace) +
      R"(], "songtype": [0], "uin": "0", "loginflag": 1, "platform": "20"}}, )"
      R"("comm": {"uin": 0, "format": "json", "ct": 24, "cv": 0}})";
  const FormValues keyQuery = {{"data", {key}}};
  const vantle::net::Fields keyHeaders = {{"User-Agent", kMobile},
                                          {"referer", "http://" + o.QqmusicWebHost}};
  const Answer keyed = co_await netGet(
      "https://" + o.QqmusicRequestHost + "/cgi-bin/musicu.fcg?" + Encode(keyQuery), keyHeaders);
  const Json vkey = parse(keyed.Body);
  const std::string purl = GetText(vkey, "req_0.data.midurlinfo.0.purl");

  const std::string songPage =
      "https://" + o.QqmusicWebHost + "/n/yqq/song/" + pathEscape(songmid) + ".html";
  const std::string page = (co_await netGet(songPage)).Body;
  const std::string photo = "//" + o.QqmusicPictureHost + "/music/photo_new";
  const std::string picture = "https://" + o.QqmusicPictureHost + "/music/photo_new" +
                              music::find("src=\"" + photo, "?max_age", page);
  co_return Found{Card(songPage, "https://" + o.QqmusicStreamHost + "/" + purl,
                       GetText(hit, "songname"), GetText(hit, "singer.0.name"), picture),
                  ""};
}

}  // namespace music
