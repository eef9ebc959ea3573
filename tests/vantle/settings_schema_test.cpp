/*
 * Builds a schema for a small options struct and tests it in both directions: the section of keys
 * derived from it, and the struct filled from a set of values. The defaults come from Demo's
 * member initializers alone, so the expected values in both tests must change along with them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "vantle/settings.h"

namespace vantle::settings {
namespace {

struct Demo {
  std::string Base = "http://a/";
  std::string Token;
  // A duration behind an integer key: 30 s becomes the default int64 30, and a value of 5 comes
  // back as 5 s.
  std::chrono::seconds Wait{30};
  std::size_t Limit = 64;
  bool On = true;
  double Share = 0.5;
  // Filled by no key: keeps its default.
  int Untouched = 7;
};

// Check() binds to the key added just before it, so moving it below Secret() would guard the token
// instead.
Schema<Demo> demoSchema() {
  return Schema<Demo>("demo")
      .Text("base", &Demo::Base, "The base.")
      .Check([](const std::string& v) { return v.starts_with("http"); }, "must be an address")
      .Secret("token", &Demo::Token, "The token.")
      .Integer("wait", &Demo::Wait, 1, 600, "Seconds.")
      .Integer("limit", &Demo::Limit, 4, 4096, "The most.")
      .Boolean("on", &Demo::On, "On.")
      .Floating("share", &Demo::Share, "The share.")
      .Then([](Demo& d) {
        if (!d.Base.ends_with('/')) d.Base += '/';
      });
}

TEST(Schema, TheSectionTakesItsDefaultsFromTheOptions) {
  const Schema<Demo> schema = demoSchema();
  const Section& section = schema.Section();
  EXPECT_EQ(section.Name, "demo");
  // Six keys for seven members, as Untouched has none.
  ASSERT_EQ(section.Keys.size(), 6u);

  const Key* base = section.Find("base");
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->Default, Value(std::string("http://a/")));
  EXPECT_FALSE(base->Secret);
  ASSERT_TRUE(base->Check);
  EXPECT_FALSE(base->Check("ftp://a"));
  EXPECT_EQ(base->CheckMessage, "must be an address");

  const Key* token = section.Find("token");
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(token->Secret);
  EXPECT_FALSE(token->Check);  // the check went to the key before

  const Key* wait = section.Find("wait");
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->Type, Type::kInteger);
  EXPECT_EQ(wait->Default, Value(std::int64_t{30}));
  EXPECT_EQ(wait->Min, 1);
  EXPECT_EQ(wait->Max, 600);
  EXPECT_EQ(section.Find("limit")->Default, Value(std::int64_t{64}));
  EXPECT_EQ(section.Find("on")->Default, Value(true));
  EXPECT_EQ(section.Find("share")->Default, Value(0.5));
}

TEST(Schema, FillsTheFieldsFromTheValuesThenRunsItsSteps) {
  const Schema<Demo> schema = demoSchema();
  // Nothing is set yet, so From() has to yield the defaults.
  Values values(schema.Section());
  const Demo defaults = schema.From(values);
  EXPECT_EQ(defaults.Base, "http://a/");
  EXPECT_EQ(defaults.Wait, std::chrono::seconds(30));

  values.Set("base", std::string("https://b"));
  values.Set("token", std::string("t0k"));
  values.Set("wait", std::int64_t{5});
  values.Set("limit", std::int64_t{100});
  values.Set("on", false);
  values.Set("share", 0.25);
  const Demo d = schema.From(values);
  EXPECT_EQ(d.Base, "https://b/");
  EXPECT_EQ(d.Token, "t0k");
  EXPECT_EQ(d.Wait, std::chrono::seconds(5));
  EXPECT_EQ(d.Limit, 100u);
  EXPECT_FALSE(d.On);
  EXPECT_EQ(d.Share, 0.25);
  EXPECT_EQ(d.Untouched, 7);
}

}  // namespace
}  // namespace vantle::settings
