// Load run: the memory one large frame costs the real program. The program
// runs as a child against the simulator; for each frame the child's peak
// resident size is reset, the frame is sent, a "help" after it must be
// answered, and the peak and the size left afterwards are printed.
//
//   frame_memory [MiB...]   frame sizes to try (default 1 4 16)
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/proc_status.h"
#include "support/process.h"
#include "tools/onebot-sim/sim.h"

namespace {

using namespace std::chrono_literals;
using vantle::testing::Process;
using vantle::testing::ResetPeak;
using vantle::testing::StatusField;
using vantle::testing::TempDir;

std::string repeatToSize(const std::string& head, const std::string& unit, const std::string& tail,
                         std::size_t size) {
  std::string out = head;
  out.reserve(size + unit.size());
  bool first = true;
  while (out.size() + unit.size() + 1 + tail.size() < size) {
    if (!first) out += ',';
    out += unit;
    first = false;
  }
  return out + tail;
}

const std::string kGroupHead =
    R"({"time":1700000000,"self_id":10000,"post_type":"message","message_type":"group",)"
    R"("sub_type":"normal","message_id":1,"group_id":100001,"user_id":20003,)"
    R"("sender":{"user_id":20003,"nickname":"m","role":"member"},"raw_message":"x","font":0,)";

// A get_forward_msg answer as large as such answers get: a forward holds at
// most 100 messages, a message at most 4500 characters; the text is CJK,
// written \u-escaped as some implementations do, and each message carries a
// picture.
std::string forwardAnswer() {
  std::string text;
  for (int i = 0; i < 4500; ++i) text += "\\u4f60";
  std::string out = R"({"status":"ok","retcode":0,"data":{"messages":[)";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) out += ',';
    out +=
        R"({"time":1700000000,"message_type":"group","message_id":)" + std::to_string(1000 + i) +
        R"(,"real_id":)" + std::to_string(i) +
        R"(,"sender":{"user_id":20003,"nickname":"member name"},"content":[)"
        R"({"type":"text","data":{"text":")" +
        text +
        R"("}},{"type":"image","data":{"file":"0123456789abcdef0123456789abcdef.image",)"
        R"("url":"https://gchat.qpic.cn/gchatpic_new/0/0-0-0123456789ABCDEF0123456789ABCDEF/0?term=2"}}]})";
  }
  return out + R"(]},"echo":999999})";
}

// The member list of a full group: 3000 members with every field.
std::string memberList() {
  std::string out = R"({"status":"ok","retcode":0,"echo":999997,"data":[)";
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) out += ',';
    out +=
        R"({"group_id":100001,"user_id":)" + std::to_string(1000000000 + i) +
        R"(,"nickname":"成员昵称","card":"","sex":"unknown","age":0,"area":"","join_time":1600000000,)"
        R"("last_sent_time":1700000000,"level":"1","role":"member","unfriendly":false,"title":"",)"
        R"("title_expire_time":0,"card_changeable":false})";
  }
  return out + "]}";
}

// A friend list of 5000 friends with short names: the densest real answer.
std::string friendList() {
  std::string out = R"({"status":"ok","retcode":0,"echo":999996,"data":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) out += ',';
    out += R"({"user_id":)" + std::to_string(1000000000 + i) + R"(,"nickname":"a","remark":""})";
  }
  return out + "]}";
}

struct Case {
  std::string name;
  std::function<std::string(std::size_t)> make;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]) << 20);
  if (sizes.empty()) sizes = {1u << 20, 4u << 20, (16u << 20) - 4096};

  onebot_sim::Server sim;
  sim.Start();
  TempDir dir;
  dir.Write("config.toml", "[onebot]\nurl = \"" + sim.Url() + "\"\n");
  Process bot(VANTLE_PROGRAM, {}, dir.Path());
  if (!sim.NextAction("get_login_info", 10s)) {
    std::fprintf(stderr, "the program did not connect\n");
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  pid_t pid = bot.Pid();

  const std::vector<Case> cases = {
      {"message: array of numbers",
       [](std::size_t n) { return repeatToSize(kGroupHead + R"("message":[)", "0", "]}", n); }},
      {"message: array of face segments",
       [](std::size_t n) {
         return repeatToSize(kGroupHead + R"("message":[)", R"({"type":"face","data":{"id":"1"}})",
                             "]}", n);
       }},
      {"message: CQ text of faces",
       [](std::size_t n) {
         std::string f = kGroupHead + R"("message":")";
         while (f.size() + 16 < n) f += "[CQ:face,id=1]";
         return f + "\"}";
       }},
      {"other member: array of empty objects",
       [](std::size_t n) {
         return repeatToSize(kGroupHead + R"("extra":[)", "{}", R"(],"message":"x"})", n);
       }},
      {"answer: array of empty arrays",
       [](std::size_t n) {
         return repeatToSize(R"({"status":"ok","retcode":0,"echo":999998,"data":[)", "[]", "]}", n);
       }},
  };

  std::printf("%-40s %10s %12s %12s %8s %12s\n", "frame", "bytes", "rest kB", "peak kB",
              "peak/size", "after kB");
  auto refusals = [&] {
    std::string err = bot.Stderr();
    std::size_t n = 0;
    for (auto p = err.find("was refused"); p != std::string::npos;
         p = err.find("was refused", p + 1))
      ++n;
    return n;
  };
  auto run = [&](const std::string& name, const std::string& frame) {
    std::size_t refusedBefore = refusals();
    long rest = StatusField(pid, "VmRSS");
    ResetPeak(pid);
    sim.ClearActions();
    sim.PushText(frame);
    // A frame over the limit costs the connection, and a help sent on it
    // is lost with it: ask again until the answer comes.
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
      sim.PrivateMessage(20001, "help");
      answered = sim.NextAction("send_private_msg", 1s).has_value();
    }
    std::this_thread::sleep_for(1500ms);  // the large event's task finishing
    long peak = StatusField(pid, "VmHWM");
    long after = StatusField(pid, "VmRSS");
    std::printf("%-40s %10zu %12ld %12ld %8.1f %12ld%s%s\n", name.c_str(), frame.size(), rest, peak,
                (peak - rest) * 1024.0 / frame.size(), after,
                refusals() > refusedBefore ? "  (refused)" : "",
                answered ? "" : "  (help not answered)");
    std::fflush(stdout);
  };
  run("get_forward_msg answer, 100 x 4500 chars", forwardAnswer());
  run("get_group_member_list, 3000 members", memberList());
  run("get_friend_list, 5000 friends", friendList());
  for (std::size_t size : sizes) {
    for (const Case& c : cases) run(c.name, c.make(size));
  }
  bot.Kill();
  return 0;
}
