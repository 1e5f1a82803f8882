#include "scrivanta/testing/umockdev_usb.hpp"

#include <fcntl.h>
#include <link.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace scrivanta::testing {

namespace {

constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";
constexpr const char* kReexecMarker = "SCRIVANTA_UMOCKDEV_REEXEC";

int collect_sanitizer_runtime(dl_phdr_info* info, std::size_t, void* data) {
  auto* found = static_cast<std::vector<std::string>*>(data);
  const std::string name = info->dlpi_name ? info->dlpi_name : "";
  const auto base = std::filesystem::path(name).filename().string();
  for (const char* runtime : {"libasan.so", "libtsan.so", "libubsan.so"}) {
    if (base.rfind(runtime, 0) == 0) found->push_back(name);
  }
  return 0;
}

std::vector<std::string> self_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    out.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<int> task_ids() {
  std::vector<int> ids;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    ids.push_back(std::atoi(task.path().filename().c_str()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool task_alive(int id) {
  std::error_code error;
  return std::filesystem::exists(fmt::format("/proc/self/task/{}", id), error);
}

std::string task_name(int id) {
  std::ifstream comm(fmt::format("/proc/self/task/{}/comm", id));
  std::string name;
  std::getline(comm, name);
  return name;
}

// umockdev's event sender ends the whole program when a listener's socket closes between the
// sender's connect and its send, which is what a hot-plug watch of this program does when it ends
// while the testbed announces a device. So, for the length of each announcement, every listener
// of this program that the sender will find (the sockets the preload library binds as
// "<root>/event<fd>") is held open by a duplicate: a listener whose owner closes it meanwhile
// still takes the event, which nobody reads, and is gone once the duplicates are closed. A
// listener closed before the hold is passed over by the sender itself (its connect is refused).
// A program run inside the testbed (a service a host started) binds its own listeners there, so
// theirs are held too, taken from that process by pidfd_getfd.
//
// The sender also ends the program when a listener's socket is full: a datagram socket holds only
// a few events (net.unix.max_dgram_qlen, 10 by default), and a burst of arrivals and departures
// fills it while the listening thread waits for a core on a busy machine. So each announcement
// first waits until every listener its owner still holds has taken the events sent before it.
class ListenerHold {
 public:
  ListenerHold(const std::string& root, const std::vector<pid_t>& others) {
    std::vector<int> pidfds;
    for (pid_t pid : others) {
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd >= 0) pidfds.push_back(pidfd);
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
      const std::string name = entry.path().filename().string();
      constexpr std::string_view kPrefix = "event";
      if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
      int fd = -1;
      const char* last = name.data() + name.size();
      if (auto [end, failed] = std::from_chars(name.data() + kPrefix.size(), last, fd);
          failed != std::errc() || end != last) {
        continue;
      }
      // The number names a descriptor of the process that bound it; here it may be closed or
      // something else, which the socket's own name tells apart.
      const auto take = [&](int held, std::string owner) {
        if (held < 0) return false;
        if (bound_to(held, entry.path().string())) {
          held_.push_back({fmt::format("/proc/{}/fd/{}", owner, fd), held});
          return true;
        }
        ::close(held);
        return false;
      };
      if (take(::fcntl(fd, F_DUPFD_CLOEXEC, 0), "self")) continue;
      for (std::size_t i = 0; i < pidfds.size(); ++i) {
        if (take(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfds[i], fd, 0)), std::to_string(others[i]))) break;
      }
    }
    for (int pidfd : pidfds) ::close(pidfd);
  }
  ListenerHold(const ListenerHold&) = delete;
  ListenerHold& operator=(const ListenerHold&) = delete;
  ~ListenerHold() {
    for (const Held& h : held_) ::close(h.held);
  }

  // Returns once each listener still open in its owner's hands has an empty queue. One that its
  // owner closed is read by nobody and is not waited for; one that does not read within the bound
  // is told of on stderr and sent to all the same.
  void wait_until_taken() const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const Held& h : held_) {
      while (owner_holds(h) && queued(h.held)) {
        if (std::chrono::steady_clock::now() >= give_up) {
          std::fprintf(stderr, "a hot-plug listener of this program took no event for 10 s\n");
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  }

 private:
  struct Held {
    std::string owner_path;  // the owner's descriptor (under /proc), which it may close meanwhile
    int held;                // this hold's duplicate of it
  };
  static bool owner_holds(const Held& h) {
    struct stat owner {};
    struct stat held {};
    return ::stat(h.owner_path.c_str(), &owner) == 0 && ::fstat(h.held, &held) == 0 && owner.st_dev == held.st_dev &&
           owner.st_ino == held.st_ino;
  }
  // A datagram socket tells the size of its next event, 0 when none waits.
  static bool queued(int fd) {
    int bytes = 0;
    return ::ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0;
  }
  static bool bound_to(int fd, const std::string& path) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    if (address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) return false;
    const std::size_t name_length = ::strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path));
    return std::string_view(address.sun_path, name_length) == path;
  }
  std::vector<Held> held_;
};

}  // namespace

