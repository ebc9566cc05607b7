#include "window_fit/window_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dovrin {

// Found by argument lookup, so failures show the fit instead of raw bytes.
void PrintTo(const FitResult& r, std::ostream* os) {
    *os << r.width << "x" << r.height << " min " << r.min_width << "x" << r.min_height << " at " << r.x << ","
        << r.y;
}

namespace {

struct FitCase {
    const char* what;
    WorkArea work;
    double scale;
    PhysicalSize inner;
    PhysicalSize outer;
    FitResult expected;
};

class FitArithmetic : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitArithmetic, GivesTheFittedSizeMinimumAndCentredPosition) {
    const FitCase& c = GetParam();
    const FitResult r =
        fit_window_to_work_area(c.work, c.scale, c.inner.width, c.inner.height, c.outer.width, c.outer.height);
    EXPECT_EQ(r, c.expected) << c.what;
}

const FitCase worked_examples[] = {
    {"fits as configured at scale 1", {0, 0, 1920, 1040}, 1.0, {1280, 800}, {1296, 839},
     {1280, 800, 900, 560, 312, 100}},
    {"minimum capped by the fitted size", {0, 0, 1920, 1040}, 1.5, {1280, 800}, {1296, 839},
     {1280, 800, 1280, 800, 312, 100}},
    {"configured logical size at 1.5 shrinks", {0, 0, 1920, 1040}, 1.5, {1920, 1200}, {1944, 1259},
     {1704, 877, 1350, 840, 96, 52}},
    {"small laptop screen shrinks", {0, 0, 1366, 728}, 1.0, {1280, 800}, {1296, 839},
     {1213, 616, 900, 560, 68, 36}},
    {"second monitor right of the first", {1920, 0, 1280, 984}, 1.0, {1280, 800}, {1296, 839},
     {1136, 800, 900, 560, 1984, 72}},
    {"monitor left of the primary: negative x", {-1920, 0, 1920, 1040}, 1.0, {1280, 800}, {1296, 839},
     {1280, 800, 900, 560, -1608, 100}},
    {"tiny work area: one pixel high, minimum capped", {0, 0, 100, 50}, 1.0, {1280, 800}, {1296, 839},
     {52, 1, 52, 1, 16, 5}},
    {"halfway cases round away from zero", {0, 0, 1920, 1040}, 1.03125, {1280, 800}, {1296, 839},
     {1280, 800, 928, 578, 312, 100}},
};
INSTANTIATE_TEST_SUITE_P(WorkedExamples, FitArithmetic, ::testing::ValuesIn(worked_examples));

// Scale factors that are not a usable ratio behave exactly like 1.0.
const double unusable_scales[] = {0.0, -0.0, -1.5, std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity()};

TEST(FitArithmeticScale, UnusableScaleFactorsFallBackToOne) {
    const FitResult at_one = fit_window_to_work_area({0, 0, 1366, 728}, 1.0, 1280, 800, 1296, 839);
    for (double s : unusable_scales) {
        EXPECT_EQ(fit_window_to_work_area({0, 0, 1366, 728}, s, 1280, 800, 1296, 839), at_one) << "scale " << s;
    }
}

const FitCase extreme_scales[] = {
    // A positive subnormal is kept: margin and minimum round to 0.
    {"subnormal scale", {0, 0, 1920, 1040}, std::numeric_limits<double>::denorm_min(), {1280, 800}, {1296, 839},
     {1280, 800, 0, 0, 312, 100}},
    // A huge scale saturates the margin; doubling it must not wrap back to a
    // small number and leave room.
    {"huge scale saturates", {0, 0, 1920, 1040}, 1e10, {1280, 800}, {1296, 839}, {1, 1, 1, 1, 951, 500}},
    // No frame (no window manager): outer equals inner.
    {"undecorated window", {0, 0, 1920, 1080}, 1.0, {1280, 800}, {1280, 800}, {1280, 800, 900, 560, 320, 140}},
    // A zero client area still gets one pixel per side.
    {"empty client area", {0, 0, 1920, 1040}, 1.0, {0, 0}, {16, 39}, {1, 1, 1, 1, 951, 500}},
    // An empty work area leaves the window at its origin.
    {"empty work area", {10, 20, 0, 0}, 1.0, {1280, 800}, {1296, 839}, {1, 1, 1, 1, 10, 20}},
    // Frame and client beyond 32 bits together must not wrap into a small
    // outer size (which would push the window to the middle).
    {"outer size at the limit", {0, 0, 1920, 1040}, 1.0, {0, 0},
     {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()},
     {1, 1, 1, 1, 0, 0}},
    // A work area near the end of the coordinate range keeps the window there
    // instead of wrapping to the far negative end.
    {"origin at the coordinate limit", {std::numeric_limits<std::int32_t>::max(), 0, 1920, 1040}, 1.0,
     {1280, 800}, {1296, 839}, {1280, 800, 900, 560, std::numeric_limits<std::int32_t>::max(), 100}},
};
INSTANTIATE_TEST_SUITE_P(ExtremeInputs, FitArithmetic, ::testing::ValuesIn(extreme_scales));

TEST(MonitorSnapshotEquality, ComparesScaleFactorsByBitPattern) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const MonitorSnapshot base{0, 0, 1920, 1040, 1.0};
    struct Case {
        const char* what;
        MonitorSnapshot a, b;
        bool equal;
    } cases[] = {
        {"same", base, base, true},
        {"other x", base, {1, 0, 1920, 1040, 1.0}, false},
        {"other y", base, {0, 1, 1920, 1040, 1.0}, false},
        {"other width", base, {0, 0, 1921, 1040, 1.0}, false},
        {"other height", base, {0, 0, 1920, 1041, 1.0}, false},
        {"other scale", base, {0, 0, 1920, 1040, 1.25}, false},
        {"zero and negative zero differ", {0, 0, 1, 1, 0.0}, {0, 0, 1, 1, -0.0}, false},
        {"the same NaN is equal", {0, 0, 1, 1, nan}, {0, 0, 1, 1, nan}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.what;
}

}  // namespace
}  // namespace dovrin
