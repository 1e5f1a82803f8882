/*
 * Touches the application's configuration and checks for the index page on a thread whose stack
 * size is chosen here. build_application_context supplies the work, and run_on_stack starts the
 * thread, waits for it and passes the result back through a Job.
 */
#include "scrivanta/plexo_ui/context_thread.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include "scrivanta/plexo_ui/app_config.hpp"
#include "scrivanta/plexo_ui/assets.hpp"
#include "scrivanta/plexo_ui/capability.hpp"

namespace scrivanta::plexo_ui {

namespace {

// Lives on the stack of run_on_stack; the join there keeps it in being until the thread has
// finished with it.
struct Job {
  const std::function<std::expected<void, std::string>()>* work;
  std::expected<void, std::string> result;
};

void* run_job(void* data) {
  auto* job = static_cast<Job*>(data);
  job->result = (*job->work)();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_stack(std::size_t stack_bytes,
                                              const std::function<std::expected<void, std::string>()>& work) {
  // Prepared up front because each setup failure returns the same text. The shift turns bytes into
  // whole MiB, so 8388608 gives 8.
  const std::string refused = fmt::format("unable to create thread with {}MiB stack", stack_bytes >> 20);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return std::unexpected(refused);
  Job job{&work, {}};
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                       pthread_create(&thread, &attributes, run_job, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return std::unexpected(refused);
  pthread_join(thread, nullptr);
  return job.result;
}

std::expected<void, std::string> build_application_context(const AssetTable& (*assets)()) {
  return run_on_stack(kContextThreadStack, [assets]() -> std::expected<void, std::string> {
    (void)package_info();
    (void)main_window_config();
    (void)widget_window_config();
    (void)bundle_config();
    (void)scope_patterns(Scope::http);
    (void)scope_patterns(Scope::opener);
    if (!assets().find("/index.html")) return std::unexpected(std::string("the embedded front-end has no index.html"));
    return {};
  });
}

}  // namespace scrivanta::plexo_ui
