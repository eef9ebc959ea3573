#include "vantle/detail/dispatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "vantle/detail/accounts.h"
#include "vantle/detail/decode.h"
#include "vantle/detail/prefilter.h"
#include "vantle/engine.h"
#include "vantle/event_channel.h"
#include "vantle/log.h"
#include "vantle/metrics.h"
#include "vantle/rules.h"
#include "vantle/text/text.h"

namespace vantle::detail {

namespace {

void trimLeadingSpaces(std::string& s) { s.erase(0, s.size() - text::TrimLeft(s).size()); }

int64_t parseQQ(const std::string& s) {
  return text::ParseInt64(s, {.AllowPlus = true}).value_or(0);
}

std::string describe(const Matcher* m) {
  if (m == nullptr) return "while preparing the event";
  const auto& w = m->Where;
  return fmt::format("in the matcher registered at {}:{} ({})", w.file_name(), w.line(),
                     w.function_name());
}

}  // namespace

bool preprocessMessageEvent(vantle::Event& e) {
  // Arrays and strings were already parsed with the frame: read them from
  // there rather than parsing their text again. Other values keep their
  // literal text, which only the raw member has.
  const Json* parsed = e.NativeMessage.empty() ? nullptr : e.RawEvent.MessageMember();
  // One segment past the cap tells that there were more. An array was
  // already capped while the frame was parsed; CQ code text is capped here.
  constexpr std::size_t kRead = json::kMaxSegments + 1;
  e.Message = parsed != nullptr && (parsed->is_array() || parsed->is_string())
                  ? message::ParseMessageValue(*parsed, kRead)
                  : message::ParseMessage(e.NativeMessage, kRead);
  if (e.Message.size() > json::kMaxSegments) {
    log::Warning("a message of more than {} segments: the segments after them were dropped",
                 json::kMaxSegments);
    e.Message.pop_back();
  }
  if (!e.Sender) throw std::runtime_error("message event without a sender");
  // Group 0 would send the answer to the sender in private.
  if (GroupIDUnread(e)) throw std::runtime_error("message event whose group id cannot be read");
  // Nor may user 0 be answered: no one has that number.
  if (SenderUnread(e)) {
    throw std::runtime_error("private message event whose user id cannot be read");
  }
  if (detail::ForAnotherAccount(e)) return false;
  auto& msg = e.Message;
  if (e.DetailType == "group") {
    log::Info("收到群({})消息 {} : {}", e.GroupID, e.Sender->String(), e.RawMessage);
    e.IsToMe = false;
    bool mentioned = false;
    for (auto it = msg.begin(); it != msg.end(); ++it) {
      if (it->Type == "at" && parseQQ(it->Data.Value("qq")) == e.SelfID) {
        e.IsToMe = true;
        mentioned = true;
        msg.erase(it);
        break;
      }
    }
    if (!mentioned && !msg.empty() && msg.front().Type == "text") {
      std::string& text = msg.front().Data["text"];
      trimLeadingSpaces(text);
      for (const auto& nick : RunningConfig().NickName) {
        if (text.starts_with(nick)) {
          e.IsToMe = true;
          text.erase(0, nick.size());
          break;
        }
      }
    }
  } else {
    e.IsToMe = true;
    log::Info("收到私聊消息 {} : {}", e.Sender->String(), e.RawMessage);
  }
  if (!msg.empty() && msg.front().Type == "text") trimLeadingSpaces(msg.front().Data["text"]);
  return true;
}

// Gives the dispatcher access to the context's private members.
struct DispatchAccess {
  static void SetMatcher(Ctx& ctx, const MatcherPtr& m) { ctx.ma_ = m; }
  // A part's matchers run the owning engine's pre-handlers, then the
  // part's own; after the handler the part's own post-handlers, then the
  // owning engine's.
  static const std::vector<Rule>& EngineWidePre(const Engine& e) {
    return e.owner_ != nullptr ? e.owner_->preHandler : e.preHandler;
  }
  static const std::vector<Rule>* PartPre(const Engine& e) {
    return e.owner_ != nullptr ? &e.preHandler : nullptr;
  }
  static const std::vector<vantle::Handler>& EngineWidePost(const Engine& e) {
    return e.owner_ != nullptr ? e.owner_->postHandler : e.postHandler;
  }
  static const std::vector<vantle::Handler>* PartPost(const Engine& e) {
    return e.owner_ != nullptr ? &e.postHandler : nullptr;
  }
};

namespace {

// Decodes and classifies an event and prepares a message event; null for a
// message another of the bot's accounts handles.
std::shared_ptr<vantle::Event> prepare(Frame frame) {
  std::shared_ptr<vantle::Event> event = DecodeEvent(std::move(frame));
  vantle::Event& e = *event;
  if (e.PostType == "message" || e.PostType == "message_sent") {
    e.DetailType = e.MessageType;
  } else if (e.PostType == "request") {
    e.DetailType = e.RequestType;
  } else if (e.PostType == "notice") {
    e.DetailType = e.NoticeType;
    if (e.SubType == "poke" || e.SubType == "lucky_king") {
      e.IsToMe = e.TargetID == e.SelfID;
    } else {
      e.IsToMe = e.UserID == e.SelfID;
    }
  }
  metrics::CountAccountEvent(e.SelfID);
  if (e.PostType == "message" && !preprocessMessageEvent(e)) return nullptr;
  if (e.PostType == "notice") detail::NoteMembership(e);
  return event;
}

// One event's walk over one snapshot of the matcher list. Plain rules run
// inline where the event was read; at the first rule that waits or the first
// handler the rest of the walk goes on as one coroutine of the loop.
struct Walk {
  Walk(std::shared_ptr<vantle::Event> event, std::shared_ptr<APICaller> caller,
       detail::Listing listing, bool forWaits)
      : ctx(std::move(event), std::move(caller)),
        list(std::move(listing.list)),
        filter(std::move(listing.filter)),
        waitsOnly(forWaits) {
    if (const detail::PartsOff* f = detail::CurrentPartsOff()) off = (*f)(*ctx.Event);
    filter->Mark(ctx, may);
  }
  // The walk is the event's last holder unless a handler kept it: its tree
  // goes the quicker way then.
  ~Walk() {
    if (ctx.Event && ctx.Event.use_count() == 1) ctx.Event->RawEvent.Clear();
  }

