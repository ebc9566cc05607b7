// Binds the blob and index that the build links in (see tools/asset_pack.cpp)
// to an AssetTable. Compiled into each executable with the symbol prefix of
// the site it carries.
#include <cstdio>
#include <cstdlib>

#include "asset_table.h"

#ifndef DOVRIN_ASSETS_SYMBOL
#error "DOVRIN_ASSETS_SYMBOL names the linked asset symbols"
#endif

#define DOVRIN_CAT2(a, b) a##b
#define DOVRIN_CAT(a, b) DOVRIN_CAT2(a, b)
#define DOVRIN_SYM(suffix) DOVRIN_CAT(DOVRIN_ASSETS_SYMBOL, suffix)

extern "C" {
extern const std::uint8_t DOVRIN_SYM(_blob)[];
extern const std::uint8_t DOVRIN_SYM(_blob_end)[];
extern const std::uint8_t DOVRIN_SYM(_index)[];
extern const std::uint8_t DOVRIN_SYM(_index_end)[];
}

namespace dovrin::host {

const AssetTable& embedded_assets() {
  static const AssetTable table = [] {
    const std::span<const std::uint8_t> blob(DOVRIN_SYM(_blob), DOVRIN_SYM(_blob_end));
    const std::span<const std::uint8_t> index(DOVRIN_SYM(_index), DOVRIN_SYM(_index_end));
    auto parsed = AssetTable::from_index(index, blob);
    if (!parsed) {
      // The build wrote the index; a bad one means a broken build, not bad input.
      std::fprintf(stderr, "embedded assets: %s\n", parsed.error().c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return table;
}

}  // namespace dovrin::host
