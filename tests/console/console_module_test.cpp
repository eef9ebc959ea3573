// The program and the console's module as built: every object of which the
// module has a vague-linkage copy (a static local of an inline function, a
// template's static member, an inline variable) and the program has one too
// is exported by the program, so the module binds to the program's copy and
// each such singleton is one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace {

// The defined data objects (plain or per-thread) of readelf's table of
// symbols, by name, with their binding. The symbol type tells data from
// code: nm's letter does not for every compiler (a weak per-thread object
// may show as a weak function).
std::map<std::string, std::string> objectsOf(const std::string& args) {
  std::string command = std::string(VANTLE_READELF) + " " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::map<std::string, std::string> objects;
  if (pipe == nullptr) return objects;
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  pclose(pipe);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (num.empty() || num.back() != ':' || (type != "OBJECT" && type != "TLS")) continue;
    // Hidden ones (the unwinder's references) are each file's own by design.
    if (vis != "DEFAULT" || ndx == "UND" || ndx == "ABS" || ndx == "COM") continue;
    objects[name.substr(0, name.find('@'))] = bind;
  }
  return objects;
}

bool vague(const std::string& bind) { return bind == "WEAK" || bind == "UNIQUE"; }

TEST(ConsoleModule, TheProgramExportsEverySingletonTheModuleShares) {
  const std::string module = VANTLE_CONSOLE_MODULE;
  const std::string program = VANTLE_PROGRAM;
  const auto inModule = objectsOf("-sW " + module);
  const auto moduleExports = objectsOf("-W --dyn-syms " + module);
  const auto inProgram = objectsOf("-sW " + program);
  const auto programExports = objectsOf("-W --dyn-syms " + program);
  ASSERT_FALSE(inModule.empty()) << "no symbols read from " << module;
  ASSERT_FALSE(inProgram.empty()) << "no symbols read from " << program;
  // Error categories, compared by address, and the loop's per-thread state.
  for (const char* known : {"_ZZN5boost4asio5error17get_misc_categoryEvE8instance",
                            "_ZN5boost4asio6detail10call_stackINS1_14thread_contextENS1_16thread_"
                            "info_baseEE4top_E"}) {
    EXPECT_TRUE(moduleExports.count(known)) << known;
  }
  // Every object of which both have a copy, vague-linkage in the program
  // or global in the module: the module exports it and so does the
  // program, so the module's references bind to the program's one.
  // (Optimised at link time, the program's copies are plain global ones.)
  std::size_t both = 0;
  for (const auto& [name, bind] : inModule) {
    auto p = inProgram.find(name);
    if (p == inProgram.end() || (bind == "LOCAL" && !vague(p->second))) continue;
    ++both;
    EXPECT_TRUE(moduleExports.count(name)) << name << ": the module keeps a copy of its own";
    EXPECT_TRUE(programExports.count(name)) << name << ": the program does not export it";
  }
  EXPECT_GT(both, 0u);
}

}  // namespace
