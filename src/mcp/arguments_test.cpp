#include "mcp/arguments.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "mcp/catalogue.h"

namespace orvel::mcp {
namespace {

namespace bj = boost::json;

struct Case {
  std::string tool;       // a catalogue tool, or empty for kSchema below
  std::string arguments;  // raw JSON
  std::string error;      // expected message, empty when the arguments pass
};

// Every construct the checker understands, nested once.
constexpr const char* kSchema = R"j({"type":"object","properties":{
    "name":{"type":"string"},
    "count":{"type":"integer"},
    "ratio":{"type":"number"},
    "force":{"type":"boolean"},
    "tags":{"type":"array","items":{"type":"string"}},
    "files":{"type":"object","additionalProperties":{"type":"string"}},
    "nested":{"type":"object","properties":{"depth":{"type":"integer"}},"required":["depth"]},
    "anything":{"description":"no type: any value"}},
  "required":["name"]})j";

TEST(CheckArgumentsTest, RefusesMissingAndMistypedArgumentsByName) {
  const Case cases[] = {
      // The calls that used to destroy data on the remote.
      {"write_file", R"({"path":"greet.txt"})", "content is required"},
      {"str_replace", R"({"path":"a","old_string":"x"})", "new_string is required"},
      {"delete_file", "{}", "path is required"},
      {"write_file", R"({"path":"a","content":null})", "content must be a string"},
      {"write_file", R"({"path":"a","content":""})", ""},
      {"str_replace", R"({"path":"a","old_string":"x","new_string":"","replace_all":"yes"})",
       "replace_all must be a boolean"},
      {"tunnel_start", R"({"name":"web","port":"8080"})", "port must be an integer"},
      {"tunnel_start", R"({"name":"web","port":8080.5})", "port must be an integer"},
      {"tunnel_start", R"({"name":"web","port":8080.0})", ""},
      {"skill_save", R"({"name":"s","content":"c","files":{"a.md":"x","b.md":3}})",
       "files.b.md must be a string"},
      // Members the schema does not name pass.
      {"read_file", R"({"path":"a","future_option":[1]})", ""},
      // The browser tools' schemas come from the extension's tools.json.
      {"browser_click", R"({"selector":7})", "selector must be a string"},
      {"browser_fill", R"({"selector":"#q"})", "value is required"},
      {"browser_tabs_switch", R"({"tabId":"3"})", "tabId must be an integer"},
      {"browser_navigate", R"({"url":"http://127.0.0.1/","tabId":4})", ""},
      {"", R"({"name":"n","count":-3,"ratio":0.5,"force":false,"tags":["a"],"files":{},
               "nested":{"depth":1},"anything":{"x":null}})",
       ""},
      {"", "[]", "arguments must be an object"},
      {"", R"({"count":1})", "name is required"},
      {"", R"({"name":["n"]})", "name must be a string"},
      {"", R"({"name":"n","count":true})", "count must be an integer"},
      {"", R"({"name":"n","ratio":"1"})", "ratio must be a number"},
      {"", R"({"name":"n","tags":"a"})", "tags must be an array"},
      {"", R"({"name":"n","tags":["a",2]})", "tags[1] must be a string"},
      {"", R"({"name":"n","files":[]})", "files must be an object"},
      {"", R"({"name":"n","nested":{}})", "nested.depth is required"},
      {"", R"({"name":"n","nested":{"depth":"1"}})", "nested.depth must be an integer"},
  };
  const bj::object own = json::Parse(kSchema)->as_object();
  for (const auto& c : cases) {
    const bj::object* schema = &own;
    if (!c.tool.empty()) {
      const CatalogueTool* tool = Catalogue::Default().Find(c.tool);
      ASSERT_NE(tool, nullptr) << c.tool;
      schema = &tool->input_schema;
    }
    auto args = json::Parse(c.arguments);
    ASSERT_TRUE(args) << c.arguments;
    auto st = CheckArguments(*schema, *args);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.tool << " " << c.arguments << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.tool << " " << c.arguments;
      EXPECT_EQ(st.error().message(), c.error) << c.tool << " " << c.arguments;
    }
  }
}

// Each tool's schema lists its required members among its properties, so none is
// unsatisfiable and every required one is checked for type too.
TEST(CheckArgumentsTest, CatalogueSchemasAreConsistent) {
  for (const auto& tool : Catalogue::Default().Tools()) {
    const bj::object& schema = tool.input_schema;
    EXPECT_EQ(schema.at("type"), "object") << tool.name;
    const bj::value* required = schema.if_contains("required");
    if (!required) continue;
    for (const bj::value& name : required->as_array()) {
      const bj::value* prop = schema.at("properties").as_object().if_contains(name.as_string());
      ASSERT_NE(prop, nullptr) << tool.name << " " << name;
      EXPECT_TRUE(prop->as_object().contains("type")) << tool.name << " " << name;
    }
  }
}

TEST(CatalogueTest, ListsTheFifteenBrowserToolsLastWithTheirSchemas) {
  const auto& tools = Catalogue::Default().Tools();
  ASSERT_GE(tools.size(), 15u);
  const std::vector<CatalogueTool> browser(tools.end() - 15, tools.end());
  for (const auto& t : browser) {
    EXPECT_TRUE(t.name.starts_with("browser_")) << t.name;
    EXPECT_EQ(t.capability, "browser") << t.name;
    EXPECT_EQ(t.input_schema.at("type"), "object") << t.name;
    EXPECT_TRUE(t.input_schema.contains("properties")) << t.name;
    EXPECT_FALSE(t.description.empty()) << t.name;
  }
  EXPECT_EQ(browser.front().name, "browser_navigate");
  EXPECT_EQ(browser.back().name, "browser_tabs_close");
  EXPECT_TRUE(Catalogue::Default().Find("browser_read")->read_only);
  EXPECT_FALSE(Catalogue::Default().Find("browser_tabs_new")->destructive);
}

}  // namespace
}  // namespace orvel::mcp
