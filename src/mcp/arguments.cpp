#include "mcp/arguments.h"

#include <cmath>
#include <string>
#include <string_view>

namespace orvel::mcp {
namespace {

namespace bj = boost::json;

bool hasType(const bj::value& v, std::string_view type) {
  if (type == "string") return v.is_string();
  if (type == "integer") {
    if (v.is_int64() || v.is_uint64()) return true;
    // JSON has one number type: 3.0 is an integer as far as the schema is concerned.
    return v.is_double() && std::isfinite(v.get_double()) &&
           std::trunc(v.get_double()) == v.get_double();
  }
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_bool();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  if (type == "null") return v.is_null();
  // A type this checker does not know is the remote's to judge.
  return true;
}

std::string withArticle(std::string_view type) {
  if (type == "null") return "null";
  bool vowel = !type.empty() && std::string_view("aeiou").find(type.front()) != std::string::npos;
  return (vowel ? "an " : "a ") + std::string(type);
}

const bj::object* objectAt(const bj::object& schema, std::string_view key) {
  const bj::value* v = schema.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

std::string member(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}

Status check(const bj::object& schema, const bj::value& v, const std::string& where) {
  if (const bj::value* type = schema.if_contains("type"); type && type->is_string()) {
    if (!hasType(v, type->get_string())) {
      return Failf("{} must be {}", where.empty() ? "arguments" : where,
                   withArticle(type->get_string()));
    }
  }
  if (v.is_object()) {
    const bj::object& obj = v.get_object();
    // Missing members first: they are the mistakes that would otherwise destroy data.
    if (const bj::value* required = schema.if_contains("required");
        required && required->is_array()) {
      for (const bj::value& name : required->get_array()) {
        if (name.is_string() && !obj.contains(name.get_string())) {
          return Failf("{} is required", member(where, name.get_string()));
        }
      }
    }
    const bj::object* properties = objectAt(schema, "properties");
    const bj::object* additional = objectAt(schema, "additionalProperties");
    for (const auto& [key, value] : obj) {
      const bj::value* named = properties ? properties->if_contains(key) : nullptr;
      const bj::object* sub =
          named ? (named->is_object() ? &named->get_object() : nullptr) : additional;
      if (!sub) continue;
      if (auto st = check(*sub, value, member(where, key)); !st) return st;
    }
  }
  if (v.is_array()) {
    if (const bj::object* items = objectAt(schema, "items")) {
      const bj::array& list = v.get_array();
      for (std::size_t i = 0; i < list.size(); ++i) {
        std::string at =
            (where.empty() ? std::string("arguments") : where) + "[" + std::to_string(i) + "]";
        if (auto st = check(*items, list[i], at); !st) return st;
      }
    }
  }
  return Ok();
}

}  // namespace

Status CheckArguments(const bj::object& schema, const bj::value& arguments) {
  return check(schema, arguments, "");
}

}  // namespace orvel::mcp
