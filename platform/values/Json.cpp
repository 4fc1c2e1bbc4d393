/*
 * Wraps nlohmann's ordered JSON with three services: writing, which refuses non-finite numbers and
 * either fails on or replaces ill-formed UTF-8; reading, which rejects NUL bytes and builds the
 * value through a SAX builder that stops at the nesting limit; and typed member readers. The
 * readers share one path: optionalMember or requireMember checks that the value is an object and
 * turns absent or null into nothing or keyNotFound, then a lambda made by a readX(key) factory
 * checks the type and converts. Every failure is built by jsonError in the "json" domain.
 */
#include "platform/values/Json.h"

#include <cmath>
#include <limits>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace platform {
Error jsonError(JsonErrorCode code, std::string description) {
    // Indexed by the enum's value; slot 0 is empty because codes start at 1, so the order must
    // follow JsonErrorCode's numbering.
    static constexpr const char* kCases[] = {"",           "invalidJson",  "notAnObject",
                                             "keyNotFound", "typeMismatch", "invalidValue",
                                             "notEncodable"};
    return Error::make(kJsonErrorDomain, static_cast<int>(code), kCases[static_cast<int>(code)],
                       std::move(description));
}

namespace {

// Gives, for example, Member "i" is number, expected a string, using the library's name for the
// found type.
Error mismatch(std::string_view key, std::string_view expected, const Json& found) {
    return jsonError(JsonErrorCode::typeMismatch,
                     fmt::format("Member \"{}\" is {}, expected {}", key, found.type_name(), expected));
}

// Only floating-point numbers can be NaN or infinite, so integers are never flagged; arrays and
// objects are walked recursively over their values.
bool hasNonFinite(const Json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value)
            if (hasNonFinite(item)) return true;
    }
    return false;
}

// Runs a reader on a member that may be absent: absent or null -> nothing.
template <class T, class Read>
Result<std::optional<T>> optionalOf(const Json& object, std::string_view key, Read read) {
    auto member = optionalMember(object, key);
    if (!member) return fail(member.error());
    // optionalMember already maps both an absent and a null member to nullptr, so this one check
    // covers both.
    if (*member == nullptr) return std::optional<T>{};
    auto value = read(**member);
    if (!value) return fail(value.error());
    return std::optional<T>(std::move(*value));
}

// Absent or null members fail with keyNotFound in requireMember before the reader runs.
template <class T, class Read>
Result<T> requireOf(const Json& object, std::string_view key, Read read) {
    auto member = requireMember(object, key);
    if (!member) return fail(member.error());
    return read(**member);
}

// Each readX factory captures the key so that its type-mismatch error can name the member; the
// lambda is used within the same call.
auto readString(std::string_view key) {
    return [key](const Json& v) -> Result<std::string> {
        if (!v.is_string()) return fail(mismatch(key, "a string", v));
        return v.get<std::string>();
    };
}

auto readDouble(std::string_view key) {
    return [key](const Json& v) -> Result<double> {
        // is_number is true for integers too, so "d": 2 reads as 2.0.
        if (!v.is_number()) return fail(mismatch(key, "a number", v));
        return v.get<double>();
    };
}

// `what` names the value in errors ("Member \"x\"", "An element of \"y\"").
Result<std::int64_t> int64From(const Json& v, const std::string& what) {
    if (v.is_number_integer()) {
        // Unsigned values above the int64 maximum, such as 9223372036854775808, are refused rather
        // than wrapped.
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(jsonError(JsonErrorCode::invalidValue, fmt::format("{} does not fit a 64-bit integer", what)));
        return v.get<std::int64_t>();
    }
    if (!v.is_number_float())
        return fail(jsonError(JsonErrorCode::typeMismatch, fmt::format("{} is {}, expected an integer", what, v.type_name())));
    const double d = v.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (d != std::trunc(d) || d < -0x1.0p63 || d >= 0x1.0p63)
        return fail(jsonError(JsonErrorCode::invalidValue, fmt::format("{} is not a 64-bit integer", what)));
    return static_cast<std::int64_t>(d);
}

auto readInt64(std::string_view key) {
    return [key](const Json& v) -> Result<std::int64_t> { return int64From(v, fmt::format("Member \"{}\"", key)); };
}

auto readBool(std::string_view key) {
    return [key](const Json& v) -> Result<bool> {
        if (!v.is_boolean()) return fail(mismatch(key, "a Boolean", v));
        return v.get<bool>();
    };
}

auto readUuid(std::string_view key) {
    return [key](const Json& v) -> Result<Uuid> {
        if (!v.is_string()) return fail(mismatch(key, "a UUID string", v));
        auto u = Uuid::fromString(v.get_ref<const std::string&>());
        if (!u) return fail(jsonError(JsonErrorCode::invalidValue,
                                      fmt::format("Member \"{}\" is not a valid UUID", key)));
        return *u;
    };
}

