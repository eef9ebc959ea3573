/*
 * Turns OneBot messages and user numbers into text for the console. ShowMessage first brings
 * whichever form it gets into one list of segments, then showSegment renders them one by one,
 * using label for most of the bracketed forms. The pieces are joined with no separator, so a
 * mention stays in line with the text around it. The tables passed in are read for names and never
 * changed.
 */
#include "tools/onebot-sim/show.h"

#include "tools/onebot-sim/tables.h"
#include "vantle/message/message.h"

namespace onebot_sim {

namespace {

namespace msg = vantle::message;

// "[label a b]" with the empty parts left out.
std::string label(std::string text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    text += ' ';
    text += p;
  }
  return "[" + text + "]";
}

std::string showSegment(const msg::MessageSegment& s, const World& world, int64_t group) {
  const msg::SegmentData& d = s.Data;
  if (s.Type == "text") return d.Value("text");
  if (s.Type == "image") {
    const std::string& url = d.Value("url");
    // The address is preferred, with the file name standing in when there is none.
    return label("图片", {url.empty() ? d.Value("file") : url});
  }
  if (s.Type == "record") return label("语音", {d.Value("file")});
  if (s.Type == "at") {
    const std::string& qq = d.Value("qq");
    if (qq == "all") return "[@全体成员]";
    // A value that is not a number has no name to look up and is shown as it is.
    std::optional<int64_t> id = detail::ReadInt(Json(qq));
    return "[@" + (id ? world.DisplayName(group, *id) : qq) + "]";
  }
  if (s.Type == "music") {
    if (d.Value("type") == "custom") return label("音乐", {d.Value("title"), d.Value("url")});
    return label("音乐", {d.Value("type"), d.Value("id")});
  }
  if (s.Type == "face") return label("表情", {d.Value("id")});
  if (s.Type == "reply") return label("回复", {d.Value("id")});
  if (s.Type == "forward") return label("合并转发", {d.Value("id")});
  if (s.Type == "poke") return label("戳一戳", {d.Value("qq")});
  // Types without a label appear as CQ code, so they are not lost.
  return s.CQCode();
}

}  // namespace

std::string ShowMessage(const Json& message, const World& world, int64_t group) {
  msg::Message segments;
  if (message.is_string()) {
    segments = msg::ParseMessageFromString(message.get_ref<const std::string&>());
  } else if (message.is_array()) {
    segments = msg::ParseMessageValue(message);
  } else if (message.is_object()) {
    // Wrapped in an array so that a single segment takes the same path as a list.
    segments = msg::ParseMessageValue(Json::array({message}));
  } else {
    // A number, boolean or null is no message form and is shown as JSON.
    return message.dump();
  }
  std::string out;
  for (const msg::MessageSegment& s : segments) out += showSegment(s, world, group);
  return out;
}

std::string ShowUser(const World& world, int64_t group, int64_t user) {
  return world.DisplayName(group, user) + "(" + std::to_string(user) + ")";
}

}  // namespace onebot_sim
