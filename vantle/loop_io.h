// The loop's Asio context, for I/O of one's own on the loop (the
// connections, the web client, a plugin's own connection). Most plugins
// use the loop through vantle/plugin.h and never need it.
#pragma once

#include "vantle/driver/beast.h"

namespace vantle::loop {
boost::asio::io_context& Context();
}  // namespace vantle::loop
