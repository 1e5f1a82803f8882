#pragma once
// The subscribers of one event topic that live on the same event loop, served together: one
// receiver of the topic's broadcast takes each event once for all of them, the event is encoded
// once for each rendering its subscribers are due (through the channel's EncodingCache), and then each subscriber's own
// filter, permission, stop flag and queue decide whether its notification is written. With a thousand subscribers
// spread over a few loops an event then costs each loop one take and one wake-up, instead of one
// per subscriber, all fighting over the channel's lock at the same moment.
//
// Each subscriber still starts at its own subscribe position: one that joins a group which has
// already passed that position is first brought up to the group with its own receiver, one that
// joins ahead of the group is skipped for the events before its position. A group keeps the
// receiver of every member (it reads through one of them), so the channel counts one receiver
// per subscriber as it did when each relay read for itself.
//
// Locks: the channel's FanOutGroups, then one group's, then whatever a delivery takes (the
// channel's own lock, the encoding cache, a connection's queue). Nothing that holds a later one
// takes an earlier one, and tasks are woken only after the group's lock is let go.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "scrivanta/ipc_server/relay_common.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::subscription::relay_group {

namespace asio = boost::asio;

// One subscriber of a group: what its relay would have checked before each event.
template <class Item>
struct Member {
  std::string method;
  std::string subscription_id;
  dispatcher::NotificationSink sink;
  std::function<bool(const Item&)> filter;
  TopicEncoder<Item> encoder;
  std::function<bool()> still_allowed;
  std::string_view disallowed_message;
  const void* shared_permission = nullptr;        // see EventTopic::shared_permission
  std::shared_ptr<const std::atomic<bool>> stop;  // the relay's relay_stop flag, or null
  std::uint64_t start = 0;                        // the first sequence number the group hands it
  // Set once the group has ended this subscriber by itself (source closed, permission gone, the
  // connection's queue closed, unsubscribed), after writing whatever line that end logs.
  runtime::Event ended;
};

// How handing one item to one member went.
enum class Handed { Go, End };

// The answers of the permissions that members share (Member::shared_permission), each asked once
// for the event in hand; a member without one asks its own.
class PermissionAnswers {
 public:
  template <class Item>
  bool allowed(const Member<Item>& member) {
    if (!member.shared_permission) return member.still_allowed();
    for (const auto& [key, answer] : answers_) {
      if (key == member.shared_permission) return answer;
    }
    const bool answer = member.still_allowed();
    answers_.emplace_back(member.shared_permission, answer);
    return answer;
  }

 private:
  std::vector<std::pair<const void*, bool>> answers_;
};

// The event a group is handing out, encoded at most once for each rendering its members are
// due, and only when a member wants it.
template <class Item>
class EventInHand {
 public:
  EventInHand(EncodingCache* cache, std::uint64_t sequence, const Item& item)
      : cache_(cache), sequence_(sequence), item_(item) {}
  const Item& item() const { return item_; }
  // Valid until the next call.
  const SharedEncoded& encoded(const Member<Item>& member) {
    const Rendering rendering = member.encoder.rendering();
    if (first_ && first_->first == rendering) return first_->second;
    for (const auto& [seen, encoded] : more_) {
      if (seen == rendering) return encoded;
    }
    SharedEncoded made = cache_ ? cache_->encode(sequence_, member.method, item_, member.encoder)
                                : share_encoded(member.method, member.encoder.encode(item_, rendering));
    if (!first_) return first_.emplace(rendering, std::move(made)).second;
    return more_.emplace_back(rendering, std::move(made)).second;
  }

 private:
  EncodingCache* cache_;
  std::uint64_t sequence_;
  const Item& item_;
  // One per rendering (a subscriber's view) among the members: nearly always the first alone.
  std::optional<std::pair<Rendering, SharedEncoded>> first_;
  std::vector<std::pair<Rendering, SharedEncoded>> more_;
};

// The checks and the send one relay made for each event, in the same order and with the same
// lines. A closed connection is skipped, not ended: its relay sees the end and logs it.
template <class Item>
Handed hand(Member<Item>& member, EventInHand<Item>& event, PermissionAnswers* answers = nullptr) {
  if (member.sink.is_closed()) return Handed::Go;
  if (member.filter && !member.filter(event.item())) return Handed::Go;
  if (member.still_allowed && !(answers ? answers->allowed(member) : member.still_allowed())) {
    log_relay(platform::LogLevel::Info, member.disallowed_message, member.subscription_id, member.method);
    return Handed::End;
  }
  if (member.stop && member.stop->load(std::memory_order_acquire)) return Handed::End;
  switch (queue_shared(member.sink, member.subscription_id, member.method, event.encoded(member))) {
    case QueueOutcome::Sent:
    case QueueOutcome::Unencodable:
    case QueueOutcome::Full:  // the sink has warned; that one event is lost
      return Handed::Go;
    case QueueOutcome::Closed: break;
  }
  log_relay(platform::LogLevel::Debug, "failed to forward event; ending relay", member.subscription_id, member.method);
  return Handed::End;
}

