#pragma once
// Early return for Expected results inside the wire codecs:
//   LUMO_TRY(value, read_something());   // returns the error, else binds `value`
//   LUMO_TRY_VOID(write_something());

#include <utility>

#include "lumo/common/expected.hpp"

#define LUMO_TRY(var, expr)                                          \
  auto var##_try_ = (expr);                                          \
  if (!var##_try_) return ::lumo::unexpected(std::move(var##_try_).error()); \
  auto var = std::move(*var##_try_)

#define LUMO_TRY_VOID(expr)                                               \
  do {                                                                    \
    auto lumo_try_result_ = (expr);                                       \
    if (!lumo_try_result_) return ::lumo::unexpected(std::move(lumo_try_result_).error()); \
  } while (0)
