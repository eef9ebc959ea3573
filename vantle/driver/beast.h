#pragma once

// Boost 1.74's Asio uses std::exchange under C++20 without including
// <utility>; every Asio or Beast user includes this header instead.
// clang-format off
#include <utility>
// clang-format on

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
