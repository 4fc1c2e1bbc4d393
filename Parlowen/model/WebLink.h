#pragma once

// The links Listen Later takes: web pages, whose scheme is exactly http or
// https (in any case: Url keeps the scheme in lower case). Both the
// application's intake and the share extension ask this one test, so a link
// one of them refuses is refused by the other too.

#include "platform/values/Url.h"

namespace parlowen {

inline bool isWebLink(const platform::Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

}  // namespace parlowen
