// Every decoded part of an event as one text, to compare two decodings.
#pragma once

#include <string>

#include "vantle/types.h"

namespace vantle::testing {

inline std::string EventText(const Event& e) {
  std::string out;
  auto add = [&](const char* name, const std::string& v) {
    out += name;
    out += '=';
    out += v;
    out += '\n';
  };
  auto num = [&](const char* name, int64_t v) { add(name, std::to_string(v)); };
  num("time", e.Time);
  add("post_type", e.PostType);
  add("message_type", e.MessageType);
  add("sub_type", e.SubType);
  num("message_id", e.MessageID);
  num("group_id", e.GroupID);
  num("user_id", e.UserID);
  num("target_id", e.TargetID);
  num("self_id", e.SelfID);
  add("raw_message", e.RawMessage);
  add("anonymous", e.Anonymous.dump());
  add("anonymous_flag", e.AnonymousFlag);
  add("event", e.Event);
  add("notice_type", e.NoticeType);
  num("operator_id", e.OperatorID);
  if (e.File) {
    add("file", e.File->ID + "|" + e.File->Name + "|" + std::to_string(e.File->Size) + "|" +
                    std::to_string(e.File->BusID));
  }
  add("request_type", e.RequestType);
  add("flag", e.Flag);
  add("comment", e.Comment);
  if (e.Sender) {
    const User& u = *e.Sender;
    add("sender", std::to_string(u.ID) + "|" + u.NickName + "|" + u.Sex + "|" +
                      std::to_string(u.Age) + "|" + u.Area + "|" + u.Card + "|" + u.Title + "|" +
                      u.Level + "|" + u.Role + "|" + std::to_string(u.AnonymousID) + "|" +
                      u.AnonymousName + "|" + u.AnonymousFlag);
  }
  add("native_message", e.NativeMessage);
  const Json* message = e.RawEvent.MessageMember();
  add("message_member", message != nullptr ? message->dump() : "none");
  add("raw", e.RawEvent.Get().dump());
  return out;
}

}  // namespace vantle::testing
