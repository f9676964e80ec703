#include "core/json.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace orvel::json {
namespace {

std::string StringOf(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f", R"("\u001f")"},
      {"back\\slash", R"("back\\slash")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // UTF-8 encoded surrogate
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(StringOf(c.in), c.want) << c.in;
}

// Long runs are scanned several bytes at a time: a byte that needs care must be found at
// every position of such a run, on the way out and on the way in.
TEST(JsonStrings, SpecialBytesAreFoundAtEveryOffsetOfALongRun) {
  struct Case {
    std::string raw, written;
  } cases[] = {
      {"\"", "\\\""},      {"\\", "\\\\"},   {"<", "\\u003c"},
      {">", "\\u003e"},    {"&", "\\u0026"}, {"\n", "\\n"},
      {"\x01", "\\u0001"}, {"\x7f", "\x7f"}, {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", "\\ufffd"},
  };
  for (const auto& c : cases) {
    for (size_t at = 0; at <= 17; ++at) {
      const std::string raw = std::string(at, 'a') + c.raw + std::string(24 - at, 'b');
      const std::string want =
          "\"" + std::string(at, 'a') + c.written + std::string(24 - at, 'b') + "\"";
      ASSERT_EQ(StringOf(raw), want) << c.written << " at " << at;
      auto back = Parse(want);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      // Compacting valid JSON escapes what the writer escapes and keeps the rest.
      const auto compact = Compact(want);
      ASSERT_TRUE(compact.has_value());
      EXPECT_EQ(*compact, want) << c.written << " at " << at;
      if (c.raw == "<" || c.raw == "&") {
        EXPECT_EQ(Compact("\"" + raw + "\"").value(), want) << c.written << " at " << at;
      }
      const std::string decoded(back->as_string());
      EXPECT_EQ(decoded, c.raw == "\xff"
                             ? std::string(at, 'a') + "\xef\xbf\xbd" + std::string(24 - at, 'b')
                             : raw)
          << c.written << " at " << at;
    }
  }
  // A raw control byte or quote inside a long run is refused when parsing.
  for (size_t at = 0; at <= 17; ++at) {
    for (char bad : {'\x01', '"'}) {
      const std::string text = "\"" + std::string(at, 'a') + bad + std::string(24 - at, 'b') + "\"";
      EXPECT_FALSE(Parse(text).has_value()) << int(bad) << " at " << at;
    }
  }
}

TEST(JsonWrite, NumbersUseShortestFormWithoutExponentInRange) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {42, "42"},
      {-0.5, "-0.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {0.1, "0.1"},
      {0, "0"},
      {9007199254740993.0, "9007199254740992"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendNumber(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWrite, KeepsInsertionOrderOrSortsKeys) {
  bj::object o;
  o["b"] = 1;
  o["a"] = bj::array{true, nullptr, "x"};
  o["B"] = bj::object{{"z", 1}, {"y", 2}};
  EXPECT_EQ(Write(o), R"({"b":1,"a":[true,null,"x"],"B":{"z":1,"y":2}})");
  EXPECT_EQ(Write(o, {.sort_keys = true}), R"({"B":{"y":2,"z":1},"a":[true,null,"x"],"b":1})");
}

TEST(JsonWrite, IndentsLikeStateFiles) {
  bj::object o;
  o["apiUrl"] = "http://x/api";
  o["list"] = bj::array{1, 2};
  o["empty"] = bj::object{};
  EXPECT_EQ(Write(o, {.indent = 2}),
            "{\n  \"apiUrl\": \"http://x/api\",\n  \"list\": [\n    1,\n    2\n  ],\n  "
            "\"empty\": {}\n}");
}

TEST(JsonParse, ReportsDecoderErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{1}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"-", "unexpected end of JSON input"},
      {"01", "invalid character '1' after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"1.e", "invalid character 'e' after decimal point in numeric literal"},
      {std::string(2000, '['), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
}

TEST(JsonParse, DecodesValuesExactly) {
  auto v = Parse(R"({"i":-9223372036854775808,"u":18446744073709551615,"d":0.1,
                    "s":"\u00e9\ud83d\ude00\ud800x","a":[],"dup":1,"dup":2})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const auto& o = v->get_object();
  EXPECT_EQ(o.at("i").get_int64(), INT64_MIN);
  EXPECT_EQ(o.at("u").get_uint64(), UINT64_MAX);
  EXPECT_EQ(o.at("d").get_double(), 0.1);
  EXPECT_EQ(o.at("s").get_string(), "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx");
  EXPECT_EQ(o.at("dup").get_int64(), 2);
}

TEST(JsonCompact, StripsSpaceAndEscapesButKeepsNumbersVerbatim) {
  auto r =
      Compact(" { \"a\" : [ 1.50 , 12345678901234567890123 ] ,\n \"b\":\"x <y> & z \\u0041\" } ");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, R"({"a":[1.50,12345678901234567890123],"b":"x \u003cy\u003e \u0026 z \u0041"})");
  EXPECT_FALSE(Compact("{").has_value());
}

TEST(JsonScanObject, SplitsMembersAsRawText) {
  auto r = ScanObject(R"( {"id": 12345678901234567890, "p" : { "x": [1, 2] }, "k\u0041":null} )");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].key, "id");
  EXPECT_EQ((*r)[0].raw, "12345678901234567890");
  EXPECT_EQ((*r)[1].raw, R"({ "x": [1, 2] })");
  EXPECT_EQ((*r)[2].key, "kA");
  EXPECT_EQ((*r)[2].raw, "null");
  EXPECT_EQ(ScanObject("[1]").error().message(), "json: cannot unmarshal array into object");
  EXPECT_EQ(ScanObject("{}")->size(), 0u);
}

// The unchecked split must find the same boundaries as the checked one on any valid object.
TEST(JsonScanObject, UncheckedSplitAgreesOnValidObjects) {
  const std::string cases[] = {
      "{}", R"( { "a" : 1 , "b":[ "x]}\"", {"c":"{"} ], "k\u0041\"":null,"d":-1.5e3,"e":true } )",
      R"({"s":"\\","t":"\\\"","u":[[],{}],"v":false})",
      "{\"k\":1, \"\xb4\":\"<&>\xe3\x80\xa8\", \"caf\xc3\xa9\":2}",  // keys not plain ASCII
  };
  for (const auto& text : cases) {
    auto checked = ScanObject(text);
    ASSERT_TRUE(checked.has_value()) << text;
    auto unchecked = SplitValidObject(text);
    ASSERT_EQ(unchecked.size(), checked->size()) << text;
    for (size_t i = 0; i < unchecked.size(); ++i) {
      EXPECT_EQ(unchecked[i].key, (*checked)[i].key) << text;
      EXPECT_EQ(unchecked[i].raw, (*checked)[i].raw) << text;
    }
  }
}