bool umockdev_preload_active() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

void run_under_umockdev_preload() {
  if (umockdev_preload_active()) return;
  if (std::getenv(kReexecMarker) != nullptr) {
    std::fprintf(stderr, "umockdev preload library did not load; cannot simulate USB devices\n");
    std::abort();
  }
  // A sanitizer runtime must stay the first library loaded.
  std::vector<std::string> preload;
  dl_iterate_phdr(collect_sanitizer_runtime, &preload);
  preload.emplace_back(kPreloadLibrary);
  if (const char* earlier = std::getenv("LD_PRELOAD"); earlier != nullptr && *earlier != '\0') {
    preload.emplace_back(earlier);
  }
  std::string value;
  for (const auto& entry : preload) value += (value.empty() ? "" : ":") + entry;
  setenv("LD_PRELOAD", value.c_str(), 1);
  setenv(kReexecMarker, "1", 1);
  auto arguments = self_arguments();
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  std::perror("re-executing under umockdev");
  std::abort();
}

// ---- The device side -------------------------------------------------------------------------

struct UmockdevUsbDevice::State {
  std::mutex mutex;
  BulkOutHandler out_handler;
  std::vector<std::uint8_t> in_bytes;
  // Submitted bulk IN URBs that wait for bytes, with their buffers (both referenced).
  struct PendingIn {
    UMockdevIoctlData* urb;
    UMockdevIoctlData* buffer;
  };
  std::deque<PendingIn> pending_in;
  std::deque<UMockdevIoctlData*> completed;  // referenced until reaped
  int claim_errno = 0;
  int out_errno = 0;
  std::size_t opens = 0;
  std::vector<std::uint8_t> claimed;
  std::vector<std::uint8_t> released;
  std::size_t in_submitted = 0;
  std::size_t discarded = 0;
  bool removed = false;

  ~State() {
    for (auto& p : pending_in) {
      g_object_unref(p.urb);
      g_object_unref(p.buffer);
    }
    for (auto* urb : completed) g_object_unref(urb);
  }

  static usbdevfs_urb* urb_of(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

  // Hands queued bytes to waiting IN URBs, oldest first. Called with the mutex held.
  void serve_in() {
    while (!pending_in.empty() && !in_bytes.empty()) {
      auto pending = pending_in.front();
      pending_in.pop_front();
      usbdevfs_urb* urb = urb_of(pending.urb);
      const std::size_t n = std::min<std::size_t>(in_bytes.size(), static_cast<std::size_t>(urb->buffer_length));
      std::memcpy(pending.buffer->data, in_bytes.data(), n);
      in_bytes.erase(in_bytes.begin(), in_bytes.begin() + static_cast<std::ptrdiff_t>(n));
      urb->actual_length = static_cast<int>(n);
      urb->status = 0;
      g_object_unref(pending.buffer);
      completed.push_back(pending.urb);
    }
  }

  // The device went away: what waited for bytes ends as the kernel ends it. Called with the
  // mutex held.
  void unplug() {
    removed = true;
    in_bytes.clear();
    for (auto& pending : pending_in) {
      usbdevfs_urb* urb = urb_of(pending.urb);
      urb->status = -ESHUTDOWN;
      urb->actual_length = 0;
      g_object_unref(pending.buffer);
      completed.push_back(pending.urb);
    }
    pending_in.clear();
  }
};

namespace {

struct HandlerInstance {
  UMockdevIoctlBase parent;
  UmockdevUsbDevice::State* state;
};

// A reference the handler holds on resolved client memory for the length of one call.
struct DataRef {
  UMockdevIoctlData* data = nullptr;
  explicit DataRef(UMockdevIoctlData* d) : data(d) {}
  DataRef(const DataRef&) = delete;
  DataRef& operator=(const DataRef&) = delete;
  ~DataRef() {
    if (data != nullptr) g_object_unref(data);
  }
  UMockdevIoctlData* operator->() const { return data; }
  explicit operator bool() const { return data != nullptr; }
  UMockdevIoctlData* get() const { return data; }
};

void complete(UMockdevIoctlClient* client, long result, int error_number) {
  umockdev_ioctl_client_complete(client, result, error_number);
}

gboolean handle_ioctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  auto& state = *reinterpret_cast<HandlerInstance*>(base)->state;
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  GError* error = nullptr;

