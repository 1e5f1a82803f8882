#include "scrivanta/plexod/key_action_queue.hpp"

#include <utility>

namespace scrivanta::plexod::key_action_queue {

ka::ChainRunner chain_job_factory(std::string device_id, std::shared_ptr<input_router::router::Router> router,
                                  ka::FocusSource focused_app) {
  return ka::make_chain_runner(std::move(router), std::move(device_id), std::move(focused_app));
}

ka::WriterActionRunner writer_action_job_factory(std::string device_id,
                                                 std::shared_ptr<input_router::router::Router> router,
                                                 ka::FocusSource focused_app) {
  return ka::make_writer_action_runner(std::move(router), std::move(device_id), std::move(focused_app));
}

KeyActionQueueSetup set_up_key_action_queue(const KeyActionQueueParts& parts, std::string device_id) {
  auto [sender, receiver] = ka::make_key_action_queue();
  ka::DndGuard gate = ka::new_dnd_guard();
  auto worker = runtime::spawn(
      parts.executor,
      ka::run_key_action_queue(std::move(receiver), chain_job_factory(device_id, parts.router, parts.focused_app),
                               writer_action_job_factory(device_id, parts.router, parts.focused_app)));
  auto registration = parts.registry->register_queue(std::move(device_id), sender, gate);
  return KeyActionQueueSetup{std::move(registration), std::move(sender), std::move(gate), std::move(worker)};
}

}  // namespace scrivanta::plexod::key_action_queue
