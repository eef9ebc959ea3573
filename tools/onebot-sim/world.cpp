#include <algorithm>

#include "tools/onebot-sim/sim.h"

namespace onebot_sim {

// The first match wins, so a duplicate id later in the list would never be found.
const Member* GroupTable::FindMember(int64_t user) const {
  auto it = std::find_if(Members.begin(), Members.end(),
                         [&](const Member& m) { return m.UserId == user; });
  return it == Members.end() ? nullptr : &*it;
}

Member* GroupTable::FindMember(int64_t user) {
  // as_const selects the const overload; without it this function would call itself forever.
  // Casting the const away is valid because this object is not const here.
  return const_cast<Member*>(std::as_const(*this).FindMember(user));
}

const GroupTable* World::FindGroup(int64_t group) const {
  auto it = std::find_if(Groups.begin(), Groups.end(),
                         [&](const GroupTable& g) { return g.GroupId == group; });
  return it == Groups.end() ? nullptr : &*it;
}

GroupTable* World::FindGroup(int64_t group) {
  return const_cast<GroupTable*>(std::as_const(*this).FindGroup(group));
}

const Member* World::FindMember(int64_t group, int64_t user) const {
  const GroupTable* g = FindGroup(group);
  // An unknown group and an unknown member both give null, so callers cannot tell them apart.
  return g ? g->FindMember(user) : nullptr;
}

Member* World::FindMember(int64_t group, int64_t user) {
  return const_cast<Member*>(std::as_const(*this).FindMember(group, user));
}

const Friend* World::FindFriend(int64_t user) const {
  auto it = std::find_if(Friends.begin(), Friends.end(),
                         [&](const Friend& f) { return f.UserId == user; });
  return it == Friends.end() ? nullptr : &*it;
}

// Tries the most specific name first and falls through empty ones. In the default world, 20003 in
// group 100001 gives the card "明明", while 20001 in group 100002 has no card there and gives "阿青".
std::string World::DisplayName(int64_t group, int64_t user) const {
  if (const Member* m = FindMember(group, user)) {
    if (!m->Card.empty()) return m->Card;
    if (!m->Nickname.empty()) return m->Nickname;
  }
  if (user == SelfId && !SelfNickname.empty()) return SelfNickname;
  if (const Friend* f = FindFriend(user); f && !f->Nickname.empty()) return f->Nickname;
  // Reached by users who are neither named in this group nor friends. With group 0, 20006 is found
  // here as "Tom"; an id known nowhere comes back as its digits, so the result is never empty.
  for (const GroupTable& g : Groups) {
    if (const Member* m = g.FindMember(user); m && !m->Nickname.empty()) return m->Nickname;
  }
  return std::to_string(user);
}

World DefaultWorld() {
  // A fixed join time a few years back keeps answers the same run to run.
  constexpr int64_t kJoined = 1600000000;
  auto member = [&](int64_t id, std::string nick, std::string card, std::string role,
                    std::string title, std::string sex, int32_t age, std::string level) {
    Member m;
    m.UserId = id;
    m.Nickname = std::move(nick);
    m.Card = std::move(card);
    m.Role = std::move(role);
    m.Title = std::move(title);
    m.Sex = std::move(sex);
    m.Age = age;
    m.Level = std::move(level);
    // The last two digits of the id spread the join times by whole days: 20003 gives 1600000000 +
    // 3 * 86400 = 1600259200, and 10000 gives the base itself.
    m.JoinTime = kJoined + (id % 100) * 86400;
    return m;
  };
  World w;
  w.SelfId = 10000;
  w.SelfNickname = "棠棠";
  Member bot = member(10000, "棠棠", "", "admin", "", "female", 18, "5");
  Member aqing = member(20001, "阿青", "群主阿青", "owner", "镇群之宝", "female", 24, "7");
  Member xiaobai = member(20002, "小白", "", "admin", "", "male", 22, "6");
  Member xiaoming = member(20003, "小明", "明明", "member", "", "male", 19, "3");
  Member lili = member(20004, "莉莉", "", "member", "萌新", "female", 20, "2");
  Member laowang = member(20005, "老王", "隔壁老王", "member", "", "male", 35, "4");
  Member tom = member(20006, "Tom", "", "member", "", "unknown", 0, "1");

  // Members are copied into each group, so the same person can hold another role, card or title
  // elsewhere without the groups affecting each other.
  GroupTable g1{100001, "测试群一", false,
                false,  500,        {aqing, bot, xiaobai, xiaoming, lili, laowang, tom}};

  Member xiaobaiOwner = xiaobai;
  xiaobaiOwner.Role = "owner";
  Member aqingAdmin = aqing;
  // Card and title belong to one group, so the copy must clear them or the first group's would
  // show up here.
  aqingAdmin.Role = "admin";
  aqingAdmin.Card = "";
  aqingAdmin.Title = "";
  GroupTable g2{100002, "测试群二", false,
                false,  200,        {xiaobaiOwner, bot, aqingAdmin, xiaoming, laowang}};

  Member liliOwner = lili;
  liliOwner.Role = "owner";
  liliOwner.Title = "";
  Member tomAdmin = tom;
  tomAdmin.Role = "admin";
  Member aqingPlain = aqing;
  aqingPlain.Role = "member";
  aqingPlain.Card = "";
  aqingPlain.Title = "";
  GroupTable g3{100003, "音乐分享", false, false, 200, {liliOwner, bot, tomAdmin, aqingPlain}};

  w.Groups = {std::move(g1), std::move(g2), std::move(g3)};
  // 20007 is in none of the groups, so this entry is the only source of that user's name.
  w.Friends = {
      {20001, "阿青", "青青"}, {20003, "小明", ""}, {20005, "老王", "王哥"}, {20007, "路人甲", ""}};
  return w;
}

World WorldOf(int64_t selfId, const std::vector<int64_t>& otherAccounts) {
  World w = DefaultWorld();
  for (GroupTable& g : w.Groups) {
    for (Member& m : g.Members) {
      if (m.UserId == 10000) m.UserId = selfId;
    }
    for (int64_t other : otherAccounts) {
      if (g.FindMember(other) != nullptr) continue;
      Member m;
      m.UserId = other;
      m.Nickname = "bot " + std::to_string(other);
      m.JoinTime = 1600000000;
      g.Members.push_back(std::move(m));
    }
  }
  w.SelfId = selfId;
  return w;
}

}  // namespace onebot_sim