// One broadcast result for one member: an item at `sequence`, a lag report of `missed` events,
// or the source's end.
template <class Item>
Handed hand_result(Member<Item>& member, std::expected<Item, runtime::BroadcastError>& received, std::uint64_t sequence,
                   std::uint64_t missed, EncodingCache* cache, PermissionAnswers* answers = nullptr) {
  if (received) {
    EventInHand<Item> event(cache, sequence, *received);
    return hand(member, event, answers);
  }
  if (received.error().status == runtime::BroadcastStatus::Lagged) {
    if (missed > 0)
      log_relay_lag("subscriber lagged; some events were dropped", member.subscription_id, member.method, missed);
    return Handed::Go;
  }
  log_relay(platform::LogLevel::Debug, "broadcast source closed; ending relay", member.subscription_id, member.method);
  return Handed::End;
}

template <class Item>
struct FanOutGroups;

// The members of one topic on one loop, and the receivers they brought.
template <class Item>
struct Group {
  const void* loop = nullptr;
  std::string method;
  std::mutex mutex;
  std::vector<std::shared_ptr<Member<Item>>> members;
  std::vector<runtime::BroadcastReceiver<Item>> spare;  // every member's receiver but the one read
  std::uint64_t next = 0;                               // the sequence number the group takes next
  bool finished = false;                                // no member is left, or the source ended: nobody joins any more
  runtime::AbortHandle task;
};

// What a group lets go of once its lock is released.
template <class Item>
struct Released {
  std::vector<std::shared_ptr<Member<Item>>> ended;
  std::vector<runtime::BroadcastReceiver<Item>> receivers;
  runtime::AbortHandle task;
  bool finished = false;
};

// Under the group's lock: takes `member` out of the group with one receiver; the last member
// finishes the group.
template <class Item>
void take_out(Group<Item>& group, const std::shared_ptr<Member<Item>>& member, Released<Item>& released) {
  auto it = std::find(group.members.begin(), group.members.end(), member);
  if (it == group.members.end()) return;
  group.members.erase(it);
  if (!group.spare.empty()) {
    released.receivers.push_back(std::move(group.spare.back()));
    group.spare.pop_back();
  }
  if (group.members.empty() && !group.finished) {
    group.finished = true;
    released.finished = true;
    released.task = std::move(group.task);
  }
}

// The channel's groups, one per loop and method (a companion of the channel). Holds them
// weakly: a group lives as long as its task and its members.
template <class Item>
struct FanOutGroups {
  std::mutex mutex;
  std::vector<std::weak_ptr<Group<Item>>> groups;

  void unlink(const Group<Item>* group) {
    std::lock_guard lock(mutex);
    std::erase_if(groups, [&](const std::weak_ptr<Group<Item>>& weak) {
      auto held = weak.lock();
      return !held || held.get() == group;
    });
  }
};

// Wakes the ended members and lets the receivers go, outside every lock.
template <class Item>
void settle(Released<Item>& released, FanOutGroups<Item>& groups, const Group<Item>* group) {
  for (const auto& member : released.ended) member->ended.set();
  released.ended.clear();
  released.receivers.clear();
  if (released.finished) groups.unlink(group);
  released.task.abort();
}

// The group's end however its task ends (also when the runtime drops it unstarted): nobody joins
// any more, and a member still in it (only at shutdown) is woken to end quietly.
template <class Item>
class GroupEnd {
 public:
  GroupEnd(std::shared_ptr<Group<Item>> group, std::shared_ptr<FanOutGroups<Item>> groups)
      : group_(std::move(group)), groups_(std::move(groups)) {}
  GroupEnd(GroupEnd&& other) noexcept = default;
  GroupEnd& operator=(GroupEnd&&) = delete;
  ~GroupEnd() {
    if (!group_) return;
    Released<Item> released;
    {
      std::lock_guard lock(group_->mutex);
      group_->finished = true;
      released.ended = std::move(group_->members);
      group_->members.clear();
      released.receivers = std::move(group_->spare);
      group_->spare.clear();
      group_->task = {};
    }
    released.finished = true;
    settle(released, *groups_, group_.get());
  }

 private:
  std::shared_ptr<Group<Item>> group_;
  std::shared_ptr<FanOutGroups<Item>> groups_;
};

