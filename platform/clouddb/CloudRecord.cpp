/*
 * These methods read a record's values from its key-sorted map. One lookup gives the raw variant
 * or nullptr, and the typed readers build on it, returning nothing when the key is absent or
 * another alternative is held. number also accepts an integer, and number and date turn infinities
 * and NaN into nothing.
 */
#include "platform/clouddb/CloudRecord.h"

#include <cmath>

namespace platform {

const CloudValue* CloudRecord::value(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

namespace {
template <class T>
std::optional<T> typed(const CloudValue* v) {
    if (!v) return std::nullopt;
    if (const T* p = std::get_if<T>(v)) return *p;
    return std::nullopt;
}
}  // namespace

std::optional<std::string> CloudRecord::string(const std::string& key) const { return typed<std::string>(value(key)); }

std::optional<double> CloudRecord::number(const std::string& key) const {
    const CloudValue* v = value(key);
    if (!v) return std::nullopt;
    if (const double* d = std::get_if<double>(v)) return std::isfinite(*d) ? std::optional<double>(*d) : std::nullopt;
    // The integer is converted to a double, so values beyond 2^53 in magnitude can come back
    // rounded.
    if (const std::int64_t* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<std::int64_t> CloudRecord::int64(const std::string& key) const { return typed<std::int64_t>(value(key)); }
std::optional<Date> CloudRecord::date(const std::string& key) const {
    auto date = typed<Date>(value(key));
    if (date && !std::isfinite(date->timeIntervalSinceReferenceDate())) return std::nullopt;
    return date;
}
std::optional<CloudAsset> CloudRecord::asset(const std::string& key) const { return typed<CloudAsset>(value(key)); }

std::vector<std::string> CloudRecord::allKeys() const {
    std::vector<std::string> keys;
    keys.reserve(values_.size());
    // Keys come out sorted because std::map iterates in key order.
    for (const auto& [k, v] : values_) keys.push_back(k);
    return keys;
}

}  // namespace platform
