// Reverse image search: a user writes 以图搜图 (or 搜索图片, 以图识图) with a
// picture, in reply to a message holding pictures, or followed by a picture
// within a minute; each picture is looked up at SauceNAO and, without a sure
// hit there, at ascii2d, whose hit is checked through the pixiv details.
// The plugin also creates the picture cache and registers the pixiv lookup.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/pixiv/pixiv.h"
#include "vantle/plugin.h"

namespace picsearcher {

// The name under which users switch the plugin per chat (Engine::Part).
inline constexpr char kPart[] = "以图搜图";

inline constexpr char kDefaultSauceNaoHost[] = "saucenao.com";
inline constexpr char kDefaultAscii2dHost[] = "ascii2d.net";
inline constexpr char kDefaultViewerPrefix[] = "https://pixivel.moe/detail?id=";

// Where the search prints its plain lines: standard output, one line per
// call (the text comes without its line break).
using Printer = std::function<void(const std::string& line)>;
Printer StdoutPrinter();

struct Options {
  std::string SauceNaoHost = kDefaultSauceNaoHost;  // may carry ":port"
  // Sent with every SauceNAO search; never shown or logged.
  std::string SauceNaoKey;
  std::string Ascii2dHost = kDefaultAscii2dHost;
  // The viewer link of every answer, followed by the illustration id; also
  // the pixiv lookup's.
  std::string ViewerPrefix = kDefaultViewerPrefix;
  // The details endpoint of the ascii2d check, and the lookup command.
  pixiv::Options Pixiv;
  // How long a prompt for a picture waits.
  std::chrono::milliseconds PictureWait{60000};
  Printer Print = StdoutPrinter();
};

using Segments = std::vector<vantle::message::MessageSegment>;

// The answer for one picture, or why there is none. Errors never hold the
// key.
vantle::Task<std::pair<Segments, vantle::MaybeError>> SauceNaoSearch(std::string url,
                                                                     Options options);
vantle::Task<std::pair<Segments, vantle::MaybeError>> Ascii2dSearch(std::string url,
                                                                    Options options);

// True when a text segment of the message, without its blanks and line
// breaks, is one of texts.
vantle::Rule FullMatchText(std::vector<std::string> texts);
// True when the message, or the one it replies to (a reply first), holds a
// picture; leaves the pictures' addresses under "image_url". A waiting rule:
// a reply's message is asked for.
vantle::Rule HasPicture();
// As HasPicture, else asks for a picture and waits up to wait for the same
// user's next message with one, without holding a thread.
vantle::Rule MustHasPicture(std::chrono::milliseconds wait = std::chrono::seconds(60));

// The [image_search] section of the settings file.
vantle::settings::Section Settings();
// The options of the [image_search] and [pixiv] sections' values.
Options OptionsFrom(const vantle::settings::Values& imageSearch,
                    const vantle::settings::Values& pixiv);

// Creates the picture cache directory (failure ends the program), registers
// the pixiv lookup and then the picture search on engine.
void Register(vantle::Engine& engine, const Options& options);

}  // namespace picsearcher
