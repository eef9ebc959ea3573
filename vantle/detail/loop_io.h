// The loop's Asio context, for the framework's own I/O (the connections, the
// web client); plugins use the loop through vantle/async.h.
#pragma once

#include "vantle/driver/beast.h"

namespace vantle::loop {
boost::asio::io_context& Context();
}  // namespace vantle::loop