  auto resolve = [&](UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
    UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (resolved == nullptr && error != nullptr) g_clear_error(&error);
    return resolved;
  };

  // A removed device still gives back the URBs that completed; nothing else reaches it.
  if (request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY) {
    std::lock_guard lock(state.mutex);
    if (state.removed) return complete(client, -1, ENODEV), TRUE;
  }

  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      DataRef caps(resolve(arg, 0, sizeof(std::uint32_t)));
      if (!caps) return complete(client, -1, EFAULT), TRUE;
      const std::uint32_t value =
          USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      std::memcpy(caps->data, &value, sizeof value);
      complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      DataRef number(resolve(arg, 0, sizeof(unsigned int)));
      if (!number) return complete(client, -1, EFAULT), TRUE;
      unsigned int value = 0;
      std::memcpy(&value, number->data, sizeof value);
      std::lock_guard lock(state.mutex);
      if (request == USBDEVFS_RELEASEINTERFACE) {
        state.released.push_back(static_cast<std::uint8_t>(value));
        complete(client, 0, 0);
      } else if (state.claim_errno != 0) {
        complete(client, -1, state.claim_errno);
      } else {
        state.claimed.push_back(static_cast<std::uint8_t>(value));
        complete(client, 0, 0);
      }
      return TRUE;
    }
    case USBDEVFS_SUBMITURB: {
      DataRef urb_data(resolve(arg, 0, sizeof(usbdevfs_urb)));
      if (!urb_data) return complete(client, -1, EFAULT), TRUE;
      usbdevfs_urb* urb = UmockdevUsbDevice::State::urb_of(urb_data.get());
      if (urb->type != USBDEVFS_URB_TYPE_BULK) {
        // Control and other transfers: the simulated devices stall them.
        urb->status = -EPIPE;
        urb->actual_length = 0;
        std::lock_guard lock(state.mutex);
        state.completed.push_back(UMOCKDEV_IOCTL_DATA(g_object_ref(urb_data.get())));
        complete(client, 0, 0);
        return TRUE;
      }
      const auto length = static_cast<std::size_t>(std::max(urb->buffer_length, 0));
      DataRef buffer(length == 0 ? nullptr : resolve(urb_data.get(), offsetof(usbdevfs_urb, buffer), length));
      if (length != 0 && !buffer) return complete(client, -1, EFAULT), TRUE;
      if ((urb->endpoint & 0x80) != 0) {
        std::lock_guard lock(state.mutex);
        ++state.in_submitted;
        if (!buffer) {
          urb->status = 0;
          urb->actual_length = 0;
          state.completed.push_back(UMOCKDEV_IOCTL_DATA(g_object_ref(urb_data.get())));
        } else {
          state.pending_in.push_back(
              {UMOCKDEV_IOCTL_DATA(g_object_ref(urb_data.get())), UMOCKDEV_IOCTL_DATA(g_object_ref(buffer.get()))});
          state.serve_in();
        }
        complete(client, 0, 0);
        return TRUE;
      }
      std::vector<std::uint8_t> bytes;
      if (buffer) bytes.assign(buffer->data, buffer->data + length);
      UmockdevUsbDevice::BulkOutHandler handler;
      int failure = 0;
      {
        std::lock_guard lock(state.mutex);
        handler = state.out_handler;
        failure = state.out_errno;
      }
      if (failure != 0) {
        urb->status = -failure;
        urb->actual_length = 0;
      } else {
        if (handler) handler(urb->endpoint, bytes);
        urb->status = 0;
        urb->actual_length = static_cast<int>(length);
      }
      {
        std::lock_guard lock(state.mutex);
        state.completed.push_back(UMOCKDEV_IOCTL_DATA(g_object_ref(urb_data.get())));
      }
      complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
      // The argument is the URB's address in the client.
      unsigned long address = 0;
      std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
      std::lock_guard lock(state.mutex);
      for (auto it = state.pending_in.begin(); it != state.pending_in.end(); ++it) {
        if (it->urb->client_addr != address) continue;
        usbdevfs_urb* urb = UmockdevUsbDevice::State::urb_of(it->urb);
        urb->status = -ENOENT;
        urb->actual_length = 0;
        g_object_unref(it->buffer);
        state.completed.push_back(it->urb);
        state.pending_in.erase(it);
        ++state.discarded;
        complete(client, 0, 0);
        return TRUE;
      }
      complete(client, -1, EINVAL);
      return TRUE;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      UMockdevIoctlData* urb = nullptr;
      bool removed = false;
      {
        std::lock_guard lock(state.mutex);
        removed = state.removed;
        if (!state.completed.empty()) {
          urb = state.completed.front();
          state.completed.pop_front();
        }
      }
      if (urb == nullptr) return complete(client, -1, removed ? ENODEV : EAGAIN), TRUE;
      DataRef slot(resolve(arg, 0, sizeof(void*)));
      if (!slot) {
        g_object_unref(urb);
        return complete(client, -1, EFAULT), TRUE;
      }
      umockdev_ioctl_data_set_ptr(slot.get(), 0, urb);
      g_object_unref(urb);
      complete(client, 0, 0);
      return TRUE;
    }
    default: complete(client, -1, ENOTTY); return TRUE;
  }
}

