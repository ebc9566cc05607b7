// Coverage for libFuzzer from GCC's instrumentation. GCC marks every basic
// block with a call to __sanitizer_cov_trace_pc, which libFuzzer no longer
// reads; here each call bumps one of libFuzzer's inline 8-bit counters,
// chosen by the caller's address, so the fuzzer sees which blocks an input
// reached. Comparisons (-fsanitize-coverage=trace-cmp) go to libFuzzer as they
// are, except floating-point ones, which it does not take.
#include <cstddef>
#include <cstdint>

namespace {
std::uint8_t counters[1 << 16];
}

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined, no_sanitize_coverage)) void
__sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++counters[(pc ^ (pc >> 16)) & 0xffff];
}

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

__attribute__((constructor, no_sanitize_coverage)) static void register_counters() {
    __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
}
