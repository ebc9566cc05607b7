// The app origin's scheme: every request on it is answered from the embedded
// asset table.
#pragma once

#include <webkit2/webkit2.h>

namespace dovrin::host::detail {

// Registers the scheme in `context`, secure and open to CORS requests.
void register_asset_scheme(WebKitWebContext* context);

}  // namespace dovrin::host::detail
