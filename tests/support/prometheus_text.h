// The exposition text of the metrics read back line by line, as a scraper
// reads it: every fault of the format is reported.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vantle/metrics.h"

namespace vantle::testing {

// One sample line: the family, its labels and its value.
struct Series {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Reads a label set `{a="x",b="y"}` from text at pos, undoing the escapes;
// false when it is not well-formed.
inline bool readLabels(const std::string& line, std::size_t& pos,
                       std::map<std::string, std::string>& out) {
  ++pos;  // '{'
  while (pos < line.size() && line[pos] != '}') {
    std::size_t eq = line.find('=', pos);
    if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') return false;
    std::string key = line.substr(pos, eq - pos);
    if (key.empty()) return false;
    std::string value;
    pos = eq + 2;
    for (;;) {
      if (pos >= line.size()) return false;
      char c = line[pos++];
      if (c == '"') break;
      if (c == '\n') return false;
      if (c == '\\') {
        if (pos >= line.size()) return false;
        char e = line[pos++];
        if (e == 'n')
          value += '\n';
        else if (e == '\\' || e == '"')
          value += e;
        else
          return false;
      } else {
        value += c;
      }
    }
    if (!out.emplace(key, value).second) return false;
    if (pos < line.size() && line[pos] == ',') ++pos;
  }
  if (pos >= line.size()) return false;
  ++pos;  // '}'
  return true;
}

// The text parsed line by line; every fault is added to faults.
inline std::vector<Series> parse(const std::string& text, std::vector<std::string>& faults) {
  std::vector<Series> out;
  std::map<std::string, std::string> types;  // family → type
  std::set<std::string> helped;
  if (text.empty() || text.back() != '\n') faults.push_back("the text does not end in a newline");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) {
      faults.push_back("an empty line");
      continue;
    }
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      std::string rest = line.substr(7);
      std::size_t space = rest.find(' ');
      if (space == std::string::npos || space + 1 == rest.size()) {
        faults.push_back("a comment without its text: " + line);
        continue;
      }
      std::string family = rest.substr(0, space);
      if (line[2] == 'H') {
        if (!helped.insert(family).second) faults.push_back("HELP twice: " + family);
      } else {
        std::string type = rest.substr(space + 1);
        if (type != "counter" && type != "gauge" && type != "histogram")
          faults.push_back("an unknown type: " + line);
        if (!types.emplace(family, type).second) faults.push_back("TYPE twice: " + family);
        if (type == "counter" && !family.ends_with("_total"))
          faults.push_back("a counter not ending in _total: " + family);
      }
      continue;
    }
    if (line[0] == '#') {
      faults.push_back("a stray comment: " + line);
      continue;
    }
    Series s;
    std::size_t pos = line.find_first_of("{ ");
    if (pos == std::string::npos) {
      faults.push_back("a sample without a value: " + line);
      continue;
    }
    s.name = line.substr(0, pos);
    if (line[pos] == '{' && !readLabels(line, pos, s.labels)) {
      faults.push_back("malformed labels: " + line);
      continue;
    }
    if (pos >= line.size() || line[pos] != ' ') {
      faults.push_back("no blank before the value: " + line);
      continue;
    }
    std::string value = line.substr(pos + 1);
    try {
      std::size_t used = 0;
      s.value = std::stod(value, &used);
      if (used != value.size()) throw std::invalid_argument(value);
    } catch (const std::exception&) {
      faults.push_back("a value that is not a number: " + line);
      continue;
    }
    // The family a sample belongs to: a histogram's series carry a suffix.
    std::string family = s.name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      std::string f = s.name;
      if (f.ends_with(suffix)) f.resize(f.size() - std::string_view(suffix).size());
      if (types.count(f) && types[f] == "histogram") family = f;
    }
    if (!types.count(family)) faults.push_back("a sample before its TYPE: " + line);
    if (!helped.count(family)) faults.push_back("a sample before its HELP: " + line);
    out.push_back(std::move(s));
  }
  return out;
}

// The value of the series with exactly these labels; 0 when absent (a
// counter not yet moved is not written).
inline double valueOf(const std::vector<Series>& all, const std::string& name,
                      const std::map<std::string, std::string>& labels = {}) {
  for (const Series& s : all) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  return 0;
}

inline std::vector<Series> scrape() {
  std::vector<std::string> faults;
  auto all = parse(metrics::Prometheus(), faults);
  for (const auto& f : faults) ADD_FAILURE() << f;
  return all;
}

}  // namespace vantle::testing