auto readDate(std::string_view key) {
    return [key](const Json& v) -> Result<Date> {
        if (!v.is_number()) return fail(mismatch(key, "a number of seconds", v));
        // Any JSON number, integer or fraction, is taken as seconds.
        return Date::fromTimeIntervalSinceReferenceDate(v.get<double>());
    };
}

}  // namespace

namespace {

// Non-finite numbers are checked first because the library writes them as null instead of failing.
// dump(-1) writes without indentation and with ensure_ascii off, so non-ASCII text stays raw;
// invalidText chooses between throwing on ill-formed UTF-8 (strict, caught below as notEncodable)
// and writing U+FFFD (replace).
Result<std::string> encode(const Json& value, Json::error_handler_t invalidText) {
    if (hasNonFinite(value))
        return fail(jsonError(JsonErrorCode::notEncodable, "A non-finite number cannot be written as JSON"));
    try {
        return value.dump(-1, ' ', false, invalidText);
    } catch (const Json::exception& e) {
        return fail(jsonError(JsonErrorCode::notEncodable, e.what()));
    }
}

}  // namespace

Result<std::string> encodeJson(const Json& value) { return encode(value, Json::error_handler_t::strict); }

Result<std::string> encodeJsonReplacingInvalidText(const Json& value) {
    return encode(value, Json::error_handler_t::replace);
}

namespace {

// Builds the value as the library's own reader does, but stops at the first
// container that would nest deeper than kMaxJsonDepth: the parse itself keeps
// its state on the heap, so nothing recurses before the depth is known.
template <class J>
class DepthLimitedBuilder {
public:
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    // root_ receives the top-level value; containers are then reached only through open_.
    explicit DepthLimitedBuilder(J& root) : root_(root) {}

    // Set whenever the builder stops the parse or the library reports one; decodeWithLimits treats
    // any value here as failure.
    std::optional<std::string> error;

    bool null() { return add(nullptr); }
    bool boolean(bool v) { return add(v); }
    bool number_integer(typename J::number_integer_t v) { return add(v); }
    bool number_unsigned(typename J::number_unsigned_t v) { return add(v); }
    bool number_float(typename J::number_float_t v, const string_t&) { return add(v); }
    // The token is moved into the value, since the library hands over its own buffer.
    bool string(string_t& v) { return add(std::move(v)); }
    bool binary(binary_t&) {
        error = "binary data in JSON text";  // only other formats have it
        return false;
    }
    bool start_object(std::size_t) { return open(J::value_t::object); }
    // operator[] adds a null member or reuses one already there, so a repeated key is overwritten
    // and the last one counts; the value that follows lands in member_.
    bool key(string_t& name) {
        member_ = &(*open_.back())[name];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(J::value_t::array); }
    bool end_array() { return close(); }
    // Keeps the library's message, which may quote a long token; decodeWithLimits shortens it.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = e.what();
        return false;
    }

private:
    // Puts a value in one of three places: the root when nothing is open, the end of the innermost
    // open array, or the object member named by the last key. Its address is returned so open can
    // track a new container.
    template <class V>
    J* place(V&& v) {
        if (open_.empty()) {
            root_ = J(std::forward<V>(v));
            return &root_;
        }
        J& container = *open_.back();
        if (container.is_array()) {
            auto& elements = container.template get_ref<typename J::array_t&>();
            elements.emplace_back(std::forward<V>(v));
            return &elements.back();
        }
        *member_ = J(std::forward<V>(v));
        return member_;
    }
    template <class V>
    bool add(V&& v) {
        place(std::forward<V>(v));
        return true;
    }
    bool open(typename J::value_t type) {
        // open_ holds the containers still open, so with 256 already open a 257th is refused:
        // nested(256) passes, nested(257) fails.
        if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
            error = fmt::format("JSON text nested deeper than {} levels", kMaxJsonDepth);
            return false;
        }
        // A container's parent is not touched again until it is closed, so the
        // pointer stays valid while it is open.
        open_.push_back(place(type));
        return true;
    }
    // Drops the innermost container; following values go into its parent.
    bool close() {
        open_.pop_back();
        return true;
    }

    J& root_;
    // Pointers to the open containers, innermost last.
    std::vector<J*> open_;
    // The object member waiting for the value after a key.
    J* member_ = nullptr;
};

