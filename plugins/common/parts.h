// The names under which users switch the plugins on and off per chat, one
// for each part a plugin registers on its own engine (Engine::Part).
#pragma once

namespace parts {

inline constexpr char kManager[] = "群管";
inline constexpr char kReminders[] = "提醒";
// Learned replies, and the chat plugin's small reactions with them (name
// calls, pokes, the air-conditioner): what a group silences as chatter.
inline constexpr char kChat[] = "问答";
inline constexpr char kMepo[] = "MEPO";
inline constexpr char kTangTang[] = "棠棠";
inline constexpr char kMusic[] = "点歌";
inline constexpr char kPictureSearch[] = "以图搜图";
inline constexpr char kPixiv[] = "搜图";
inline constexpr char kShindan[] = "诊断";
inline constexpr char kGitHub[] = "GitHub";
inline constexpr char kRandomImage[] = "随机图片";

// Every name, in the order the list of plugins shows them.
inline constexpr const char* kAll[] = {kManager,  kReminders, kChat,          kMepo,
                                       kTangTang, kMusic,     kPictureSearch, kPixiv,
                                       kShindan,  kGitHub,    kRandomImage};

}  // namespace parts
