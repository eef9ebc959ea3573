// The song search's shared routines and its settings.
#include "plugins/music/music.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantle/settings.h"

namespace music {
namespace {

// A missing marker is no error: that side is simply left uncut. The qqmusic picture relies on this
// when a page lacks its start marker.
TEST(Find, CutsBetweenTheFirstMarkers) {
  struct Case {
    std::string text;
    std::string want;
  };
  // In "<x<y>z>" the first "<" and the first ">" count, which leaves "x<y"; nesting is not
  // followed. With only ">" the text is taken from its beginning, with only "<" up to its end.
  const std::vector<Case> cases = {
      {"a<b>c<d>e", "b"},
      {"<x<y>z>", "x<y"},
      {"no start>tail", "no start"},
      {"head<no end", "no end"},
      {"neither", "neither"},
      {"", ""},
      {"><", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(music::find("<", ">", c.text), c.want) << c.text;
}

// The letter case matters because the digest goes into the kugou signature as text. The second
// input checks that bytes outside ASCII are hashed as they stand.
TEST(Md5str, IsUpperCaseHex) {
  EXPECT_EQ(md5str(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(md5str("晴天"), "CBBE546304037478CE0C36437D036711");
}

// Byte order puts "B" before "_" and "_" before "a", so capitals come first. A key with several
// values is repeated in the order of its values, and an empty value keeps its "=".
TEST(Encode, KeysInByteOrderEscapedAsAForm) {
  EXPECT_EQ(Encode({{"b", {"1"}}, {"a", {"x y"}}, {"B", {"-_.~"}}, {"_", {"2"}}}),
            "B=-_.~&_=2&a=x+y&b=1");
  // A space becomes "+", so a real plus has to become %2B. The three bytes of the last value are
  // escaped one by one.
  EXPECT_EQ(Encode({{"k", std::vector<std::string>{"a&b=c/d+e%", "\xe6\x99\xb4"}}}),
            "k=a%26b%3Dc%2Fd%2Be%25&k=%E6%99%B4");
  EXPECT_EQ(Encode({{"k y", {""}}}), "k+y=");
  EXPECT_EQ(Encode({}), "");
}

// The five arguments are url, audio, title, content and image, in that order; the type "custom" is
// added by Card itself.
TEST(Card, HoldsTheSixTextKeys) {
  auto card = Card("u", "a", "t", "c", "i");
  EXPECT_EQ(card.Type, "music");
  EXPECT_EQ(card.Data, vantle::message::SegmentData({{"type", "custom"},
                                                     {"url", "u"},
                                                     {"audio", "a"},
                                                     {"title", "t"},
                                                     {"content", "c"},
                                                     {"image", "i"}}));
  EXPECT_EQ(card.Data.size(), 6u);
}

TEST(MusicSettings, EachKeyReachesItsOption) {
  const vantle::settings::Section section = Settings();
  vantle::settings::Values values(section);
  // Every key gets a value made from its own name, so two keys swapped in OptionsFrom show up as a
  // wrong value.
  for (const auto& key : section.Keys) values.Set(key.Name, key.Name + "-v");
  const Options o = OptionsFrom(values);
  EXPECT_EQ(o.KuwoHost, "kuwo_host-v");
  // This option has no key among the settings, so nothing fills it here; the provider tests set it
  // directly.
  EXPECT_EQ(o.KuwoPlayHost, "");
  EXPECT_EQ(o.KuwoCookie, "kuwo_cookie-v");
  EXPECT_EQ(o.KuwoCsrf, "kuwo_csrf-v");
  EXPECT_EQ(o.KugouSearchHost, "kugou_search_host-v");
  EXPECT_EQ(o.KugouPlayHost, "kugou_play_host-v");
  EXPECT_EQ(o.KugouWebHost, "kugou_web_host-v");
  EXPECT_EQ(o.KugouCookie, "kugou_cookie-v");
  EXPECT_EQ(o.KugouKey, "kugou_key-v");
  EXPECT_EQ(o.NeteaseHost, "netease_host-v");
  EXPECT_EQ(o.NeteaseMobileHost, "netease_mobile_host-v");
  EXPECT_EQ(o.QqmusicSearchHost, "qqmusic_search_host-v");
  EXPECT_EQ(o.QqmusicRequestHost, "qqmusic_request_host-v");
  EXPECT_EQ(o.QqmusicWebHost, "qqmusic_web_host-v");
  EXPECT_EQ(o.QqmusicStreamHost, "qqmusic_stream_host-v");
  EXPECT_EQ(o.QqmusicPictureHost, "qqmusic_picture_host-v");
  // A key added to the section fails here until its option is added to the list above.
  EXPECT_EQ(section.Keys.size(), 15u);
}

TEST(MusicSettings, CredentialsAreSecret) {
  const vantle::settings::Section section = Settings();
  for (const auto& key : section.Keys) {
    // The name's ending decides, and the check works both ways: a host marked secret fails just as
    // a cookie left open does.
    const bool credential =
        key.Name.ends_with("_cookie") || key.Name.ends_with("_csrf") || key.Name.ends_with("_key");
    EXPECT_EQ(key.Secret, credential) << key.Name;
  }
}

// A host is put between a scheme and a path; a header value on one line.
TEST(MusicSettings, RefusesHostsAndHeaderValuesThatWouldChangeTheRequest) {
  const vantle::settings::Section section = Settings();
  const auto* host = section.Find("kuwo_host");
  ASSERT_NE(host, nullptr);
  // Check is a callable that may be unset, so it is tested before it is called.
  ASSERT_TRUE(host->Check);
  for (const char* good : {"www.kuwo.cn", "127.0.0.1:8443", "[::1]:80"}) {
    EXPECT_TRUE(host->Check(good)) << good;
  }
  // A scheme, a slash, a space or a question mark would shift where the host ends in the finished
  // address.
  for (const char* bad : {"", "https://www.kuwo.cn", "www.kuwo.cn/", "a b", "a?b"}) {
    EXPECT_FALSE(host->Check(bad)) << bad;
  }
  const auto* cookie = section.Find("kugou_cookie");
  ASSERT_NE(cookie, nullptr);
  ASSERT_TRUE(cookie->Check);
  EXPECT_TRUE(cookie->Check("a=1; b=2"));
  // A line break would end the header and let the rest of the value pass as another one.
  EXPECT_FALSE(cookie->Check("a=1\r\nX-Other: 1"));
  // The message shown on refusal must not repeat the value, since a cookie is secret.
  EXPECT_EQ(cookie->CheckMessage.find("a=1"), std::string::npos);
}

}  // namespace
}  // namespace music