void client_connected(UMockdevIoctlBase* base, UMockdevIoctlClient*) {
  auto& state = *reinterpret_cast<HandlerInstance*>(base)->state;
  std::lock_guard lock(state.mutex);
  ++state.opens;
}

void handler_class_init(gpointer klass, gpointer) {
  auto* base = static_cast<UMockdevIoctlBaseClass*>(klass);
  base->handle_ioctl = handle_ioctl;
  base->client_connected = client_connected;
}

GType handler_type() {
  static const GType type = g_type_register_static_simple(UMOCKDEV_TYPE_IOCTL_BASE, "ScrivantaUsbDeviceHandler",
                                                          sizeof(UMockdevIoctlBaseClass), handler_class_init,
                                                          sizeof(HandlerInstance), nullptr, GTypeFlags(0));
  return type;
}

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

UmockdevUsbDevice::UmockdevUsbDevice(std::string devnode, std::shared_ptr<State> state)
    : devnode_(std::move(devnode)), state_(std::move(state)) {}
UmockdevUsbDevice::~UmockdevUsbDevice() = default;

void UmockdevUsbDevice::on_bulk_out(BulkOutHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->out_handler = std::move(handler);
}
void UmockdevUsbDevice::push_in(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(state_->mutex);
  state_->in_bytes.insert(state_->in_bytes.end(), bytes.begin(), bytes.end());
  state_->serve_in();
}
void UmockdevUsbDevice::fail_claims_with(int error_number) {
  std::lock_guard lock(state_->mutex);
  state_->claim_errno = error_number;
}
void UmockdevUsbDevice::fail_bulk_out_with(int error_number) {
  std::lock_guard lock(state_->mutex);
  state_->out_errno = error_number;
}
std::size_t UmockdevUsbDevice::opens() const {
  std::lock_guard lock(state_->mutex);
  return state_->opens;
}
std::vector<std::uint8_t> UmockdevUsbDevice::claimed_interfaces() const {
  std::lock_guard lock(state_->mutex);
  return state_->claimed;
}
std::vector<std::uint8_t> UmockdevUsbDevice::released_interfaces() const {
  std::lock_guard lock(state_->mutex);
  return state_->released;
}
std::size_t UmockdevUsbDevice::bulk_in_submitted() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_submitted;
}
std::size_t UmockdevUsbDevice::discarded() const {
  std::lock_guard lock(state_->mutex);
  return state_->discarded;
}