  Ctx ctx;
  std::shared_ptr<const std::vector<MatcherPtr>> list;
  std::shared_ptr<const detail::Prefilter> filter;
  // The matchers whose filtered rules accept the event as it was prepared;
  // asked until a handler has run, since a handler may change the event.
  detail::Candidates may;
  bool filtered = true;
  bool waitsOnly = false;  // the bound keeps the event from all but the waits
  std::uint64_t off = 0;  // the parts switched off in the event's chat
  std::size_t next = 0;   // the matcher being tried
  const Matcher* current = nullptr;
  std::shared_ptr<Origin> origin;
  // What a quick rule left to finish when it had to wait.
  std::optional<Task<bool>> rest;
};

// A matcher's rules are its own, then its engine's pre-handlers, then its
// part's.
std::size_t ruleCount(const Matcher& m) {
  if (m.Engine == nullptr) return m.Rules.size();
  const auto* part = DispatchAccess::PartPre(*m.Engine);
  return m.Rules.size() + DispatchAccess::EngineWidePre(*m.Engine).size() +
         (part != nullptr ? part->size() : 0);
}
const Rule& ruleAt(const Matcher& m, std::size_t k) {
  if (k < m.Rules.size()) return m.Rules[k];
  k -= m.Rules.size();
  const auto& wide = DispatchAccess::EngineWidePre(*m.Engine);
  if (k < wide.size()) return wide[k];
  return (*DispatchAccess::PartPre(*m.Engine))[k - wide.size()];
}

enum class Verdict { kNo, kYes, kWaits };

// Runs m's rules from rule k on while they are plain or tell at once. At a
// rule that waits it stops there, with k at that rule; a quick rule that
// must wait leaves the coroutine that finishes it in rest.
Verdict plainRules(const Matcher& m, Ctx& ctx, std::size_t& k, std::optional<Task<bool>>& rest) {
  for (const std::size_t n = ruleCount(m); k < n; ++k) {
    const Rule& rule = ruleAt(m, k);
    if (!rule) continue;
    if (rule.Waits()) return Verdict::kWaits;
    if (rule.TellsFirst()) {
      Rule::Told told = rule.Tell(ctx);
      if (const bool* verdict = std::get_if<bool>(&told)) {
        if (!*verdict) return Verdict::kNo;
        continue;
      }
      rest.emplace(std::get<Task<bool>>(std::move(told)));
      return Verdict::kWaits;
    }
    if (!rule(ctx)) return Verdict::kNo;
  }
  return Verdict::kYes;
}

// Goes on from w.next to the first matcher whose plain rules accept the
// event: the rule index to go on from there (its first waiting rule, or the
// rule count when its handler is due), or none at the end of the list.
std::optional<std::size_t> walkPlain(Walk& w) {
  for (; w.next < w.list->size(); ++w.next) {
    const Matcher& m = *(*w.list)[w.next];
    w.current = &m;
    if (w.filtered && !w.may.May(w.next)) continue;
    if (w.waitsOnly && !m.ForWait()) continue;
    if (w.off != 0 && m.Engine != nullptr && (m.Engine->PartBit() & w.off) != 0) continue;
    // A rule that holds the loop is named with its own matcher.
    detail::MarkStep(w.origin.get(), Origin::Kind::kRules, m.Where);
    if (!m.Type || !m.Type(w.ctx)) continue;
    w.ctx.State.clear();
    std::size_t k = 0;
    if (plainRules(m, w.ctx, k, w.rest) != Verdict::kNo) return k;
  }
  return std::nullopt;
}

void logFailure(const char* what, const Matcher* current) {
  log::Error("handle event err: {}\n{}", what, describe(current));
}

void logFailure(std::exception_ptr error, const Matcher* current) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& ex) {
    logFailure(ex.what(), current);
  } catch (...) {
    logFailure("unknown failure", current);
  }
}

