#pragma once
// For tests only: the control server's next accepts end with these errors,
// in order, each before a real accept and without taking a connection, so a
// suite can show how the accept loop answers errors it cannot provoke.

#include <boost/system/error_code.hpp>

#include <vector>

namespace dovrin::testing {

void fail_next_accepts(std::vector<boost::system::error_code> errors);

}  // namespace dovrin::testing
