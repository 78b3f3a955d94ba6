// The little JSON the viewer's API speaks: a strict reader (the page's
// requests, with a depth bound) and a writer of objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyo::tool {

struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;                           // array
    std::vector<std::pair<std::string, JsonValue>> members; // object, in order
    const JsonValue* find(std::string_view key) const;
};

// The whole text must be one JSON value; on failure `error` says where.
std::optional<JsonValue> parseJson(std::string_view text, std::string* error);

// A quoted, escaped JSON string.
std::string jsonQuote(std::string_view text);

// Builds {"key": value, ...} in the order the members are added.
class JsonObject {
public:
    JsonObject& add(std::string_view key, std::string_view text);
    JsonObject& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
    JsonObject& add(std::string_view key, bool value);
    JsonObject& add(std::string_view key, double value);
    JsonObject& add(std::string_view key, int64_t value);
    JsonObject& add(std::string_view key, uint64_t value);
    JsonObject& add(std::string_view key, int value) { return add(key, static_cast<int64_t>(value)); }
    JsonObject& add(std::string_view key, uint32_t value) { return add(key, static_cast<uint64_t>(value)); }
    JsonObject& addNull(std::string_view key);
    JsonObject& addRaw(std::string_view key, std::string_view json); // already JSON
    std::string str() const { return body_ + "}"; }

private:
    void key(std::string_view k);
    std::string body_ = "{";
};

} // namespace vyo::tool