TEST(JsonFieldReader, LeavesAbsentAndNullMembersAndRejectsWrongKinds) {
  auto o = ParseObject(R"({"s":"v","n":null,"i":7,"b":true,"l":["a","b"],"f":1.5})", "T");
  ASSERT_TRUE(o.has_value());
  FieldReader r(*o);
  std::string s = "keep", n = "keep", missing = "keep";
  std::int64_t i = 0;
  bool b = false;
  std::vector<std::string> l;
  EXPECT_TRUE(r.String("s", s));
  EXPECT_TRUE(r.String("n", n));
  EXPECT_TRUE(r.String("missing", missing));
  EXPECT_TRUE(r.Int64("i", i));
  EXPECT_TRUE(r.Bool("b", b));
  EXPECT_TRUE(r.StringList("l", l));
  EXPECT_EQ(s, "v");
  EXPECT_EQ(n, "keep");
  EXPECT_EQ(missing, "keep");
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(b);
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Int64("s", i).error().message(),
            "json: cannot unmarshal string into field s of type int64");
  EXPECT_FALSE(r.Int64("f", i).has_value());
  EXPECT_EQ(ParseObject("[]", "T").error().message(),
            "json: cannot unmarshal array into value of type T");
}

// Reading a record from raw members must accept, refuse and decode exactly as reading it from a
// parsed object does: the tools switched from one to the other without changing an answer.
TEST(JsonRawFieldReader, AgreesWithParsedObjects) {
  const std::string long_text(5000, 'x');
  const std::string cases[] = {
      R"({"s":"v","b":true})",
      R"( { "s" : "a\nb\u00e9\ud83d\ude00" , "b" : false } )",
      R"({"s":"first","s":"last","b":true,"b":null})",  // the last duplicate wins
      R"({"s":null,"b":null})",
      "null",
      R"({"s":7})",
      R"({"s":{"x":1}})",
      R"({"s":["a"]})",
      R"({"b":"yes"})",
      R"({"b":0})",
      R"({"s":"v","n":1e999})",  // a decoder cannot hold the number
      R"({"n":1e999,"s":})",     // ... but a syntax error later is reported first
      R"({"s":"\x"})",
      "[1]",
      "\"text\"",
      "12",
      "",
      "{",
      "{\"s\":\"" + long_text + "\"}",
  };
  for (const auto& text : cases) {
    auto parsed = ParseObject(text, "T");
    auto scanned = ScanRecord(text, "T");
    ASSERT_EQ(parsed.has_value(), scanned.has_value()) << text;
    if (!parsed) {
      EXPECT_EQ(parsed.error().message(), scanned.error().message()) << text;
      continue;
    }
    FieldReader tree(*parsed);
    RawFieldReader raw(*scanned);
    std::string tree_s = "keep", raw_s = "keep";
    bool tree_b = false, raw_b = false;
    auto tree_st = tree.String("s", tree_s);
    auto raw_st = raw.String("s", raw_s);
    ASSERT_EQ(tree_st.has_value(), raw_st.has_value()) << text;
    if (!tree_st) {
      EXPECT_EQ(tree_st.error().message(), raw_st.error().message()) << text;
    }
    EXPECT_EQ(tree_s, raw_s) << text;
    tree_st = tree.Bool("b", tree_b);
    raw_st = raw.Bool("b", raw_b);
    ASSERT_EQ(tree_st.has_value(), raw_st.has_value()) << text;
    if (!tree_st) {
      EXPECT_EQ(tree_st.error().message(), raw_st.error().message()) << text;
    }
    EXPECT_EQ(tree_b, raw_b) << text;
  }
}

}  // namespace
}  // namespace orvel::json
