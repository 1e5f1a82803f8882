#pragma once
// The application context (configuration, permission tables, the embedded front-end) is built
// once at start on a thread with a stack of its own size, so deep table construction never
// depends on the main thread's stack as the system happens to give it.
//
//   if (auto built = build_application_context(embedded_assets); !built) { print built.error(); exit 1; }

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace scrivanta::plexo_ui {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `work` on a new thread whose stack is `stack_bytes` and waits for it. A thread that
// cannot be started fails with "unable to create thread with <N>MiB stack".
std::expected<void, std::string> run_on_stack(std::size_t stack_bytes,
                                              const std::function<std::expected<void, std::string>()>& work);

class AssetTable;

// Builds the context on a kContextThreadStack thread, `assets` giving the front-end's table (the
// embedded one in the application); fails when the thread cannot start or the table lacks its
// document.
std::expected<void, std::string> build_application_context(const AssetTable& (*assets)());

}  // namespace scrivanta::plexo_ui
