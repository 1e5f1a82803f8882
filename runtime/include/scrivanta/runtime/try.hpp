#pragma once
// Early return of a failure held in a std::expected, so a chain of fallible steps reads as the
// steps themselves.
//
//   std::expected<Config, Error> load(const fs::path& path) {
//     std::string text = SCRIVANTA_TRY(read_text(path));   // a failure returns here
//     SCRIVANTA_TRY(check_version(text));                   // std::expected<void, Error> too
//     return parse(text);
//   }
//
//   asio::awaitable<std::expected<Reply, Error>> call() {
//     SCRIVANTA_CO_TRY(auto socket, co_await connect());    // declares `socket` from the value
//     SCRIVANTA_CO_TRY_VOID(co_await send(socket, hello));
//     co_return co_await receive(socket);
//   }
//
// The failure is moved into std::unexpected, so it converts to the caller's error type wherever
// that type can be built from it. SCRIVANTA_TRY is a GCC statement expression; GCC 12 cannot
// compile co_return inside one, so coroutines use the declaration form SCRIVANTA_CO_TRY.

#include <expected>
#include <utility>

#define SCRIVANTA_TRY_CONCAT_INNER(a, b) a##b
#define SCRIVANTA_TRY_CONCAT(a, b) SCRIVANTA_TRY_CONCAT_INNER(a, b)

// The value of the expected (nothing for std::expected<void, E>), or return its failure.
#define SCRIVANTA_TRY(...)                                                                            \
  ({                                                                                                  \
    auto scrivanta_try_result_ = (__VA_ARGS__);                                                       \
    if (!scrivanta_try_result_) return ::std::unexpected(::std::move(scrivanta_try_result_).error()); \
    *::std::move(scrivanta_try_result_);                                                              \
  })

// `declaration` (e.g. `auto value`, or a variable to assign) takes the value; a failure is
// co_returned.
#define SCRIVANTA_CO_TRY(declaration, ...) \
  SCRIVANTA_CO_TRY_IMPL(declaration, SCRIVANTA_TRY_CONCAT(scrivanta_co_try_, __LINE__), __VA_ARGS__)
#define SCRIVANTA_CO_TRY_IMPL(declaration, holder, ...)                  \
  auto holder = (__VA_ARGS__);                                           \
  if (!holder) co_return ::std::unexpected(::std::move(holder).error()); \
  declaration = *::std::move(holder)

// For a std::expected<void, E>, or one whose value is not needed: a failure is co_returned.
#define SCRIVANTA_CO_TRY_VOID(...)                                                                             \
  do {                                                                                                         \
    auto scrivanta_co_try_result_ = (__VA_ARGS__);                                                             \
    if (!scrivanta_co_try_result_) co_return ::std::unexpected(::std::move(scrivanta_co_try_result_).error()); \
  } while (false)
