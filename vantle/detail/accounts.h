// What several accounts of one bot change: which account handles a message
// that several of them see, and which account reaches a group.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vantle/types.h"

namespace vantle::detail {

// True when a message event is not this account's to handle: one sent by
// another of the bot's accounts, a group message whose first mention of the
// bot's accounts names another one, or a copy of a group message (same group,
// sender, time and text) that another account has already taken. Call with
// the segments parsed and nothing removed yet. While at most one account is
// registered it only looks at the registry's size.
bool ForAnotherAccount(const Event& e);

// The bot's own joins and leaves, kept in the group lists already known.
void NoteMembership(const Event& e);

// Whether the account (reached through caller) is in the group, by its group
// list while that is known and fresh; nothing when it must be asked.
std::optional<bool> KnownMember(int64_t account, const APICaller* caller, int64_t group);
// The account's group list as just asked through caller.
void SetGroups(int64_t account, const APICaller* caller, std::vector<int64_t> groups);

}  // namespace vantle::detail
