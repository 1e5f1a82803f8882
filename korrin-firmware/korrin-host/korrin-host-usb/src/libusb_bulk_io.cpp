#include "libusb_bulk_io.hpp"

#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/try.hpp"

namespace korrin::host {

UsbError usb_error(int code) { return UsbError{code, libusb_strerror(static_cast<libusb_error>(code))}; }

std::error_code usb_error_code(int libusb_error) {
  switch (libusb_error) {
    case LIBUSB_ERROR_IO: return std::make_error_code(std::errc::io_error);
    case LIBUSB_ERROR_INVALID_PARAM: return std::make_error_code(std::errc::invalid_argument);
    case LIBUSB_ERROR_ACCESS: return std::make_error_code(std::errc::permission_denied);
    case LIBUSB_ERROR_NO_DEVICE: return std::make_error_code(std::errc::no_such_device);
    case LIBUSB_ERROR_NOT_FOUND: return std::make_error_code(std::errc::no_such_file_or_directory);
    case LIBUSB_ERROR_BUSY: return std::make_error_code(std::errc::device_or_resource_busy);
    case LIBUSB_ERROR_TIMEOUT: return std::make_error_code(std::errc::timed_out);
    case LIBUSB_ERROR_OVERFLOW: return std::make_error_code(std::errc::value_too_large);
    case LIBUSB_ERROR_PIPE: return std::make_error_code(std::errc::broken_pipe);
    case LIBUSB_ERROR_INTERRUPTED: return std::make_error_code(std::errc::interrupted);
    case LIBUSB_ERROR_NO_MEM: return std::make_error_code(std::errc::not_enough_memory);
    case LIBUSB_ERROR_NOT_SUPPORTED: return std::make_error_code(std::errc::not_supported);
    default: return std::make_error_code(std::errc::io_error);
  }
}

namespace {

std::error_code transfer_status_code(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_TIMED_OUT: return std::make_error_code(std::errc::timed_out);
    case LIBUSB_TRANSFER_CANCELLED: return std::make_error_code(std::errc::operation_canceled);
    case LIBUSB_TRANSFER_STALL: return std::make_error_code(std::errc::broken_pipe);
    case LIBUSB_TRANSFER_NO_DEVICE: return std::make_error_code(std::errc::no_such_device);
    case LIBUSB_TRANSFER_OVERFLOW: return std::make_error_code(std::errc::value_too_large);
    default: return std::make_error_code(std::errc::io_error);
  }
}

}  // namespace

// The transfers of one handle that have not completed yet, shared by the handle's owner and the
// transfers' callbacks.
struct LibusbContext::Drain {
  std::mutex mutex;
  std::condition_variable drained;
  std::size_t in_flight = 0;
  // The callbacks' holders of the transfers in flight: those whose callback never comes are
  // freed when their handle is closed.
  std::set<std::shared_ptr<LibusbBulkIo::Transfer>*> holders;

  bool empty() {
    std::lock_guard lock(mutex);
    return in_flight == 0;
  }
};

// What the event thread needs: it outlives the context when the thread has to be left behind.
struct LibusbContext::Events {
  struct Deferred {
    libusb_device_handle* handle;
    int interface_number;
    std::shared_ptr<Drain> drain;
  };

  explicit Events(libusb_context* c) : context(c) {}

  libusb_context* context;
  int stop = 0;
  std::once_flag started;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;
  bool left_behind = false;
  std::vector<Deferred> deferred;
  std::function<void()> between_events;

