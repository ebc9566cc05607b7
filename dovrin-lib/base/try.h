#pragma once
// TRY(expr) for functions that return std::expected: evaluates `expr` (a
// std::expected), returns its error from the enclosing function when it holds
// one, and otherwise gives its value (nothing for std::expected<void, E>):
//
//   Status read_pair(Reader& r, Pair& out) {
//       out.key = TRY(r.next_key());
//       TRY(r.colon());
//       ...
//
// The error leaves as std::unexpected, so the enclosing function may return
// any std::expected with the same error type. Written as a statement
// expression, which GCC and Clang both accept (`__extension__` keeps
// -Wpedantic quiet about it); a coroutine cannot use it, since `return` may
// not stand there.

#include <expected>  // IWYU pragma: keep
#include <utility>   // IWYU pragma: keep

#define TRY(expr)                                                            \
    __extension__({                                                          \
        auto dovrin_try_result_ = (expr);                                    \
        if (!dovrin_try_result_) [[unlikely]]                                \
            return std::unexpected(std::move(dovrin_try_result_).error());  \
        *std::move(dovrin_try_result_);                                      \
    })
