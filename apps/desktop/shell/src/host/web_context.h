// The web views' context: where WebKit keeps the pages' data (web storage,
// cookies, caches) for this user, and the app origin's scheme.
#pragma once

#include <webkit2/webkit2.h>

#include "app_core.h"

namespace dovrin::host::detail {

// A new context for the app's views; the caller owns the reference. Its data
// lives in folders of the app's identifier under the user's data and cache
// folders, kept private; without a home folder nothing is kept.
[[nodiscard]] WebKitWebContext* make_context(const AppCore& core);

}  // namespace dovrin::host::detail
