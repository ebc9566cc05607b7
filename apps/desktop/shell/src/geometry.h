#pragma once
// Window geometry in physical pixels, shared by the web-view host and the
// window fit.

#include <cstdint>

namespace dovrin {

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

}  // namespace dovrin
