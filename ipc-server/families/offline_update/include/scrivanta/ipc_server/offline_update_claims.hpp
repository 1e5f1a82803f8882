#pragma once
// The offline-update coordinator's claim table: per device id, the number of operations that
// currently hold a claim on that device's offline update. A device id is in the table exactly
// while at least one claim for it is live. A claim is a move-only handle that gives itself back
// exactly once, when its holder ends: returned explicitly, dropped, unwound by a failure, or
// destroyed with a cancelled task's coroutine frame.
//
//   auto table = std::make_shared<ClaimTable>();
//   {
//     Claim claim = ClaimTable::take(table, device_id);   // {device_id: 1}
//     ... co_await the cancel's work ...
//   }                                                     // {} again

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace scrivanta::ipc_server::offline_update {

class Claim;

class ClaimTable {
 public:
  // Inserts the device with one claim, or adds one to its count.
  static Claim take(const std::shared_ptr<ClaimTable>& table, std::string device_id);

  // The live claims of one device; 0 when it has no entry.
  std::uint64_t claims(std::string_view device_id) const;
  // The number of devices with an entry.
  std::size_t size() const;

 private:
  friend class Claim;
  // Takes one claim of the device back: no entry, nothing changes; the last one removes it.
  void release(const std::string& device_id);

  // Held only inside take, release and the two readers, never across a wait, so a holder that
  // fails cannot leave it taken.
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

class Claim {
 public:
  Claim() = default;
  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&& other) noexcept;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  const std::string& device_id() const { return device_id_; }
  bool held() const { return table_ != nullptr; }
  // Gives the claim back now; later calls (and the destructor) do nothing.
  void release();

 private:
  friend class ClaimTable;
  Claim(std::shared_ptr<ClaimTable> table, std::string device_id)
      : table_(std::move(table)), device_id_(std::move(device_id)) {}

  std::shared_ptr<ClaimTable> table_;
  std::string device_id_;
};

}  // namespace scrivanta::ipc_server::offline_update