// ---- The testbed -----------------------------------------------------------------------------

struct UmockdevTestbed::Impl {
  // Every umockdev call on the testbed is made on this one thread: umockdev and GLib tie the
  // handler objects and sources to the thread that made them, and a device swapped from another
  // thread (a follower re-plugging a restarted device) would make and end them on different ones.
  std::thread owner;
  std::thread::id owner_id;
  std::mutex queue_mutex;
  std::condition_variable queue_changed;
  std::deque<std::function<void()>> queue;
  bool stopping = false;

  // Runs `work` on the owning thread and waits for it; its exception is thrown here.
  template <typename Work>
  auto on_owner(Work&& work) -> decltype(work()) {
    if (std::this_thread::get_id() == owner_id) return work();
    using Result = decltype(work());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Work>(work));
    auto result = task->get_future();
    {
      std::lock_guard lock(queue_mutex);
      queue.emplace_back([task] { (*task)(); });
      queue_changed.notify_all();
    }
    return result.get();
  }
  void serve_queue() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(queue_mutex);
        queue_changed.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        next = std::move(queue.front());
        queue.pop_front();
      }
      next();
    }
  }

  UMockdevTestbed* testbed = nullptr;
  // The threads the testbed started: its worker, and perhaps GLib's own worker ("gmain"), which
  // stays for the process's life.
  std::vector<int> threads;
  std::string root;
  std::string hub;
  unsigned next_port = 1;
  struct Attached {
    std::string devnode;
    std::string syspath;
    GObject* handler;
    std::shared_ptr<UmockdevUsbDevice::State> state;
  };
  std::vector<Attached> attached;
  // The other processes inside the testbed whose hot-plug listeners each announcement holds.
  std::vector<pid_t> listening;
};

UmockdevTestbed::UmockdevTestbed() : impl_(std::make_unique<Impl>()) {
  if (!umockdev_preload_active()) throw std::logic_error("UmockdevTestbed needs run_under_umockdev_preload()");
  std::promise<std::thread::id> started;
  auto owner_id = started.get_future();
  impl_->owner = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    impl_->serve_queue();
  });
  impl_->owner_id = owner_id.get();
  try {
    impl_->on_owner([this] { make(); });
  } catch (...) {
    stop_owner();
    throw;
  }
}

void UmockdevTestbed::stop_owner() {
  {
    std::lock_guard lock(impl_->queue_mutex);
    impl_->stopping = true;
    impl_->queue_changed.notify_all();
  }
  if (impl_->owner.joinable()) impl_->owner.join();
}

void UmockdevTestbed::make() {
  const auto before = task_ids();
  impl_->testbed = umockdev_testbed_new();
  const auto after = task_ids();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(impl_->threads));
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  impl_->root = root;
  g_free(root);
  // The root hub the simulated devices hang from.
  UsbDeviceSpec hub{0x1d6b, 0x0002, std::nullopt, {UsbInterfaceSpec{0, 9, {{0x81, 3, 4}}}}};
  const ListenerHold hold(impl_->root, impl_->listening);
  hold.wait_until_taken();
  gchar* path =
      umockdev_testbed_add_device(impl_->testbed, "usb", "usb1", nullptr, "busnum", "1", "devnum", "1", "idVendor",
                                  "1d6b", "idProduct", "0002", "bConfigurationValue", "1", "speed", "480", nullptr,
                                  "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM", "001", nullptr);
  impl_->hub = path;
  g_free(path);
  const auto descriptors = descriptors_of(hub);
  umockdev_testbed_set_attribute_binary(impl_->testbed, impl_->hub.c_str(), "descriptors",
                                        const_cast<guint8*>(descriptors.data()), static_cast<int>(descriptors.size()));
}

