#pragma once
// The key-action queue of one attached keyboard as its device setup builds it: the queue (64
// jobs), its do-not-disturb gate, the two job factories, the worker that runs the jobs strictly one
// after another, and the queue's entry in the service's key-action registry.
//
//   KeyActionQueueSetup q = set_up_key_action_queue(parts, device_id);
//   // the device's signal listener takes q.sender and q.gate; the setup's record keeps
//   // q.registration and q.worker
//   q.worker.abort();                 // teardown: abort the worker, then drop the record:
//                                     // the entry goes and the queue closes
//
// The registration only removes the registry entry while it is the entry's latest one: a device
// set up again gets a new queue and a new entry that the old record's teardown leaves alone.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "scrivanta/input_router/key_actions.hpp"
#include "scrivanta/input_router/router.hpp"
#include "scrivanta/ipc_server/key_action_registry.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::plexod::key_action_queue {

namespace ka = input_router::key_actions;

// What every keyboard's queue is built over: the service's registry and input router, and the
// focused-application snapshot each job takes when it starts.
struct KeyActionQueueParts {
  boost::asio::any_io_executor executor;
  std::shared_ptr<ipc_server::actions::KeyActionRegistry> registry;
  std::shared_ptr<input_router::router::Router> router;
  ka::FocusSource focused_app;
};

struct KeyActionQueueSetup {
  ipc_server::actions::KeyActionRegistration registration;
  ka::KeyActionSender sender;  // for the device's signal listener
  ka::DndGuard gate;           // clear when made
  runtime::Task<void> worker;
};

// Each call with a chain gives the job that runs it through a step executor for this keyboard and
// the application in focus at the job's start.
ka::ChainRunner chain_job_factory(std::string device_id, std::shared_ptr<input_router::router::Router> router,
                                  ka::FocusSource focused_app);
// Each call with a writer-action id gives the job that serves it for this keyboard and the
// application in focus at the job's start.
ka::WriterActionRunner writer_action_job_factory(std::string device_id,
                                                 std::shared_ptr<input_router::router::Router> router,
                                                 ka::FocusSource focused_app);

// Creates the queue and gate, starts the worker with both factories, then registers the queue
// under `device_id` with a fresh generation.
KeyActionQueueSetup set_up_key_action_queue(const KeyActionQueueParts& parts, std::string device_id);

}  // namespace scrivanta::plexod::key_action_queue
