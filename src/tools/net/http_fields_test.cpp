#include "tools/net/http_fields.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace orvel::tools {
namespace {

TEST(HttpFields, CanonicalKeysAndTokens) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderKey("etag"), "Etag");
  // Not a token: left alone rather than guessed at.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");

  for (const char* ok : {"GET", "X-Custom_1", "PROPFIND", "a!#$%&'*+-.^_`|~"}) {
    EXPECT_TRUE(IsHttpToken(ok)) << ok;
  }
  for (std::string_view bad :
       {std::string_view(""), std::string_view("GET /x"), std::string_view("a:b"),
        std::string_view("a\r\nb"), std::string_view("a\0b", 3), std::string_view("caf\xc3\xa9")}) {
    EXPECT_FALSE(IsHttpToken(bad)) << bad;
  }
}

TEST(HttpFields, HeaderObjectJoinsRepeatedFieldsUnderOneCanonicalName) {
  const auto object = HeaderObject({{"set-cookie", "a=1"},
                                    {"Content-Type", "text/plain"},
                                    {"SET-COOKIE", "b=2"},
                                    {"x-empty", ""},
                                    {"X-Empty", "v"}});
  EXPECT_EQ(json::Write(object),
            R"({"Content-Type":"text/plain","Set-Cookie":"a=1, b=2","X-Empty":", v"})");
}

}  // namespace
}  // namespace orvel::tools
