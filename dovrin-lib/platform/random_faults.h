#pragma once
// For tests only: the random source fails, as on a system that lacks it.

namespace dovrin::platform {

// From now on the first `count` random sources fail (Windows has two: the
// system-preferred generator, then SystemFunction036; POSIX one); 0 puts
// them back.
void fail_random_sources(int count);

}  // namespace dovrin::platform
