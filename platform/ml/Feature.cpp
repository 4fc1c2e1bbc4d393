/*
 * Converts feature types to and from their names, reads typed values out of the variant inside a
 * FeatureValue, and backs the dictionary provider with a sorted map keyed by name. assignFeatures
 * refills a map for reuse across predictions, overwriting values in place when the names already
 * match and rebuilding the map otherwise.
 */
#include "platform/ml/Feature.h"

namespace platform::ml {

std::string_view featureTypeName(FeatureType type) {
    switch (type) {
        case FeatureType::invalid: return "invalid";
        case FeatureType::int64: return "int64";
        case FeatureType::float64: return "double";
        case FeatureType::string: return "string";
        case FeatureType::multiArray: return "multiArray";
        case FeatureType::state: return "state";
    }
    // Reached only for a value outside the enumerators, for example an integer cast to
    // FeatureType.
    return "invalid";
}

std::optional<FeatureType> featureTypeFromName(std::string_view name) {
    // invalid is left out of the loop, so the name "invalid" yields nothing. float64 matches the
    // name "double", not "float64".
    for (FeatureType t : {FeatureType::int64, FeatureType::float64, FeatureType::string, FeatureType::multiArray,
                          FeatureType::state})
        if (featureTypeName(t) == name) return t;
    return std::nullopt;
}

FeatureType FeatureValue::type() const {
    // The indices follow the order of the Value variant (MultiArray, int64, double, string).
    // Reordering that alias changes what each index means here. No held value maps to state.
    switch (value_.index()) {
        case 0: return FeatureType::multiArray;
        case 1: return FeatureType::int64;
        case 2: return FeatureType::float64;
        case 3: return FeatureType::string;
    }
    return FeatureType::invalid;
}

std::optional<MultiArray> FeatureValue::multiArrayValue() const {
    if (auto* a = std::get_if<MultiArray>(&value_)) return *a;
    return std::nullopt;
}
std::optional<std::int64_t> FeatureValue::int64Value() const {
    if (auto* v = std::get_if<std::int64_t>(&value_)) return *v;
    return std::nullopt;
}
std::optional<double> FeatureValue::doubleValue() const {
    if (auto* v = std::get_if<double>(&value_)) return *v;
    return std::nullopt;
}
std::optional<std::string> FeatureValue::stringValue() const {
    if (auto* v = std::get_if<std::string>(&value_)) return *v;
    return std::nullopt;
}

std::optional<MultiArray> multiArrayFeature(const FeatureProvider& provider, std::string_view name) {
    auto v = provider.featureValue(name);
    // An absent feature and a feature that is not an array both give nothing, so callers cannot
    // tell the two cases apart.
    if (!v) return std::nullopt;
    return v->multiArrayValue();
}

std::vector<std::string> DictionaryFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    names.reserve(features_.size());
    // The map is ordered, so the names come out sorted.
    for (const auto& [name, _] : features_) names.push_back(name);
    return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(std::string_view name) const {
    // The transparent comparator lets the string_view be looked up without building a std::string.
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

void assignFeatures(FeatureMap& map, std::span<const std::pair<std::string_view, FeatureValue>> features) {
    bool reuse = map.size() == features.size();
    // Reuse needs equal sizes and every given name already present. Example: map {a, b} and
    // features {b, a} take the in-place path. Features {a, c} fail the lookup of c, so the map is
    // cleared and rebuilt.
    for (std::size_t i = 0; reuse && i < features.size(); ++i) reuse = map.find(features[i].first) != map.end();
    if (reuse) {
        for (const auto& [name, value] : features) map.find(name)->second = value;
        return;
    }
    map.clear();
    for (const auto& [name, value] : features) map.insert_or_assign(std::string(name), value);
}

}  // namespace platform::ml
