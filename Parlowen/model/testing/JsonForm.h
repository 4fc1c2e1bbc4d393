#pragma once

// A model value's stored JSON form, as text, for tests to compare.

#include <string>

#include "Parlowen/model/RawEnum.h"
#include "platform/values/Json.h"

namespace parlowen::testing {

std::string encoded(const auto& value) { return *platform::encodeJson(parlowen::toJson(value)); }

}  // namespace parlowen::testing
