// pixiv illustrations: the record of one, its details from the illustration
// endpoint, its picture in the cache directory, the detail message, and the
// lookup command "搜图<id>" that uses them all. The picture search registers
// the command after creating the cache directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "vantle/plugin.h"

namespace pixiv {

// The name under which users switch the plugin per chat (Engine::Part).
inline constexpr char kPart[] = "搜图";

inline constexpr char kDefaultApiHost[] = "www.pixiv.net";
inline constexpr char kDefaultWebHost[] = "www.pixiv.net";

// A cache file no larger than this is taken for a broken one and fetched
// again.
inline constexpr std::int64_t kSmallestPicture = 10240;

// The picture cache: TMPDIR (or "/tmp" when it is empty or unset) followed
// by "/picsch/", or by "\picsch\" when TMPDIR holds a backslash.
std::string PicCacheDir();

struct Options {
  // The illustration endpoint's host (it may carry ":port"), also its
  // Referer.
  std::string ApiHost = kDefaultApiHost;
  // "IPv4:port" of the endpoint and of the picture host, or empty to
  // resolve the URL's host.
  std::string ApiAddress;
  std::string ImageAddress;
  // The site's host: the Referer of picture downloads, and what marks a
  // link to the site.
  std::string WebHost = kDefaultWebHost;
  // The viewer link, followed by the illustration id in decimal.
  std::string ViewerPrefix;
  // Ends with the separator; PicCacheDir() unless a test chooses.
  std::string CacheDir = PicCacheDir();
};

struct Illust {
  int64_t Pid = 0;
  std::string Title;
  std::string Caption;
  std::string Tags;
  std::string ImageUrls;
  std::string AgeLimit;  // "r18" or "all-age"
  std::string CreatedTime;
  int64_t UserId = 0;
  std::string UserName;

  // Fills every field from the endpoint (Pid becomes the id it reports).
  vantle::Task<vantle::MaybeError> IllustInfo(int64_t pid, Options at);
  // The path of the picture in dir: a cached one larger than
  // kSmallestPicture, else a fresh download. A download goes to a file of
  // its own and is renamed into place only when the whole body arrived, so
  // the path never names a torn or half file, and a file another lookup is
  // sending is replaced, never truncated.
  vantle::Task<std::pair<std::string, vantle::MaybeError>> PixivPicDown(std::string dir,
                                                                        Options at) const;
  // The detail message as CQ code text, the picture (its "file" value: a
  // file:/// path or base64:// bytes) first; the service's texts are
  // escaped, so they arrive as written.
  std::string DetailPic(const std::string& picture, std::string_view viewerPrefix) const;
  // Removes the cached picture, if any.
  vantle::MaybeError RmPic(const std::string& dir) const;
};

// The [pixiv] section of the settings file.
vantle::settings::Section Settings();
// The options of the section's values; ViewerPrefix and CacheDir keep their
// defaults.
Options OptionsFrom(const vantle::settings::Values& values);

// True for a host name that may carry ":port", as the host settings hold.
bool IsHost(std::string_view host);

// Registers the lookup command on engine. The cache directory must exist.
void Register(vantle::Engine& engine, const Options& options);

}  // namespace pixiv
