// The process-wide matcher list.
#pragma once

#include <memory>
#include <vector>

#include "vantle/matcher.h"

namespace vantle::detail {

// Lists the matcher, keeping the list sorted by ascending priority.
MatcherPtr StoreMatcher(MatcherPtr matcher);

// The list as it stands now, sorted by ascending priority. The walk of one
// event goes over one such snapshot; taking it costs one reference count.
std::shared_ptr<const std::vector<MatcherPtr>> ListedMatchers();

}  // namespace vantle::detail
