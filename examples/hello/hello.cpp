#include "examples/hello/hello.h"

#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "plugins/common/files.h"
#include "vantle/plugin.h"

namespace hello {
namespace {

using vantle::Ctx;
using vantle::Task;

// The names users told, by user id. Read and changed on the loop only (every
// handler runs there), so it needs no lock; written to disk off the loop.
struct Names {
  std::string path;
  std::map<std::int64_t, std::string> byUser;

  void Load() {
    utils::ClearInterruptedSaves(path);
    auto text = utils::ReadFile(path);
    if (!text) return;
    auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
      vantle::log::Warning("hello: {} cannot be read; starting empty", path);
      return;
    }
    for (const auto& [key, name] : json.items()) {
      std::int64_t user = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), user);
      if (ec == std::errc() && end == key.data() + key.size() && name.is_string()) {
        byUser[user] = name.get<std::string>();
      }
    }
  }

  // The text of the store, made on the loop; the write happens off it.
  std::string Text() const {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [user, name] : byUser) json[std::to_string(user)] = name;
    return json.dump();
  }
};

const vantle::settings::Schema<Options>& schema() {
  static const auto s =
      vantle::settings::Schema<Options>("hello")
          .Text("greeting", &Options::Greeting, "The first word of the answer to 问好.")
          .Integer("ask_limit", &Options::AskLimit, 5, 600,
                   "Seconds that 记住我 waits for the user's name (5 to 600).");
  return s;
}

}  // namespace

vantle::settings::Section Settings() { return schema().Section(); }

Options OptionsFrom(const vantle::settings::Values& values) { return schema().From(values); }

void Register(vantle::Engine& owner, const Options& options) {
  vantle::Engine& engine = owner.Part(kPart);
  auto names = std::make_shared<Names>();
  names->path = options.Path;
  names->Load();
  const std::string greeting = options.Greeting;

  // Priorities of its own: registration order decides nothing among equals.
  engine.OnFullMatch("问好")->SetPriority(50)->SetBlock(true)->Handle(
      [names, greeting](Ctx& ctx) -> Task<void> {
        const std::int64_t user = ctx.Event->UserID;
        auto it = names->byUser.find(user);
        std::string who = it != names->byUser.end() ? it->second
                          : ctx.Event->Sender       ? ctx.Event->Sender->NickName
                                                    : std::string();
        co_await ctx.Send(greeting + ", " + who + "!");
      });

  engine.OnFullMatch("记住我")->SetPriority(51)->SetBlock(true)->Handle(
      [names, limit = options.AskLimit](Ctx& ctx) -> Task<void> {
        // The wait ends at its limit with an empty answer: nothing waits for
        // ever.
        std::string name = co_await ctx.Get("你叫什么名字?", limit);
        if (name.empty()) {
          co_await ctx.Send("没有等到回答");
          co_return;
        }
        if (name.size() > 64) {
          co_await ctx.Send("名字太长了");
          co_return;
        }
        const std::int64_t user = ctx.Event->UserID;
        std::string old;
        if (auto it = names->byUser.find(user); it != names->byUser.end()) old = it->second;
        names->byUser[user] = name;
        // The file is written on the blocking pool; the answer says what
        // happened to it, and a store that was not written is put back.
        std::string text = names->Text();
        std::string path = names->path;
        int failed = co_await vantle::Blocking([path, text] {
          std::error_code made;
          std::filesystem::create_directories(std::filesystem::path(path).parent_path(), made);
          if (made) return made.value();
          int code = 0;
          auto error = utils::WriteFileAtomic(path, text, &code);
          if (error) vantle::log::Error("hello: {}", *error);
          return error ? code : 0;
        });
        if (failed != 0) {
          if (old.empty()) {
            names->byUser.erase(user);
          } else {
            names->byUser[user] = old;
          }
          co_await ctx.Send(utils::SaveFailure(failed));
          co_return;
        }
        co_await ctx.Send("记住了, " + name);
      });
}

}  // namespace hello

VANTLE_PLUGIN(hello) {
  return {.Name = "hello",
          .Parts = {{.Name = hello::kPart, .Help = "问好, 记住名字", .Listed = 1000}},
          .Sections = {hello::Settings()},
          .Register = [](vantle::Engine& e, const vantle::settings::Sections& s) {
            hello::Register(e, hello::OptionsFrom(s.Of("hello")));
          }};
}