// The group's task: takes each event once and hands it to every member whose start it has
// reached, in the order they joined. A permission the members share is asked once per event.
template <class Item>
asio::awaitable<void> serve(GroupEnd<Item> end, std::shared_ptr<Group<Item>> group,
                            runtime::BroadcastReceiver<Item> reader, std::shared_ptr<FanOutGroups<Item>> groups) {
  (void)end;
  const auto cache = reader.template companion<EncodingCache>();
  for (;;) {
    const std::uint64_t before = reader.position();
    auto received = co_await reader.receive();
    const std::uint64_t after = reader.position();
    Released<Item> released;
    PermissionAnswers answers;
    {
      std::lock_guard lock(group->mutex);
      if (group->finished) co_return;
      const bool closed = !received && received.error().status == runtime::BroadcastStatus::Closed;
      // One event in hand for every member: the group's members share the method, so its
      // encoding is looked up once per rendering, not once per member.
      std::optional<EventInHand<Item>> event;
      if (received) event.emplace(cache.get(), after - 1, *received);
      for (std::size_t k = 0; k < group->members.size();) {
        auto& member = group->members[k];
        Handed handed = Handed::Go;
        if (event) {
          if (member->start < after) handed = hand(*member, *event, &answers);
        } else {
          // Only what was lost from this member's start on counts as its loss.
          const std::uint64_t from = std::max(before, member->start);
          handed = hand_result(*member, received, 0, after > from ? after - from : 0, cache.get());
        }
        if (handed == Handed::End) {
          released.ended.push_back(member);
          take_out(*group, std::shared_ptr<Member<Item>>(member), released);
        } else {
          ++k;
        }
      }
      group->next = after;
      if (closed && !group->finished) {
        group->finished = true;
        released.finished = true;
      }
    }
    settle(released, *groups, group.get());
    if (released.finished) co_return;
  }
}

// The member's place in its group, left when the relay ends in any way.
template <class Item>
class Membership {
 public:
  Membership(std::shared_ptr<Group<Item>> group, std::shared_ptr<FanOutGroups<Item>> groups,
             std::shared_ptr<Member<Item>> member)
      : group_(std::move(group)), groups_(std::move(groups)), member_(std::move(member)) {}
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;
  ~Membership() {
    Released<Item> released;
    {
      std::lock_guard lock(group_->mutex);
      take_out(*group_, member_, released);
    }
    settle(released, *groups_, group_.get());
  }

 private:
  std::shared_ptr<Group<Item>> group_;
  std::shared_ptr<FanOutGroups<Item>> groups_;
  std::shared_ptr<Member<Item>> member_;
};

// Puts `member`, whose receiver is `receiver`, into the group of its topic on `executor`'s loop,
// making the group (and its task) when there is none. Null when the member ended while it was
// brought up to the group (logged as its relay would have).
template <class Item>
std::shared_ptr<Group<Item>> join(const std::shared_ptr<FanOutGroups<Item>>& groups,
                                  const asio::any_io_executor& executor, const std::shared_ptr<Member<Item>>& member,
                                  runtime::BroadcastReceiver<Item> receiver) {
  const void* loop = &asio::query(runtime::base_executor(executor), asio::execution::context);
  std::shared_ptr<Group<Item>> made;
  {
    std::lock_guard groups_lock(groups->mutex);
    for (const auto& weak : groups->groups) {
      auto group = weak.lock();
      if (!group || group->loop != loop || group->method != member->method) continue;
      std::lock_guard lock(group->mutex);
      if (group->finished) continue;
      // Behind the group: the events it has already handed out come from the member's own
      // receiver, before anything the group hands it.
      const auto cache = receiver.template companion<EncodingCache>();
      while (receiver.position() < group->next) {
        const std::uint64_t before = receiver.position();
        auto received = receiver.try_receive();
        if (!received && received.error().status == runtime::BroadcastStatus::Empty) break;
        const std::uint64_t missed = received ? 0 : receiver.position() - before;
        if (hand_result(*member, received, receiver.position() - 1, missed, cache.get()) == Handed::End) {
          return nullptr;
        }
      }
      member->start = std::max(receiver.position(), group->next);
      group->members.push_back(member);
      group->spare.push_back(std::move(receiver));
      return group;
    }
    made = std::make_shared<Group<Item>>();
    made->loop = loop;
    made->method = member->method;
    made->next = receiver.position();
    member->start = made->next;
    made->members.push_back(member);
    std::erase_if(groups->groups, [](const std::weak_ptr<Group<Item>>& weak) { return weak.expired(); });
    groups->groups.push_back(made);
  }
  // Spawned with no lock held: its first step may run at once on this thread.
  auto task = runtime::spawn(executor, serve(GroupEnd<Item>(made, groups), made, std::move(receiver), groups));
  runtime::AbortHandle handle = task.abort_handle();
  std::move(task).detach();
  bool finished = false;
  {
    std::lock_guard lock(made->mutex);
    finished = made->finished;
    if (!finished) made->task = handle;
  }
  if (finished) handle.abort();
  return made;
}

}  // namespace scrivanta::ipc_server::subscription::relay_group