// Runs the handler of m, which took the event, and what follows it there;
// false when m ends the walk.
Task<bool> handle(Walk& w, MatcherPtr m) {
  DispatchAccess::SetMatcher(w.ctx, m);
  detail::MarkStep(w.origin.get(), Origin::Kind::kHandler, m->Where);
  // The handler's closure lives as long as its coroutine, even when the
  // matcher is deleted meanwhile.
  if (Handler handler = m->Handler) co_await handler(w.ctx);
  if (m->Temp.load(std::memory_order_relaxed)) m->Delete();
  if (m->Engine != nullptr) {
    if (const auto* part = DispatchAccess::PartPost(*m->Engine)) {
      for (Handler post : *part) {
        if (post) co_await post(w.ctx);
      }
    }
    for (Handler post : DispatchAccess::EngineWidePost(*m->Engine)) {
      if (post) co_await post(w.ctx);
    }
  }
  co_return !m->Block.load(std::memory_order_relaxed);
}

// The walk from a matcher whose plain rules passed up to rule k.
Task<void> walkOn(std::shared_ptr<Walk> w, std::size_t k) {
  for (;;) {
    MatcherPtr m = (*w->list)[w->next];
    w->current = m.get();
    detail::MarkStep(w->origin.get(), Origin::Kind::kRules, m->Where);
    bool accepted = true;
    for (;;) {
      // A quick rule that stopped to wait has told already: what it left is
      // awaited, not the rule told again.
      if (!w->rest) {
        Verdict v = plainRules(*m, w->ctx, k, w->rest);
        if (v == Verdict::kNo) accepted = false;
        if (v != Verdict::kWaits) break;
      }
      bool passed = false;
      if (w->rest) {
        Task<bool> rest = std::move(*w->rest);
        w->rest.reset();
        passed = co_await std::move(rest);
      } else {
        passed = co_await ruleAt(*m, k).Check(w->ctx);
      }
      if (!passed) {
        accepted = false;
        break;
      }
      ++k;
    }
    if (accepted) {
      const bool goOn = co_await handle(*w, m);
      w->filtered = false;
      if (!goOn) co_return;
    }
    ++w->next;
    auto from = walkPlain(*w);
    if (!from) co_return;
    k = *from;
  }
}

}  // namespace

void processEvent(std::string_view frame, std::shared_ptr<APICaller> caller) {
  Frame parsed;
  try {
    parsed = ParseFrame(std::string(frame));
  } catch (const std::exception& ex) {
    logFailure(ex.what(), nullptr);
    return;
  }
  processEvent(std::move(parsed), std::move(caller));
}

namespace {
std::atomic<std::size_t> inFlight{0};
}  // namespace

std::size_t EventsInFlight() { return inFlight.load(std::memory_order_relaxed); }

std::size_t EventsWaiting() {
  // Read apart from the count under way: keep the difference sound.
  return std::min(detail::ParkedWalks(), EventsInFlight());
}

namespace {
void process(Frame frame, std::shared_ptr<APICaller> caller, bool waitsOnly);
}  // namespace

void processEvent(Frame frame, std::shared_ptr<APICaller> caller) {
  process(std::move(frame), std::move(caller), false);
}

void DispatchToWaits(Frame frame, std::shared_ptr<APICaller> caller) {
  process(std::move(frame), std::move(caller), true);
}

namespace {
void process(Frame frame, std::shared_ptr<APICaller> caller, bool waitsOnly) {
  metrics::CountEvent();
  std::shared_ptr<Walk> w;
  // What holds the loop here is named by the walk as it goes.
  detail::StepScope step(nullptr);
  try {
    std::shared_ptr<vantle::Event> event = prepare(std::move(frame));
    if (!event) return;
    w = std::make_shared<Walk>(std::move(event), std::move(caller), detail::ListedWithFilter(),
                               waitsOnly);
    auto from = walkPlain(*w);
    if (!from) return;
    w->origin = std::make_shared<Origin>();
    w->origin->Walk = true;
    inFlight.fetch_add(1, std::memory_order_relaxed);
    detail::SpawnWith(
        walkOn(w, *from),
        [w](std::exception_ptr error) {
          inFlight.fetch_sub(1, std::memory_order_relaxed);
          if (error) logFailure(error, w->current);
        },
        w->origin, {});
  } catch (...) {
    logFailure(std::current_exception(), w ? w->current : nullptr);
  }
}
}  // namespace

}  // namespace vantle::detail