UmockdevTestbed::~UmockdevTestbed() {
  impl_->on_owner([this] {
    for (auto& attached : impl_->attached) {
      umockdev_testbed_detach_ioctl(impl_->testbed, attached.devnode.c_str(), nullptr);
      g_object_unref(attached.handler);
    }
    umockdev_testbed_clear(impl_->testbed);
    g_object_unref(impl_->testbed);
  });
  stop_owner();
  // The testbed lets go of its worker thread without joining it, so the thread may still be
  // ending (freeing its thread-local data) when the test program exits, which corrupts the heap
  // at exit. Nothing tells of the thread's end but its task leaving /proc; the bound only keeps a
  // thread that never ends from hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int id : impl_->threads) {
    if (task_name(id) == "gmain") continue;
    while (task_alive(id)) {
      if (std::chrono::steady_clock::now() >= give_up) {
        std::fprintf(stderr, "umockdev's testbed thread %d did not end\n", id);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

std::vector<int> UmockdevTestbed::threads() const { return impl_->threads; }

void UmockdevTestbed::announce_added(UmockdevUsbDevice& device) {
  impl_->on_owner([&] { announce_on_owner(device); });
}

void UmockdevTestbed::announce_on_owner(UmockdevUsbDevice& device) {
  auto attached = std::find_if(impl_->attached.begin(), impl_->attached.end(),
                               [&](const Impl::Attached& entry) { return entry.state == device.state_; });
  if (attached == impl_->attached.end()) throw std::logic_error("announce_added: not a device of this testbed");
  const ListenerHold hold(impl_->root, impl_->listening);
  hold.wait_until_taken();
  umockdev_testbed_uevent(impl_->testbed, attached->syspath.c_str(), "add");
}

void UmockdevTestbed::remove_usb_device(UmockdevUsbDevice& device) {
  impl_->on_owner([&] { remove_on_owner(device); });
}

void UmockdevTestbed::remove_on_owner(UmockdevUsbDevice& device) {
  auto attached = std::find_if(impl_->attached.begin(), impl_->attached.end(),
                               [&](const Impl::Attached& entry) { return entry.state == device.state_; });
  if (attached == impl_->attached.end()) throw std::logic_error("remove_usb_device: not a device of this testbed");
  {
    std::lock_guard lock(device.state_->mutex);
    if (device.state_->removed) return;
    device.state_->unplug();
  }
  // The ioctl handler stays attached: a holder of the node keeps talking to it and is told the
  // device is gone.
  // The "remove" uevent goes out while the device's attributes still name its node, as the
  // kernel's does; hot-plug watches find the departed device by them.
  const ListenerHold hold(impl_->root, impl_->listening);
  hold.wait_until_taken();
  umockdev_testbed_uevent(impl_->testbed, attached->syspath.c_str(), "remove");
  umockdev_testbed_remove_device(impl_->testbed, attached->syspath.c_str());
}

std::string UmockdevTestbed::root() const { return impl_->root; }

void UmockdevTestbed::announce_to(pid_t process) {
  impl_->on_owner([&] { impl_->listening.push_back(process); });
}

std::vector<std::uint8_t> UmockdevTestbed::descriptors_of(const UsbDeviceSpec& spec) {
  std::vector<std::uint8_t> out{18, 1};
  append_u16(out, 0x0200);
  out.insert(out.end(), {0, 0, 0, 64});
  append_u16(out, spec.vendor_id);
  append_u16(out, spec.product_id);
  append_u16(out, 0x0100);
  out.insert(out.end(), {1, 2, static_cast<std::uint8_t>(spec.serial ? 3 : 0), 1});
  std::vector<std::uint8_t> body;
  for (const auto& interface : spec.interfaces) {
    body.insert(body.end(), {9, 4, interface.number, 0, static_cast<std::uint8_t>(interface.endpoints.size()),
                             interface.interface_class, 0, 0, 0});
    for (const auto& endpoint : interface.endpoints) {
      body.insert(body.end(), {7, 5, endpoint.address, endpoint.attributes});
      append_u16(body, endpoint.max_packet_size);
      body.push_back(0);
    }
  }
  std::uint8_t interfaces = 0;
  for (std::size_t i = 0; i < spec.interfaces.size(); ++i) {
    bool seen = false;
    for (std::size_t j = 0; j < i; ++j) seen = seen || spec.interfaces[j].number == spec.interfaces[i].number;
    if (!seen) ++interfaces;
  }
  out.insert(out.end(), {9, 2});
  append_u16(out, static_cast<std::uint16_t>(9 + body.size()));
  out.insert(out.end(), {interfaces, 1, 0, 0x80, 50});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::shared_ptr<UmockdevUsbDevice> UmockdevTestbed::add_usb_device(
    const UsbDeviceSpec& spec, const std::function<void(UmockdevUsbDevice&)>& before_plug) {
  return impl_->on_owner([&] { return add_on_owner(spec, before_plug); });
}

std::shared_ptr<UmockdevUsbDevice> UmockdevTestbed::add_on_owner(
    const UsbDeviceSpec& spec, const std::function<void(UmockdevUsbDevice&)>& before_plug) {
  const unsigned port = impl_->next_port++;
  const unsigned devnum = port + 1;
  const std::string name = fmt::format("1-{}", port);
  const std::string devnode = fmt::format("/dev/bus/usb/001/{:03}", devnum);
  const std::string dev = fmt::format("189:{}", devnum - 1);

  // umockdev announces a device as soon as its sysfs folder exists, so a hot-plug watch may take
  // it in at once. Everything a host reaches first is therefore in place before that folder is
  // made: the node with its ioctl handler, whatever the caller serves on it, and the text
  // attributes (given with the folder, not set after it).
  const std::filesystem::path node = impl_->root + devnode;
  std::filesystem::create_directories(node.parent_path());
  if (!std::filesystem::exists(node)) std::ofstream(node.string()).put('\0');
  auto state = std::make_shared<UmockdevUsbDevice::State>();
  GObject* handler = static_cast<GObject*>(g_object_new(handler_type(), nullptr));
  reinterpret_cast<HandlerInstance*>(handler)->state = state.get();
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(impl_->testbed, devnode.c_str(), UMOCKDEV_IOCTL_BASE(handler), &error)) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    g_object_unref(handler);
    throw std::runtime_error("umockdev attach_ioctl " + devnode + ": " + text);
  }
  auto device = std::shared_ptr<UmockdevUsbDevice>(new UmockdevUsbDevice(devnode, state));
  if (before_plug) before_plug(*device);

  std::vector<std::string> attributes{"busnum",
                                      "1",
                                      "devnum",
                                      std::to_string(devnum),
                                      "idVendor",
                                      fmt::format("{:04x}", spec.vendor_id),
                                      "idProduct",
                                      fmt::format("{:04x}", spec.product_id),
                                      "bConfigurationValue",
                                      "1",
                                      "speed",
                                      "480",
                                      "dev",
                                      dev};
  const auto text_attribute = [&](const char* attribute, const std::optional<std::string>& value) {
    if (!value) return;
    attributes.push_back(attribute);
    attributes.push_back(*value);
  };
  text_attribute("serial", spec.serial);
  text_attribute("manufacturer", spec.manufacturer);
  text_attribute("product", spec.product);
  const std::vector<std::string> properties{"DEVNAME", devnode, "DEVTYPE", "usb_device",
                                            "BUSNUM",  "001",   "DEVNUM",  fmt::format("{:03}", devnum)};
  const auto c_array = [](const std::vector<std::string>& texts) {
    std::vector<gchar*> out;
    for (const auto& t : texts) out.push_back(const_cast<gchar*>(t.c_str()));
    out.push_back(nullptr);
    return out;
  };
  auto attribute_array = c_array(attributes);
  auto property_array = c_array(properties);
  const ListenerHold hold(impl_->root, impl_->listening);
  hold.wait_until_taken();
  gchar* path = umockdev_testbed_add_devicev(impl_->testbed, "usb", name.c_str(), impl_->hub.c_str(),
                                             attribute_array.data(), property_array.data());
  const std::string syspath = path;
  g_free(path);
  const auto descriptors = descriptors_of(spec);
  umockdev_testbed_set_attribute_binary(impl_->testbed, syspath.c_str(), "descriptors",
                                        const_cast<guint8*>(descriptors.data()), static_cast<int>(descriptors.size()));
  impl_->attached.push_back({devnode, syspath, handler, state});
  // The descriptors come only after the folder: a watch that read the device without them could
  // not list it, so the kernel's announcement of a complete device is repeated here; a watch that
  // already took the device in ignores it as a repeat.
  hold.wait_until_taken();
  umockdev_testbed_uevent(impl_->testbed, syspath.c_str(), "add");
  return device;
}

}  // namespace scrivanta::testing