  void run() {
    while (!__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) {
      timeval tv{0, 200000};
      libusb_handle_events_timeout_completed(context, &tv, &stop);
      close_drained();
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex);
        hook = between_events;
      }
      if (hook) hook();
    }
    bool finish_here = false;
    {
      std::lock_guard lock(mutex);
      ended = true;
      finish_here = left_behind;
    }
    ended_changed.notify_all();
    if (finish_here) finish();
  }

  // Gives back the claims and closes the handed-over handles whose transfers have all completed.
  void close_drained() {
    std::vector<Deferred> ready;
    {
      std::lock_guard lock(mutex);
      for (auto it = deferred.begin(); it != deferred.end();) {
        if (it->drain->empty()) {
          ready.push_back(std::move(*it));
          it = deferred.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const Deferred& d : ready) {
      libusb_release_interface(d.handle, d.interface_number);
      libusb_close(d.handle);
    }
  }

  // With no event handling left: closes every handed-over handle (its remaining transfers leave
  // libusb's list there, so their callbacks never come and their holders are freed here) and the
  // context.
  void finish() {
    std::vector<Deferred> rest;
    {
      std::lock_guard lock(mutex);
      rest.swap(deferred);
    }
    for (Deferred& d : rest) {
      libusb_release_interface(d.handle, d.interface_number);
      libusb_close(d.handle);
      std::set<std::shared_ptr<LibusbBulkIo::Transfer>*> holders;
      {
        std::lock_guard lock(d.drain->mutex);
        holders.swap(d.drain->holders);
      }
      for (auto* holder : holders) delete holder;
    }
    libusb_exit(context);
  }
};

std::expected<std::shared_ptr<LibusbContext>, UsbError> LibusbContext::create() {
  libusb_context* context = nullptr;
  if (int rc = libusb_init(&context); rc != 0) return std::unexpected(usb_error(rc));
  return std::shared_ptr<LibusbContext>(new LibusbContext(std::make_shared<Events>(context)));
}

libusb_context* LibusbContext::get() const { return events_->context; }

void LibusbContext::start_events() {
  std::call_once(events_->started, [this] {
    // The thread holds the events, so a thread left behind by the destructor still has them.
    events_->thread = std::thread([events = events_] { events->run(); });
  });
}

void LibusbContext::set_between_events_hook(std::function<void()> hook) {
  std::lock_guard lock(events_->mutex);
  events_->between_events = std::move(hook);
}

void LibusbContext::close_later(libusb_device_handle* handle, int interface_number, std::shared_ptr<Drain> drain) {
  std::lock_guard lock(events_->mutex);
  events_->deferred.push_back({handle, interface_number, std::move(drain)});
}

LibusbContext::~LibusbContext() {
  if (!events_->thread.joinable()) {
    events_->finish();
    return;
  }
  __atomic_store_n(&events_->stop, 1, __ATOMIC_RELEASE);
  libusb_interrupt_event_handler(events_->context);
  {
    std::unique_lock lock(events_->mutex);
    if (!events_->ended_changed.wait_for(lock, std::chrono::seconds(1), [this] { return events_->ended; })) {
      events_->left_behind = true;
      lock.unlock();
      events_->thread.detach();
      return;
    }
  }
  events_->thread.join();
  events_->finish();
}

struct LibusbBulkIo::Outcome {
  libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
  std::vector<std::uint8_t> data;  // the buffer, cut to what was transferred
};

// One submitted transfer. The awaiting task and the completion callback share it, so the buffer
// and the transfer stay valid whichever lets go first.
struct LibusbBulkIo::Transfer {
  libusb_transfer* transfer = nullptr;
  std::vector<std::uint8_t> buffer;
  scrivanta::runtime::OneshotSender<Outcome> done;
  std::shared_ptr<LibusbContext::Drain> drain;

  ~Transfer() {
    if (transfer != nullptr) libusb_free_transfer(transfer);
  }

  static void LIBUSB_CALL on_complete(libusb_transfer* transfer) {
    auto* holder = static_cast<std::shared_ptr<Transfer>*>(transfer->user_data);
    std::shared_ptr<Transfer> self = std::move(*holder);
    std::shared_ptr<LibusbContext::Drain> drain = self->drain;
    {
      std::lock_guard lock(drain->mutex);
      drain->holders.erase(holder);
    }
    delete holder;
    Outcome outcome{transfer->status, std::move(self->buffer)};
    outcome.data.resize(
        std::min<std::size_t>(static_cast<std::size_t>(std::max(transfer->actual_length, 0)), outcome.data.size()));
    (void)self->done.send(std::move(outcome));
    self.reset();
    {
      std::lock_guard lock(drain->mutex);
      --drain->in_flight;
    }
    drain->drained.notify_all();
  }
};

LibusbBulkIo::LibusbBulkIo(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle, int interface_number,
                           std::uint8_t out_address, std::size_t out_packet, std::uint8_t in_address,
                           std::size_t in_packet)
    : context_(std::move(context)),
      handle_(handle),
      interface_number_(interface_number),
      out_address_(out_address),
      out_packet_(out_packet),
      in_address_(in_address),
      in_packet_(in_packet),
      drain_(std::make_shared<LibusbContext::Drain>()) {
  context_->start_events();
}

LibusbBulkIo::~LibusbBulkIo() {
  // Transfers still in flight belong to tasks that were aborted; their callbacks must run before
  // the handle closes. A callback that does not come soon (the event thread held up where it
  // cannot complete anything) must not hold the close up: the handle goes to the event thread,
  // which closes it once they came, and the transfers keep their buffers until then.
  {
    std::unique_lock lock(drain_->mutex);
    if (!drain_->drained.wait_for(lock, kDrainBound, [this] { return drain_->in_flight == 0; })) {
      lock.unlock();
      context_->close_later(handle_, interface_number_, drain_);
      return;
    }
  }
  libusb_release_interface(handle_, interface_number_);
  libusb_close(handle_);
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, std::error_code>> LibusbBulkIo::transfer(
    std::uint8_t endpoint, std::vector<std::uint8_t> data, std::size_t length) {
  auto state = std::make_shared<Transfer>();
  state->transfer = libusb_alloc_transfer(0);
  if (state->transfer == nullptr) co_return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  state->buffer = std::move(data);
  state->buffer.resize(length);
  state->drain = drain_;
  auto [done_tx, done_rx] = scrivanta::runtime::make_oneshot<Outcome>();
  state->done = std::move(done_tx);
  auto* holder = new std::shared_ptr<Transfer>(state);
  libusb_fill_bulk_transfer(state->transfer, handle_, endpoint, state->buffer.data(), static_cast<int>(length),
                            &Transfer::on_complete, holder, 0);
  {
    std::lock_guard lock(drain_->mutex);
    ++drain_->in_flight;
    drain_->holders.insert(holder);
  }
  if (int rc = libusb_submit_transfer(state->transfer); rc != 0) {
    {
      std::lock_guard lock(drain_->mutex);
      --drain_->in_flight;
      drain_->holders.erase(holder);
    }
    delete holder;
    drain_->drained.notify_all();
    co_return std::unexpected(usb_error_code(rc));
  }

  // An aborted wait cancels the transfer; its callback still runs and releases it.
  struct CancelUnlessDone {
    std::shared_ptr<Transfer> state;
    bool done = false;
    ~CancelUnlessDone() {
      if (!done) libusb_cancel_transfer(state->transfer);
    }
  } guard{state};
  auto outcome = co_await done_rx.receive();
  guard.done = true;
  if (!outcome) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  if (outcome->status != LIBUSB_TRANSFER_COMPLETED) co_return std::unexpected(transfer_status_code(outcome->status));
  co_return std::move(outcome->data);
}

asio::awaitable<std::expected<void, std::error_code>> LibusbBulkIo::bulk_out(std::span<const std::uint8_t> data) {
  SCRIVANTA_CO_TRY_VOID(co_await transfer(out_address_, {data.begin(), data.end()}, data.size()));
  co_return std::expected<void, std::error_code>();
}

asio::awaitable<std::expected<std::size_t, std::error_code>> LibusbBulkIo::bulk_in(std::span<std::uint8_t> buffer) {
  SCRIVANTA_CO_TRY(auto got, co_await transfer(in_address_, {}, buffer.size()));
  if (!got.empty()) std::memcpy(buffer.data(), got.data(), got.size());
  co_return got.size();
}

}  // namespace korrin::host
