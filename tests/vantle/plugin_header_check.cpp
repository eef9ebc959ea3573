// Compiled, never run: vantle/plugin.h builds on its own, and what only the
// framework names stays out of namespace vantle. Each line below would
// redefine a name the header brought there.
#include "vantle/plugin.h"

namespace vantle {

// Functions: a variable of the same name in their namespace does not build.
[[maybe_unused]] static int processEvent = 0;
[[maybe_unused]] static int preprocessMessageEvent = 0;
[[maybe_unused]] static int SetPartsOff = 0;
[[maybe_unused]] static int EventsInFlight = 0;
[[maybe_unused]] static int EventsWaiting = 0;
[[maybe_unused]] static int DispatchToWaits = 0;
[[maybe_unused]] static int StoreMatcher = 0;
[[maybe_unused]] static int ListedMatchers = 0;
[[maybe_unused]] static int EndWaits = 0;
[[maybe_unused]] static int AllowWaits = 0;
[[maybe_unused]] static int WaitsUnderWay = 0;
[[maybe_unused]] static int ParseFrame = 0;
[[maybe_unused]] static int ReadFrame = 0;
[[maybe_unused]] static int DecodeEvent = 0;
[[maybe_unused]] static int Callers = 0;
[[maybe_unused]] static int GetEngineLimits = 0;
[[maybe_unused]] static int SetEngineLimits = 0;

// Types: a second definition does not build.
struct Frame {};
struct Driver {};
struct RawView {};
struct PartsOff {};
struct FrameStage {};
struct EngineLimits {};
struct Origin {};
struct ThisOrigin {};

template <class R>
constexpr bool kRuleFilterIsPublic = requires(R& r) { r.WithFilter(nullptr); };
static_assert(!kRuleFilterIsPublic<Rule>);

template <class M>
constexpr bool kMatcherHasEvent = requires(M& m) { m.Event; };
static_assert(!kMatcherHasEvent<Matcher>);

}  // namespace vantle
