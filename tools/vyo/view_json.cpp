/*
 * Parses JSON text into a tree of JsonValue and writes JSON objects as text. Reading is recursive
 * descent over one cursor: value() looks at the next character and hands over to the function for
 * that kind, and arrays and objects call value() again one level deeper. The first failure stops
 * the parse and is reported with the cursor's position. Writing appends each member to a body that
 * starts as an open brace; str() adds the closing one to a copy, so an object can still grow
 * afterwards.
 */
#include "view_json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vyo::tool {

// Values that are not objects have no members, so they give nullptr too and callers need not check
// the kind first. The pointer is into this value and lasts only while its members stay unchanged.
const JsonValue* JsonValue::find(std::string_view key) const {
    for (const auto& [k, v] : members) {
        if (k == key) return &v;
    }
    return nullptr;
}

namespace {

// Each parsing function leaves the cursor just behind what it accepted, or returns false, which
// its callers pass straight up. The text is only viewed, so it has to outlive the reader.
class Reader {
public:
    explicit Reader(std::string_view t) : t_(t) {}

    // Only white space may follow the value. For "1 x" the cursor stops at offset 2, and the error
    // names character 3.
    std::optional<JsonValue> document(std::string* error) {
        JsonValue v;
        if (value(v, 0)) {
            space();
            if (i_ == t_.size()) return v;
            fail("text after the value");
        }
        if (error != nullptr) *error = error_ + " at character " + std::to_string(i_ + 1);
        return std::nullopt;
    }

private:
    // Bounds the recursion, and so the stack that a request can use. The outermost value has depth
    // 0, so 17 nested arrays still pass and an 18th is refused.
    static constexpr int maxDepth = 16;

    // Returns false so that callers can fail in one statement; the first reason is kept because it
    // belongs to the place where parsing stopped.
    bool fail(const char* why) {
        if (error_.empty()) error_ = why;
        return false;
    }
    void space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    // Does not look at what follows the word: in "nullx" the x is left for the caller, which
    // refuses it as it is no separator or end.
    bool literal(std::string_view word) {
        if (t_.substr(i_, word.size()) != word) return fail("unknown word");
        i_ += word.size();
        return true;
    }

    bool value(JsonValue& v, int depth) {
        if (depth > maxDepth) return fail("nested too deeply");
        space();
        if (i_ >= t_.size()) return fail("unexpected end");
        const char c = t_[i_];
        if (c == '{') return object(v, depth);
        if (c == '[') return array(v, depth);
        if (c == '"') {
            v.kind = JsonValue::Kind::string;
            return string(v.text);
        }
        if (c == 't' || c == 'f') {
            v.kind = JsonValue::Kind::boolean;
            v.boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            v.kind = JsonValue::Kind::null;
            return literal("null");
        }
        // Any other character lands here too, so a stray one is reported by number() as "not a
        // value".
        return number(v);
    }

    bool number(JsonValue& v) {
        const std::size_t start = i_;
        if (i_ < t_.size() && t_[i_] == '-') ++i_;
        // Tells whether at least one digit was read, which is what refuses "-", "1." and "1e".
        auto digits = [&] {
            const std::size_t from = i_;
            while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
            return i_ > from;
        };
        if (!digits()) return fail("not a value");
        if (i_ < t_.size() && t_[i_] == '.' && (++i_, !digits())) return fail("bad number");
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            if (!digits()) return fail("bad number");
        }
        // strtod needs a terminated string, which a view into the request is not.
        const std::string text(t_.substr(start, i_ - start));
        v.kind = JsonValue::Kind::number;
        v.number = std::strtod(text.c_str(), nullptr);
        // 1e999 fits the grammar but overflows to infinity; refusing it means that parsed numbers
        // are finite.
        if (!std::isfinite(v.number)) return fail("number out of range");
        return true;
    }

