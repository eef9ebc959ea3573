// onebot-sim: plays the OneBot side for one bot account so that a person
// can chat with the bot from a terminal.
//
// A typed line is CQ code text said in the current chat by the current
// speaker; lines beginning with ":" are console commands, so bot commands
// such as "/help" go through as they are. When standard input ends, the
// simulator keeps serving until it is killed, so it can run in the
// background with no terminal.
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/onebot-sim/show.h"
#include "tools/onebot-sim/sim.h"

namespace {

using onebot_sim::Action;
using onebot_sim::Handshake;
using onebot_sim::Json;
using onebot_sim::Server;
using onebot_sim::ShowMessage;
using onebot_sim::ShowUser;
using onebot_sim::World;

constexpr const char* kUsage =
    "usage: onebot-sim [--port N] [--token T] [--heartbeat MS] [--verbose] [--no-action-notices]\n"
    "                  [--reverse URL [--split]] [--self-id N]\n"
    "  --port N             listen on 127.0.0.1:N (default 6700)\n"
    "  --token T            require the access token T (send it, with --reverse)\n"
    "  --reverse URL        dial a listening bot at URL (ws://127.0.0.1:PORT/onebot/v11/ws)\n"
    "                       and dial again every 2 s while not connected\n"
    "  --split              with --reverse: two connections, API and Event\n"
    "  --self-id N          play account N instead of 10000 (run one simulator per account)\n"
    "  --heartbeat MS       send a heartbeat event every MS milliseconds (default off)\n"
    "  --verbose            also show the bot's lookups and unanswered actions\n"
    "  --no-action-notices  do not follow group actions with their notices\n";

// Printed once at startup and again by :help. The names here are matched by hand in
// Console::handle, so a command added there needs a line here too.
constexpr const char* kCommands =
    "Type CQ code text to say it in the current chat as the current speaker.\n"
    "Commands (a leading \"::\" sends a message that starts with \":\"):\n"
    "  :group <id>                  chat in a group\n"
    "  :private <user>              chat privately, as that user\n"
    "  :as <user>                   speak as another member of the current group\n"
    "  :poke [target]               the speaker pokes target (default: the bot)\n"
    "  :join <user> [nickname]      a user joins the current group\n"
    "  :leave <user> [kick]         a member leaves (or is kicked from) the current group\n"
    "  :ask-join <user> [comment]   a user asks to join the current group\n"
    "  :ask-friend <user> [comment] a user asks to become the bot's friend\n"
    "  :raw <json>                  send an event frame (time and self_id filled in)\n"
    "  :members                     the current group's members\n"
    "  :world                       groups and friends\n"
    "  :who                         the current chat and speaker\n"
    "  :help                        this text\n"
    "  :quit                        stop\n";

// Accepts a string only if the whole of it is one decimal number: "-5" gives -5, while "", "12x",
// " 12" and "+5" give nullopt. A number too large for int64_t sets ec and is refused as well, so
// callers never see a clipped value.
std::optional<int64_t> toNumber(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Gives the seconds and, from one minute up, a rounded-down reading in larger units: 45 is "45 s",
// 1800 is "1800 s (30 min)" and 90000 is "90000 s (1 d 1 h)".
std::string duration(int64_t seconds) {
  std::string out = std::to_string(seconds) + " s";
  if (seconds >= 86400) {
    // The operators % and / group from the left, so this takes what remains after whole days and
    // turns it into hours: 90000 % 86400 is 3600, which is 1 hour.
    out += " (" + std::to_string(seconds / 86400) + " d " + std::to_string(seconds % 86400 / 3600) +
           " h)";
  } else if (seconds >= 60) {
    out += " (" + std::to_string(seconds / 60) + " min)";
  }
  return out;
}

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Reads a number that a bot may send either as a JSON integer or as a string of digits. Absent,
// fractional or unreadable values all become 0, which describe() takes to mean that no group or
// user was given.
int64_t intParam(const Json& params, const char* key) {
  if (!params.is_object() || !params.contains(key)) return 0;
  // Indexing a const JSON object needs the key to exist, which is why contains() is asked first
  // here and in the two functions below.
  const Json& v = params[key];
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) return toNumber(v.get<std::string>()).value_or(0);
  return 0;
}

// The fallback covers an absent key and types with no reading as a flag, such as null or an array.
// A string always decides: "true" and "1" are true, any other text is false even when the fallback
// is true.
bool boolParam(const Json& params, const char* key, bool fallback) {
  if (!params.is_object() || !params.contains(key)) return fallback;
  const Json& v = params[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return v == "true" || v == "1";
  return fallback;
}

// A value that is not a string is shown as its JSON text, so the number 5 becomes "5"; an absent
// key becomes the empty string.
std::string textParam(const Json& params, const char* key) {
  if (!params.is_object() || !params.contains(key)) return "";
  const Json& v = params[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The terminal side of the simulator. The main thread reads lines in run() and turns them into
// calls on the Server, while connection threads report through onConnection() and onAction(). Both
// sides write to the same output, so printing goes through mu_. The current chat is the pair
// group_ and speaker_, where group_ 0 stands for a private chat and speaker_ is then the other
// party.
class Console {
 public:
  // Prompts are used only if both input and output are terminals; with either one redirected, the
  // output is a plain log.
  Console(Server& server, bool verbose)
      : server_(server), verbose_(verbose), tty_(isatty(0) && isatty(1)) {
    // Must come before firstSpeaker(), which compares members with last_.SelfId. Without any group
    // both numbers stay 0 until a command picks a chat.
    last_ = server_.Snapshot();
    if (!last_.Groups.empty()) {
      group_ = last_.Groups.front().GroupId;
      speaker_ = firstSpeaker(last_.Groups.front());
    }
  }

  // Takes the lock because main() calls this after the server has started, when a connecting bot
  // may already be causing output from another thread.
  void printWorld() {
    std::lock_guard lock(mu_);
    writeWorld(server_.Snapshot());
  }

  // Returns only when handle() asks to quit, after which main() stops the server. The end of input
  // does not return.
  void run() {
    showPrompt();
    std::string line;
    while (std::getline(std::cin, line)) {
      // Input with CRLF line ends would otherwise carry the carriage return into the message or
      // the command's last argument.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!handle(line)) return;
      showPrompt();
    }
    print("* standard input closed; still serving until killed");
    // Keeps the process, and with it the server's own threads, alive; this thread has nothing more
    // to do.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }

  // Runs on the connection's thread. The flag is false both for a refused handshake and for the
  // end of an accepted one, so the status is looked at first: anything but 101 is a refusal.
  void onConnection(const Handshake& hs, bool connected) {
    std::string who = hs.Header("User-Agent").value_or("unknown client");
    if (hs.Status != 101) {
      print("* refused a handshake from " + who + " (" + std::to_string(hs.Status) + ")");
    } else if (connected) {
      print("* bot connected (" + who + ")");
    } else {
      print("* bot disconnected");
    }
  }

  // Runs on the connection's thread once the action has been applied to the tables. The fresh
  // snapshot therefore shows the state after the action and last_ the state before it, and
  // describe() needs both.
  void onAction(const Action& a, const Json& response) {
    World now = server_.Snapshot();
    std::lock_guard lock(mu_);
    describe(a, response, now);
    // Replaced after describe(), which still reads old cards and the names of removed members from
    // it.
    last_ = std::move(now);
  }

 private:
  // Picks who speaks when the user has not said: the first ordinary member other than the bot,
  // else the first owner or admin other than the bot, else 0 when the bot is alone.
  int64_t firstSpeaker(const onebot_sim::GroupTable& g) const {
    for (const auto& m : g.Members) {
      if (m.UserId != last_.SelfId && m.Role == "member") return m.UserId;
    }
    for (const auto& m : g.Members) {
      if (m.UserId != last_.SelfId) return m.UserId;
    }
    return 0;
  }

  // Names a chat. A nonzero group wins and the user is then ignored; with group 0 the user is the
  // private peer.
  std::string chatTag(const World& w, int64_t group, int64_t user) const {
    if (group != 0) {
      const auto* g = w.FindGroup(group);
      // After the bot leaves a group the new tables may no longer hold it, so its name is taken
      // from the earlier ones; failing that, the number stands alone.
      if (!g) g = last_.FindGroup(group);
      return "[group " + std::to_string(group) + (g ? " " + g->GroupName : "") + "]";
    }
    return "[private " + std::to_string(user) + " " + w.DisplayName(0, user) + "]";
  }

  // Called with mu_ held, since it reads the current chat. It takes a new snapshot each time so
  // that a changed card or group name appears in the next prompt. The snapshot locks the server's
  // tables while mu_ is held, so the server must not hold that lock when it calls a hook that
  // prints.
  std::string promptText() const {
    World w = server_.Snapshot();
    return chatTag(w, group_, speaker_) + " " + ShowUser(w, group_, speaker_) + "> ";
  }

  void showPrompt() {
    if (!tty_) return;
    std::lock_guard lock(mu_);
    std::cout << promptText() << std::flush;
  }

  // Lines from other threads arrive while the prompt waits: on a terminal
  // the prompt is cleared, the line written, and the prompt shown again.
  void printLocked(const std::string& line) {
    if (tty_) {
      // The carriage return goes to the start of the line and the escape sequence erases to its
      // end, so no part of a long prompt is left behind a shorter line.
      std::cout << "\r\x1b[K" << line << "\n" << promptText() << std::flush;
    } else {
      std::cout << line << std::endl;
    }
  }

  // For code that does not hold mu_ yet. The mutex is not recursive, so describe(), which runs
  // under it, has to use printLocked().
  void print(const std::string& line) {
    std::lock_guard lock(mu_);
    printLocked(line);
  }

  // For the main thread: the prompt follows separately.
  void say(const std::string& line) {
    std::lock_guard lock(mu_);
    std::cout << line << std::endl;
  }

  // The caller holds mu_. The text is gathered first and written in one go.
  void writeWorld(const World& w) {
    std::ostringstream out;
    out << "bot " << w.SelfId << " " << w.SelfNickname << "\n";
    for (const auto& g : w.Groups) {
      out << "group " << g.GroupId << " " << g.GroupName << (g.WholeBan ? " (whole-group ban)" : "")
          << ":\n";
      for (const auto& m : g.Members) out << "  " << memberLine(g, m) << "\n";
    }
    out << "friends:";
    // A remark follows the friend's nickname and number in square brackets, and is left out when
    // empty.
    for (const auto& f : w.Friends) {
      out << " " << f.Nickname << "(" << f.UserId << ")";
      if (!f.Remark.empty()) out << "[" << f.Remark << "]";
    }
    std::cout << out.str() << std::endl;
  }

  // Optional parts appear only when they say something: a card or title that is set, a role other
  // than "member", and a ban that is still running.
  std::string memberLine(const onebot_sim::GroupTable& g, const onebot_sim::Member& m) const {
    std::string line = std::to_string(m.UserId) + " " + m.Nickname;
    if (!m.Card.empty()) line += " card " + inQuotes(m.Card);
    if (m.Role != "member") line += " " + m.Role;
    if (!m.Title.empty()) line += " title " + inQuotes(m.Title);
    // The ban is kept as the moment it ends, in Unix seconds. A time 600 s ahead shows "banned for
    // 600 s (10 min)"; a past time or 0 gives no positive remainder and shows nothing.
    int64_t left = m.ShutUpTimestamp - static_cast<int64_t>(std::time(nullptr));
    if (left > 0) line += " banned for " + duration(left);
    (void)g;
    return line;
  }

  // One line (or a few) for what the bot did.
  void describe(const Action& a, const Json& response, const World& now) {
    const Json& p = a.Params;
    // The server passes a null response when its script keeps silent or closes the connection, and
    // a string when a scripted frame is not JSON. Neither is an object, so both count as
    // unanswered and appear only with --verbose.
    bool answered = response.is_object();
    bool ok = answered && response.value("status", "") == "ok";
    if (!answered) {
      if (verbose_) printLocked("· " + a.Name + " " + p.dump() + " (no answer)");
      return;
    }
    if (!ok) {
      // The return code is fetched as JSON and dumped, so whatever type a scripted answer gave it
      // can be printed.
      printLocked("! " + a.Name + " failed: " + response.value("retcode", Json(0)).dump() + " " +
                  response.value("msg", "") + " " + response.value("wording", ""));
      return;
    }
    // One branch is an existing element and the other a temporary, so the expression yields a
    // copy, and binding it to the reference keeps that copy alive to the end of the function. The
    // same holds for nodes and d below.
    const Json& data = response.contains("data") ? response["data"] : Json();
    int64_t group = intParam(p, "group_id");
    int64_t user = intParam(p, "user_id");
    std::string type = textParam(p, "message_type");
    std::string bot = now.SelfNickname.empty() ? std::to_string(now.SelfId) : now.SelfNickname;
    std::string id = data.is_object() && data.contains("message_id")
                         ? "  (#" + data["message_id"].dump() + ")"
                         : "";
    std::string tag = chatTag(now, group, user);
    // Looked up in the earlier tables: someone this action kicked has left the group in the new
    // ones, and a changed card should not rename the person it is reported for.
    std::string who = ShowUser(last_, group, user);
    const std::string& n = a.Name;

    if (n == "send_group_msg" || n == "send_private_msg" || n == "send_msg") {
      // send_msg serves both kinds of chat, so its parameters decide: with only user_id 5, type is
      // empty and group is 0, which makes it private; a group_id makes it a group message.
      bool inGroup = n == "send_group_msg" || (n == "send_msg" && (type == "group" || group != 0));
      if (!inGroup) group = 0;
      Json message = p.contains("message") ? p["message"] : Json("");
      // With auto_escape a string is literal text, so "[CQ:face,id=1]" is printed as typed instead
      // of being turned into a label.
      std::string text = boolParam(p, "auto_escape", false) && message.is_string()
                             ? message.get<std::string>()
                             : ShowMessage(message, now, group);
      // The tag is built again here because group may have been set to 0 since tag was made.
      printLocked(chatTag(now, group, user) + " " + bot + ": " + text + id);
    } else if (n == "send_group_forward_msg" || n == "send_private_forward_msg") {
      if (n == "send_private_forward_msg") group = 0;
      // The heading counts the nodes, then each node gets an indented line of its own. Without a
      // list the count is 0 and no lines follow.
      const Json& nodes = p.contains("messages") ? p["messages"] : Json::array();
      printLocked(chatTag(now, group, user) + " " + bot + ": [合并转发 " +
                  std::to_string(nodes.size()) + " 条]" + id);
      for (const Json& node : nodes) {
        const Json& d = node.contains("data") ? node["data"] : Json::object();
        // A node with an id refers to an existing message and has no text here to show; other
        // nodes carry their sender's name and content themselves.
        if (d.contains("id")) {
          printLocked("    [消息 #" + textParam(d, "id") + "]");
        } else {
          // Either key may hold the sender's name; "name" is preferred when both are there.
          std::string name = d.contains("name") ? textParam(d, "name") : textParam(d, "nickname");
          Json content = d.contains("content") ? d["content"] : Json("");
          printLocked("    " + name + ": " + ShowMessage(content, now, group));
        }
      }
    } else if (n == "delete_msg") {
      printLocked("* " + bot + " recalled message #" + std::to_string(intParam(p, "message_id")));
    } else if (n == "set_group_ban") {
      // An omitted duration means 1800 s, shown as "1800 s (30 min)", while an explicit 0 lifts
      // the ban. This is why presence is tested before intParam(), which gives 0 for both.
      int64_t d = p.contains("duration") ? intParam(p, "duration") : 1800;
      printLocked(tag + " * " + bot +
                  (d > 0 ? " banned " + who + " for " + duration(d) : " lifted the ban of " + who));
    } else if (n == "set_group_whole_ban") {
      printLocked(tag + " * whole-group ban " + (boolParam(p, "enable", true) ? "on" : "off"));
    } else if (n == "set_group_card") {
      // The old card comes from the earlier tables, because the new ones already hold the card
      // being set. A member not found there shows an empty old card.
      const auto* before = last_.FindMember(group, user);
      printLocked(tag + " * card of " + who + ": " + inQuotes(before ? before->Card : "") + " -> " +
                  inQuotes(textParam(p, "card")));
    } else if (n == "set_group_special_title") {
      printLocked(tag + " * title of " + who + " -> " + inQuotes(textParam(p, "special_title")));
    } else if (n == "set_group_admin") {
      printLocked(tag + " * " +
                  (boolParam(p, "enable", true) ? who + " is now an admin"
                                                : who + " is no longer an admin"));
    } else if (n == "set_group_kick") {
      printLocked(tag + " * " + bot + " kicked " + who);
    } else if (n == "set_group_leave") {
      printLocked(
          tag + " * " + bot +
          (boolParam(p, "is_dismiss", false) ? " left (dismiss) the group" : " left the group"));
    } else if (n == "set_group_name") {
      printLocked(tag + " * group renamed to " + inQuotes(textParam(p, "group_name")));
    } else if (n == "set_group_anonymous") {
      printLocked(tag + " * anonymous chat " + (boolParam(p, "enable", true) ? "on" : "off"));
    } else if (n == "set_group_portrait") {
      printLocked(tag + " * group portrait set to " + textParam(p, "file"));
    } else if (n == "set_friend_add_request" || n == "set_group_add_request") {
      printLocked("* " + bot + (boolParam(p, "approve", true) ? " approved" : " rejected") +
                  " request " + textParam(p, "flag"));
    } else if (verbose_) {
      printLocked("· " + n + " " + p.dump());
    }
  }

  // Returns false to quit.
  bool handle(const std::string& line) {
    // An empty line is not sent as a message; run() just prompts again.
    if (line.empty()) return true;
    // One leading colon marks a command and two mark text: ":help" runs a command, while "::smile"
    // is said as ":smile" with a single colon dropped.
    if (line[0] != ':' || line.rfind("::", 0) == 0) {
      speak(line[0] == ':' ? line.substr(1) : line);
      return true;
    }
    // Splits the line in two ways at once. For ":join 5 Big Bob", cmd is "join", all is "5 Big
    // Bob", arg is "5" and rest is "Big Bob". Missing pieces stay empty, and :raw uses all because
    // its JSON may contain spaces.
    std::istringstream in(line.substr(1));
    std::string cmd;
    in >> cmd;
    std::string all;  // everything after the command
    std::getline(in >> std::ws, all);
    std::istringstream words(all);
    std::string arg;
    words >> arg;
    std::string rest;
    std::getline(words >> std::ws, rest);
    std::optional<int64_t> number = toNumber(arg);
    // Taken before the command acts, so the names printed below are those from before the change.
    World w = server_.Snapshot();
    // Failed checks here and errors thrown by the server both end in the handler below, which
    // prints them and keeps the console running.
    try {
      if (cmd == "quit" || cmd == "q") {
        return false;
      } else if (cmd == "help") {
        say(kCommands);
      } else if (cmd == "world") {
        // writeWorld() expects the lock to be held, unlike say(), which takes it itself.
        std::lock_guard lock(mu_);
        writeWorld(w);
      } else if (cmd == "who") {
        say("chatting in " + chatTag(w, group_, speaker_) + " as " + ShowUser(w, group_, speaker_));
      } else if (cmd == "members") {
        const auto* g = w.FindGroup(group_);
        if (!g) throw std::invalid_argument("not in a group chat (:group <id>)");
        std::string out = chatTag(w, group_, 0) + " " + std::to_string(g->Members.size()) +
                          " members" + (g->WholeBan ? ", whole-group ban on" : "");
        for (const auto& m : g->Members) out += "\n  " + memberLine(*g, m);
        say(out);
      } else if (cmd == "group") {
        // A missing or unreadable number leads to the same error as an unknown group.
        const auto* g = number ? w.FindGroup(*number) : nullptr;
        if (!g) throw std::invalid_argument("no such group: " + arg);
        // Other threads read the current chat when they redraw the prompt, so it is changed under
        // the lock.
        std::lock_guard lock(mu_);
        group_ = g->GroupId;
        // The speaker is kept when also a member of the new group, and replaced when absent from
        // it or when it is the bot itself.
        if (!g->FindMember(speaker_) || speaker_ == w.SelfId) speaker_ = firstSpeaker(*g);
      } else if (cmd == "private") {
        if (!number || *number <= 0) throw std::invalid_argument("which user?");
        // Both fields change under one lock, so a prompt drawn by another thread cannot pair the
        // old group with the new speaker. The user need not be in the tables as far as this check
        // goes.
        std::lock_guard lock(mu_);
        group_ = 0;
        speaker_ = *number;
      } else if (cmd == "as") {
        if (!number) throw std::invalid_argument("which user?");
        if (group_ == 0) throw std::invalid_argument("in a private chat the speaker is the peer");
        // Checked before the speaker is changed, so a failed :as leaves the old one in place.
        if (!w.FindMember(group_, *number)) {
          throw std::invalid_argument(arg + " is not a member of this group");
        }
        std::lock_guard lock(mu_);
        speaker_ = *number;
      } else if (cmd == "poke") {
        // With no target given, the bot is the one poked.
        int64_t target = number.value_or(w.SelfId);
        server_.Poke(group_, speaker_, target);
        say("* " + ShowUser(w, group_, speaker_) + " poked " + ShowUser(w, group_, target));
      } else if (cmd == "join") {
        if (group_ == 0) throw std::invalid_argument("not in a group chat (:group <id>)");
        if (!number) throw std::invalid_argument("which user?");
        // Without a nickname the user keeps the name known outside groups, which is what group 0
        // asks for.
        std::string nick = rest.empty() ? w.DisplayName(0, *number) : rest;
        server_.MemberJoin(group_, *number, nick);
        say("* " + nick + "(" + arg + ") joined " + chatTag(w, group_, 0));
      } else if (cmd == "leave") {
        if (group_ == 0) throw std::invalid_argument("not in a group chat (:group <id>)");
        if (!number) throw std::invalid_argument("which user?");
        // Only the exact word "kick" counts; anything else after the number is taken as leaving by
        // choice.
        bool kicked = rest == "kick";
        std::string who = ShowUser(w, group_, *number);
        server_.MemberLeave(group_, *number, kicked);
        say("* " + who + (kicked ? " was kicked from " : " left ") + chatTag(w, group_, 0));
        // The current speaker has just left, so another is chosen. It takes a fresh snapshot, as w
        // still lists the leaver. If the group itself is gone, the speaker stays as it was.
        if (*number == speaker_) {
          World now = server_.Snapshot();
          std::lock_guard lock(mu_);
          if (const auto* g = now.FindGroup(group_)) speaker_ = firstSpeaker(*g);
        }
      } else if (cmd == "ask-join") {
        if (group_ == 0) throw std::invalid_argument("not in a group chat (:group <id>)");
        if (!number) throw std::invalid_argument("which user?");
        // The flag identifies the request. describe() prints it again when the bot approves or
        // rejects, so the two lines can be matched.
        std::string flag =
            server_.GroupRequest(group_, *number, w.DisplayName(0, *number), rest, "add");
        say("* " + arg + " asks to join " + chatTag(w, group_, 0) + " (flag " + flag + ")");
      } else if (cmd == "ask-friend") {
        if (!number) throw std::invalid_argument("which user?");
        std::string flag = server_.FriendRequest(*number, w.DisplayName(0, *number), rest);
        say("* " + arg + " asks to be friends (flag " + flag + ")");
      } else if (cmd == "raw") {
        // These arguments make a parse error yield a discarded value instead of an exception, so
        // the user gets a short message.
        Json event = Json::parse(all, nullptr, false);
        if (event.is_discarded()) throw std::invalid_argument("not JSON");
        server_.PushEvent(std::move(event));
      } else {
        throw std::invalid_argument("unknown command :" + cmd + " (:help lists them)");
      }
    } catch (const std::exception& e) {
      say(std::string("! ") + e.what());
    }
    return true;
  }

  // Says the text in the current chat. An exception from the server, for instance a refusal, is
  // printed and the console goes on.
  void speak(const std::string& text) {
    try {
      int64_t id = group_ != 0 ? server_.GroupMessage(group_, speaker_, text)
                               : server_.PrivateMessage(speaker_, text);
      // A terminal already shows the typed line; a log needs it written.
      if (!tty_) {
        World w = server_.Snapshot();
        say(chatTag(w, group_, speaker_) + " " + ShowUser(w, group_, speaker_) + ": " +
            ShowMessage(Json(text), w, group_) + "  (#" + std::to_string(id) + ")");
      }
    } catch (const std::exception& e) {
      say(std::string("! ") + e.what());
    }
  }

  // Held by reference, so the server must outlive the console; main() declares it first for that
  // reason.
  Server& server_;
  bool verbose_;
  // Decides whether prompts are drawn and whether speak() writes out what was said.
  bool tty_;
  std::mutex mu_;  // output, the current chat and last_
  // 0 while in a private chat.
  int64_t group_ = 0;
  // Who typed lines come from; 0 when there is nobody to speak as.
  int64_t speaker_ = 0;
  World last_;  // the tables as last shown: names of members who have left, old cards
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  uint16_t port = 6700;
  std::optional<std::string> token;
  int64_t heartbeat = 0;
  bool verbose = false;
  bool notices = true;
  std::optional<std::string> reverse;
  bool split = false;
  std::optional<int64_t> selfId;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--port") {
      auto v = value();
      std::optional<int64_t> n = v ? toNumber(*v) : std::nullopt;
      if (!n || *n <= 0 || *n > 65535) {
        std::cerr << "onebot-sim: --port takes a port number\n" << kUsage;
        return 2;
      }
      port = static_cast<uint16_t>(*n);
    } else if (a == "--token") {
      token = value();
      if (!token) {
        std::cerr << "onebot-sim: --token takes a value\n" << kUsage;
        return 2;
      }
    } else if (a == "--heartbeat") {
      auto v = value();
      std::optional<int64_t> n = v ? toNumber(*v) : std::nullopt;
      if (!n || *n < 0) {
        std::cerr << "onebot-sim: --heartbeat takes milliseconds\n" << kUsage;
        return 2;
      }
      heartbeat = *n;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--no-action-notices") {
      notices = false;
    } else if (a == "--reverse") {
      reverse = value();
      if (!reverse || !reverse->starts_with("ws://")) {
        std::cerr << "onebot-sim: --reverse takes a ws:// address\n" << kUsage;
        return 2;
      }
    } else if (a == "--split") {
      split = true;
    } else if (a == "--self-id") {
      auto v = value();
      selfId = v ? toNumber(*v) : std::nullopt;
      if (!selfId || *selfId <= 0) {
        std::cerr << "onebot-sim: --self-id takes an account number\n" << kUsage;
        return 2;
      }
    } else {
      std::cerr << "onebot-sim: unknown argument " << a << "\n" << kUsage;
      return 2;
    }
  }

  World world = onebot_sim::DefaultWorld();
  if (selfId) world = onebot_sim::WorldOf(*selfId);
  Server server(std::move(world));
  Console console(server, verbose);
  server.SetAccessToken(token);
  server.SetActionNotices(notices);
  server.SetHeartbeat(std::chrono::milliseconds(heartbeat));
  server.SetOnConnection(
      [&](const Handshake& hs, bool connected) { console.onConnection(hs, connected); });
  server.SetOnAction([&](const Action& a, const Json& r) { console.onAction(a, r); });
  try {
    server.Start(port);
  } catch (const std::exception& e) {
    std::cerr << "onebot-sim: cannot listen on 127.0.0.1:" << port << ": " << e.what() << "\n";
    return 1;
  }
  std::cout << "onebot-sim: OneBot v11 on " << server.Url()
            << (token ? " (access token required)" : "") << "\n";
  console.printWorld();
  std::cout << kCommands << std::endl;
  std::atomic<bool> done{false};
  std::thread dialler;
  if (reverse) {
    // As an implementation does: dial, and again a while after the
    // connection is lost.
    dialler = std::thread([&] {
      while (!done) {
        if (server.ConnectionCount() == 0) {
          std::vector<std::string> roles = split ? std::vector<std::string>{"API", "Event"}
                                                 : std::vector<std::string>{"Universal"};
          for (const std::string& role : roles) {
            onebot_sim::ReverseDial dial;
            dial.Url = *reverse;
            dial.Role = role;
            dial.Token = token;
            int status = server.Dial(dial);
            if (status != 101) {
              std::cout << "onebot-sim: dialling " << *reverse << ": "
                        << (status == 0 ? std::string("not reached")
                                        : "refused (" + std::to_string(status) + ")")
                        << std::endl;
            }
          }
        }
        for (int i = 0; i < 20 && !done; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });
  }
  console.run();
  done = true;
  if (dialler.joinable()) dialler.join();
  server.SetOnAction(nullptr);
  server.SetOnConnection(nullptr);
  server.Stop();
  return 0;
}
