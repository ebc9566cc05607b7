// Binds the blob and index that the build links in (see tools/asset_pack.cpp)
// to an AssetTable. Compiled into each executable with the symbol prefix of
// the site it carries.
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

const std::expected<AssetTable, std::string>& load_embedded_assets() {
  static const std::expected<AssetTable, std::string> table = [] {
    const std::span<const std::uint8_t> blob(DOVRIN_SYM(_blob), DOVRIN_SYM(_blob_end));
    const std::span<const std::uint8_t> index(DOVRIN_SYM(_index), DOVRIN_SYM(_index_end));
    return AssetTable::from_index(index, blob);
  }();
  return table;
}

const AssetTable& embedded_assets() {
  static const AssetTable empty;
  const auto& table = load_embedded_assets();
  return table ? *table : empty;
}

}  // namespace dovrin::host