// Shared by the ordered and the sorted kinds of value: both use the same NUL check, builder and
// error text.
template <class J>
Result<J> decodeWithLimits(std::string_view text) {
    // No JSON text holds a raw NUL, but the library's reader takes one for the
    // end of its input and would ignore whatever follows it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail(jsonError(JsonErrorCode::invalidJson, fmt::format("NUL byte at offset {} of the JSON text", nul)));
    J value;
    DepthLimitedBuilder<J> builder(value);
    try {
        // Both the library's result and the builder's own error must be clean, since the builder
        // stops by returning false.
        if (J::sax_parse(text.begin(), text.end(), &builder) && !builder.error) return value;
    } catch (const typename J::exception& e) {
        builder.error = e.what();
    }
    // The message is cut to 400 bytes plus the ellipsis, so a megabyte-long token cannot flood the
    // error.
    return fail(jsonError(JsonErrorCode::invalidJson, excerpt(builder.error.value_or("invalid JSON text"), 400)));
}

}  // namespace

Result<Json> decodeJson(std::string_view text) { return decodeWithLimits<Json>(text); }

Result<Json> decodeJson(ByteView bytes) {
    // The bytes are viewed as characters in place, without a copy.
    return decodeJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// nlohmann::json keeps object members sorted by key, unlike Json.
Result<nlohmann::json> decodeJsonSorted(std::string_view text) { return decodeWithLimits<nlohmann::json>(text); }

Result<nlohmann::json> decodeJsonSorted(ByteView bytes) {
    return decodeJsonSorted(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Texts within the limit come back whole, with no ellipsis, so "" with a limit of 0 stays "".
std::string excerpt(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t cut = maxBytes;
    // Back to the first byte of the character the cut falls in (UTF-8 has at
    // most three bytes after it).
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
    return std::string(text.substr(0, cut)) + "\u2026";
}

Result<const Json*> optionalMember(const Json& object, std::string_view key) {
    if (!object.is_object())
        return fail(jsonError(JsonErrorCode::notAnObject,
                              fmt::format("Expected an object holding \"{}\", found {}", key, object.type_name())));
    auto it = object.find(key);
    // A member holding null counts as absent, for both the optional and the required readers.
    if (it == object.end() || it->is_null()) return static_cast<const Json*>(nullptr);
    return &*it;
}

Result<const Json*> requireMember(const Json& object, std::string_view key) {
    auto member = optionalMember(object, key);
    // A notAnObject error passes through unchanged.
    if (!member) return member;
    if (*member == nullptr)
        return fail(jsonError(JsonErrorCode::keyNotFound, fmt::format("Missing member \"{}\"", key)));
    return member;
}

// Each require/optional pair shares one reader lambda, so the two differ only in how an absent
// member is treated.
Result<std::string> requireString(const Json& o, std::string_view k) { return requireOf<std::string>(o, k, readString(k)); }
Result<std::optional<std::string>> optionalString(const Json& o, std::string_view k) {
    return optionalOf<std::string>(o, k, readString(k));
}
Result<double> requireDouble(const Json& o, std::string_view k) { return requireOf<double>(o, k, readDouble(k)); }
Result<std::optional<double>> optionalDouble(const Json& o, std::string_view k) {
    return optionalOf<double>(o, k, readDouble(k));
}
Result<std::int64_t> requireInt64(const Json& o, std::string_view k) {
    return requireOf<std::int64_t>(o, k, readInt64(k));
}
Result<std::optional<std::int64_t>> optionalInt64(const Json& o, std::string_view k) {
    return optionalOf<std::int64_t>(o, k, readInt64(k));
}
// The description is copied into a std::string because int64From takes one.
Result<std::int64_t> int64Value(const Json& value, std::string_view what) {
    return int64From(value, std::string(what));
}
Result<bool> requireBool(const Json& o, std::string_view k) { return requireOf<bool>(o, k, readBool(k)); }
Result<std::optional<bool>> optionalBool(const Json& o, std::string_view k) {
    return optionalOf<bool>(o, k, readBool(k));
}
Result<Uuid> requireUuid(const Json& o, std::string_view k) { return requireOf<Uuid>(o, k, readUuid(k)); }
Result<std::optional<Uuid>> optionalUuid(const Json& o, std::string_view k) {
    return optionalOf<Uuid>(o, k, readUuid(k));
}
Result<Date> requireDate(const Json& o, std::string_view k) { return requireOf<Date>(o, k, readDate(k)); }
Result<std::optional<Date>> optionalDate(const Json& o, std::string_view k) {
    return optionalOf<Date>(o, k, readDate(k));
}

Result<const Json*> requireObject(const Json& o, std::string_view k) {
    auto member = requireMember(o, k);
    // Errors from requireMember pass through; only a member that is present is checked for its
    // type. The pointer refers into o and is valid while o is.
    if (member && !(*member)->is_object()) return fail(mismatch(k, "an object", **member));
    return member;
}

Result<const Json*> requireArray(const Json& o, std::string_view k) {
    auto member = requireMember(o, k);
    if (member && !(*member)->is_array()) return fail(mismatch(k, "an array", **member));
    return member;
}

}  // namespace platform
