#include "core/base64.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(Base64, RoundTripsEveryLength) {
  const struct {
    std::string raw, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.encoded);
    auto d = Base64Decode(c.encoded);
    ASSERT_TRUE(d.has_value()) << c.encoded;
    EXPECT_EQ(*d, c.raw);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  std::string appended = "head:";
  Base64EncodeTo(appended, "fooba");
  EXPECT_EQ(appended, "head:Zm9vYmE=");
}

TEST(Base64, RejectsMalformedInputWithPosition) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zg", "illegal base64 data at input byte 2"},
      {"Z", "illegal base64 data at input byte 0"},
      {"=Zg=", "illegal base64 data at input byte 0"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm9v-_", "illegal base64 data at input byte 4"},  // URL alphabet is not standard
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace orvel
