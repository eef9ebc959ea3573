// Until the program's counters are linked in, /metrics answers an empty
// text; their definition, not weak, takes this one's place.
#include <string>

namespace vantle::metrics {

__attribute__((weak)) std::string Prometheus() { return ""; }

}  // namespace vantle::metrics
