// Sets how files go to the implementation for one test, and puts the
// earlier setting back after it.
#pragma once

#include "vantle/media.h"

namespace vantle::testing {

class MediaScope {
 public:
  explicit MediaScope(MediaOptions options) { SetMediaOptions(options); }
  ~MediaScope() { SetMediaOptions(saved_); }
  MediaScope(const MediaScope&) = delete;
  MediaScope& operator=(const MediaScope&) = delete;

 private:
  MediaOptions saved_ = GetMediaOptions();
};

}  // namespace vantle::testing
