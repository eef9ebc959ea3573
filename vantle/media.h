// How the bot's own files (a taught answer's picture, a cached illustration)
// reach the OneBot implementation: by their path when it can read the bot's
// disk, inline as base64 otherwise. The implementation often runs on another
// machine, where a file:/// path names nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vantle/async.h"
#include "vantle/types.h"

namespace vantle {

enum class MediaMode {
  kAuto,    // by path to an implementation on loopback, inline to any other
  kFile,    // always by path
  kBase64,  // always inline
};

struct MediaOptions {
  MediaMode Mode = MediaMode::kAuto;
  // The largest file sent inline; a larger one is refused with an error.
  std::size_t Limit = 4u << 20;
};

// Set at start, before the first event; tests set them around their cases.
void SetMediaOptions(MediaOptions options);
MediaOptions GetMediaOptions();

// "auto", "file" or "base64"; nothing for any other text.
std::optional<MediaMode> MediaModeNamed(std::string_view name);

// Whether a file goes by its path to the implementation behind caller (null:
// the mode decides alone, auto taking it for remote).
bool SendsFilesByPath(const APICaller* caller);

// "base64://" and the bytes of the file at path, read on the blocking pool;
// or why not: the file is larger than the limit, or cannot be read. The
// error names the file by its name alone.
Task<std::pair<std::string, MaybeError>> InlineFile(std::string path);

}  // namespace vantle
