// The program and the console's module as built: every object of which the
// module has a vague-linkage copy (a static local of an inline function, a
// template's static member, an inline variable) and the program has one too
// is exported by the program, so the module binds to the program's copy and
// each such singleton is one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// The names of nm's lines whose type letter is one of types.
std::set<std::string> namesOf(const std::string& args, const std::string& types) {
  std::string command = std::string(VANTLE_NM) + " " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::set<std::string> names;
  if (pipe == nullptr) return names;
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  pclose(pipe);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
    if (types.find(type) != std::string::npos) names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

TEST(ConsoleModule, TheProgramExportsEverySingletonTheModuleShares) {
  const std::string module = VANTLE_CONSOLE_MODULE;
  const std::string program = VANTLE_PROGRAM;
  const std::set<std::string> shared = namesOf("-D --defined-only " + module, "Vvu");
  const std::set<std::string> inProgram = namesOf("--defined-only " + program, "VvuBbDdRr");
  const std::set<std::string> exported = namesOf("-D --defined-only " + program, "VvuBbDdRr");
  // Error categories, compared by address, and the loop's per-thread state.
  for (const char* known : {"_ZZN5boost4asio5error17get_misc_categoryEvE8instance",
                            "_ZN5boost4asio6detail10call_stackINS1_14thread_contextENS1_16thread_"
                            "info_baseEE4top_E"}) {
    EXPECT_THAT(shared, ::testing::Contains(known));
  }
  ASSERT_FALSE(inProgram.empty()) << "no symbols read from " << program;
  std::size_t both = 0;
  for (const std::string& name : shared) {
    if (!inProgram.count(name)) continue;
    ++both;
    EXPECT_TRUE(exported.count(name)) << name << " has two copies";
  }
  EXPECT_GT(both, 0u);
}

}  // namespace
