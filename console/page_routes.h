// The parts behind the console's pages: status, log, learned replies,
// reminders and switches. Each handler is a route of routes.h; they are
// declared here so that tests call them without a server.
#pragma once

#include <functional>

#include "console/routes.h"
#include "vantle/async.h"

namespace vantle::console {

// Adds every route below, the log's ring as a sink of the process log and
// the status push every few seconds. Once, before the console listens.
void AddPageRoutes();

// GET /api/status: the status snapshot.
Task<ApiReply> GetStatus(ApiRequest request);
// GET /api/activity: the last day's counts a minute (metrics::Activity).
Task<ApiReply> GetActivity(ApiRequest request);
// GET /api/log?level=&text=&limit=: the ring's last lines.
Task<ApiReply> GetLog(ApiRequest request);

// GET /api/learned?kind=&owner=&q=, POST {kind, owner, question, answer},
// DELETE {kind, owner, question}: one store's pairs, through the chat
// plugin's stores and the teach and delete commands' rules.
Task<ApiReply> GetLearned(ApiRequest request);
Task<ApiReply> AddLearned(ApiRequest request);
Task<ApiReply> DeleteLearned(ApiRequest request);

// GET /api/reminders, POST /api/reminders/preview {phrase, group}, POST
// /api/reminders {phrase, group}, DELETE /api/reminders {key}: the timer
// module of the group manager.
Task<ApiReply> GetReminders(ApiRequest request);
Task<ApiReply> PreviewReminder(ApiRequest request);
Task<ApiReply> AddReminder(ApiRequest request);
Task<ApiReply> CancelReminder(ApiRequest request);

// GET /api/switches, POST /api/switches {group (0: every chat), name, on}.
Task<ApiReply> GetSwitches(ApiRequest request);
Task<ApiReply> SetSwitch(ApiRequest request);
// GET /api/settings: every declared section's keys with the file's values
// (a secret only as set or not), whether each differs from what the bot
// started with, and whether the file can be written. POST /api/settings
// {changes: [{section, key, value}]}: written into the file when a start
// would take the result; they take effect at the next start.
Task<ApiReply> GetSettings(ApiRequest request);
Task<ApiReply> SaveSettings(ApiRequest request);
// Keeps the settings as the bot started with them, for GetSettings. At start.
void RememberStartSettings();
// POST /api/restart: the bot stops in order and starts again, after the
// file is read as a start reads it; refused while a save is under way, when
// the file would not start the bot, or when the program gave no restart.
Task<ApiReply> RestartBot(ApiRequest request);
// What RestartBot calls (the program's restart); empty offers none. At
// start, before the console listens.
void SetRestart(std::function<void()> restart);

// GET /api/groups: {"groups": [{group_id, group_name}]}, the account's group
// list, for the names shown beside group numbers.
Task<ApiReply> GetGroups(ApiRequest request);

}  // namespace vantle::console