    bool string(std::string& out) {
        ++i_; // the opening quote
        while (i_ < t_.size()) {
            const char c = t_[i_++];
            if (c == '"') return true;
            // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
            // negative there and count as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last character has nothing to escape, so it ends as an
            // unterminated string.
            if (i_ >= t_.size()) break;
            const char e = t_[i_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (i_ + 4 > t_.size()) return fail("bad escape");
                unsigned code = 0;
                for (int k = 0; k < 4; ++k) {
                    const char h = t_[i_++];
                    // Each hex digit moves the earlier ones up four bits: 0041 runs through 0, 0,
                    // 4 and 0x41, which is 'A'.
                    code <<= 4;
                    if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
                    else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
                    else return fail("bad escape");
                }
                // Names the API accepts are plain ASCII; anything else is kept as '?'
                // and refused by whoever checks the name.
                out += code < 0x80 ? static_cast<char>(code) : '?';
                break;
            }
            default: return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }

    bool array(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::array;
        ++i_;
        space();
        // The empty array is accepted only here, before the loop. After a comma value() must find
        // an item, so "[1,]" fails.
        if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
        while (true) {
            JsonValue item;
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            space();
            if (i_ >= t_.size()) return fail("unexpected end");
            if (t_[i_] == ']') return ++i_, true;
            if (t_[i_++] != ',') return fail("expected , or ]");
        }
    }

    bool object(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::object;
        ++i_;
        space();
        if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
        while (true) {
            space();
            if (i_ >= t_.size() || t_[i_] != '"') return fail("expected a member name");
            std::string key;
            if (!string(key)) return false;
            space();
            if (i_ >= t_.size() || t_[i_++] != ':') return fail("expected :");
            JsonValue member;
            if (!value(member, depth + 1)) return false;
            // Refusing duplicates means that find(), which returns the first match, cannot hide a
            // second value for the same name.
            if (v.find(key) != nullptr) return fail("a member named twice");
            v.members.emplace_back(std::move(key), std::move(member));
            space();
            if (i_ >= t_.size()) return fail("unexpected end");
            if (t_[i_] == '}') return ++i_, true;
            if (t_[i_++] != ',') return fail("expected , or }");
        }
    }

    std::string_view t_;
    std::size_t i_ = 0;
    std::string error_;
};

} // namespace

std::optional<JsonValue> parseJson(std::string_view text, std::string* error) { return Reader(text).document(error); }

// Escapes quotes, backslashes and control characters; other bytes, UTF-8 included, pass through
// unchanged.
std::string jsonQuote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// A body of one character is just the opening brace, so the first member gets no comma. Names are
// not checked for repeats.
void JsonObject::key(std::string_view k) {
    if (body_.size() > 1) body_ += ',';
    body_ += jsonQuote(k);
    body_ += ':';
}

JsonObject& JsonObject::add(std::string_view k, std::string_view text) {
    key(k);
    body_ += jsonQuote(text);
    return *this;
}

// String literals would convert to bool sooner than to string_view; the const char* overload in
// the class keeps them away from here.
JsonObject& JsonObject::add(std::string_view k, bool value) {
    key(k);
    body_ += value ? "true" : "false";
    return *this;
}

// JSON has no infinity or NaN, so these become null. Other values keep ten significant digits: a
// third is written as 0.3333333333.
JsonObject& JsonObject::add(std::string_view k, double value) {
    key(k);
    if (!std::isfinite(value)) {
        body_ += "null";
    } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.10g", value);
        body_ += buf;
    }
    return *this;
}

JsonObject& JsonObject::add(std::string_view k, int64_t value) {
    key(k);
    body_ += std::to_string(value);
    return *this;
}

// Integers have their own overloads so that large counts are written exactly and not rounded to
// the ten digits of the double form.
JsonObject& JsonObject::add(std::string_view k, uint64_t value) {
    key(k);
    body_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::addNull(std::string_view k) {
    key(k);
    body_ += "null";
    return *this;
}

// The text goes in unchecked, so it must be one complete JSON value; an empty one would leave the
// name without a value.
JsonObject& JsonObject::addRaw(std::string_view k, std::string_view json) {
    key(k);
    body_ += json;
    return *this;
}

} // namespace vyo::tool
