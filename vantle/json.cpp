#include "vantle/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "vantle/text/text.h"

namespace vantle::json {
namespace {

// One step of a path: a member of an object or, for a number part, an
// element of an array.
const Json* step(const Json* v, std::string_view part) {
  if (v->is_object()) {
    auto it = v->find(part);
    return it == v->end() ? nullptr : &*it;
  }
  if (v->is_array()) {
    std::size_t index = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
    if (ec != std::errc() || end != part.data() + part.size() || part.empty()) return nullptr;
    return index < v->size() ? &(*v)[index] : nullptr;
  }
  return nullptr;
}

void collect(const Json* v, std::string_view path, std::vector<const Json*>& out) {
  while (!path.empty()) {
    std::size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (part == "#") {
      if (!v->is_array()) return;
      for (const auto& element : *v) {
        if (path.empty()) {
          out.push_back(&element);
        } else {
          collect(&element, path, out);
        }
      }
      return;
    }
    v = step(v, part);
    if (v == nullptr) return;
  }
  out.push_back(v);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) { return text::EqualFold(a, b); }

const Json* MemberFold(const Json& root, std::string_view name) {
  if (!root.is_object()) return nullptr;
  if (auto it = root.find(name); it != root.end()) return &*it;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

const Json* At(const Json& root, std::string_view path) {
  const Json* v = &root;
  while (v != nullptr && !path.empty()) {
    std::size_t dot = path.find('.');
    v = step(v, path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return v;
}

std::vector<const Json*> All(const Json& root, std::string_view path) {
  std::vector<const Json*> out;
  collect(&root, path, out);
  return out;
}

std::string Text(const Json* value) {
  if (value == nullptr || !value->is_string()) return {};
  return value->get_ref<const std::string&>();
}

int64_t Int(const Json* value) {
  if (value == nullptr) return 0;
  switch (value->type()) {
    case Json::value_t::number_integer:
      return value->get<int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = value->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = value->get<double>();
      if (std::isnan(d)) return 0;
      if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case Json::value_t::string: {
      return text::ParseInt64(value->get_ref<const std::string&>()).value_or(0);
    }
    default:
      return 0;
  }
}

}  // namespace vantle::json
