#include "Parlowen/services/BundleInfo.h"

namespace parlowen {

std::string installedProgramPath() { return PARLOWEN_INSTALLED_PROGRAM; }

}  // namespace parlowen
