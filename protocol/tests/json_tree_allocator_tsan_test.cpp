// The chunks that parsed documents' array and object buffers are cut from: what is cut from
// them, the one bound on the empty chunks kept, and trees that are built on one thread and
// torn down on another.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/tree_allocator.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace json = scrivanta::protocol::json;
namespace detail = scrivanta::protocol::json::detail;

namespace {

class TreeAllocator : public ::testing::Test {};

// The sanitizers keep a shadow of the memory a process used resident (GCC names them with
// macros, clang answers through __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentAsShipped = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentAsShipped = false;
#else
constexpr bool kResidentAsShipped = true;
#endif
#else
constexpr bool kResidentAsShipped = true;
#endif

// A message of `devices` objects, each with a few nested records.
std::string message(int devices) {
  std::string text = "[";
  for (int d = 0; d < devices; ++d) {
    if (d) text += ',';
    text +=
        R"({"id":"korrin:)" + std::to_string(d) +
        R"(","layers":[{"index":0,"bindings":[{"position":1,"action":{"kind":"text","text":"a\"b"}}]}],"battery":51.5})";
  }
  return text + "]";
}

// The chunks kept ready before and after a step. A loaded machine can leave a quiet moment
// inside a step, and the idle shed then takes kept chunks that the step's count relies on: such a
// run is done again (one quiet moment inside a short step is rare, a second in a row rarer).
struct KeptAround {
  std::size_t before = 0;
  std::size_t after = 0;
};
template <typename Step>
KeptAround kept_around(Step step) {
  KeptAround kept;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint64_t sheds = detail::tree_idle_sheds();
    kept.before = detail::tree_kept_bytes();
    step();
    kept.after = detail::tree_kept_bytes();
    if (detail::tree_idle_sheds() == sheds) break;
  }
  return kept;
}

// Resident memory of this process, from /proc/self/statm.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(TreeAllocator, ADocumentsBuffersAreCutFromAChunkOneAfterTheOther) {
  json::TreeAllocator<char> alloc;
  char* first = nullptr;
  char* second = nullptr;
  {
    detail::DocumentScope document;
    first = alloc.allocate(120);
    second = alloc.allocate(128);
  }
  // 120 bytes take 128: blocks are cut in 16-byte steps.
  EXPECT_TRUE(detail::tree_from_chunk(first));
  EXPECT_EQ(second, first + 128);
  char* outside = alloc.allocate(128);
  EXPECT_FALSE(detail::tree_from_chunk(outside));
  alloc.deallocate(first, 120);
  alloc.deallocate(second, 128);
  alloc.deallocate(outside, 128);
}

TEST_F(TreeAllocator, LargeBuffersComeFromTheGeneralAllocator) {
  json::TreeAllocator<char> alloc;
  detail::DocumentScope document;
  char* big = alloc.allocate(2049);
  char* edge = alloc.allocate(2048);
  EXPECT_FALSE(detail::tree_from_chunk(big));
  EXPECT_TRUE(detail::tree_from_chunk(edge));
  alloc.deallocate(big, 2049);
  alloc.deallocate(edge, 2048);
}

TEST_F(TreeAllocator, ParsedTreesLiveInChunksAndValuesMadeInCodeDoNot) {
  json::Value parsed = *json::parse(R"({"a":[1,2],"b":{"c":true}})");
  EXPECT_TRUE(detail::tree_from_chunk(parsed.as_object()->members().data()));
  EXPECT_TRUE(detail::tree_from_chunk(parsed["a"].as_array()->data()));
  json::Value made = json::Value::object({{"a", json::Value::array({1, 2})}});
  EXPECT_FALSE(detail::tree_from_chunk(made.as_object()->members().data()));
  EXPECT_FALSE(detail::tree_from_chunk(made["a"].as_array()->data()));
}

// However many threads free however much, the empty chunks kept for reuse stay within one
// bound for the whole process, and the memory of the rest goes back to the system.
TEST_F(TreeAllocator, EmptyChunksKeptForReuseStayWithinOneBoundForAllThreads) {
  constexpr int kThreads = 4;
  constexpr std::size_t kPerThread = std::size_t{12} << 20;
  const std::size_t resident_before = resident_bytes();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      json::TreeAllocator<char> alloc;
      std::vector<char*> blocks;
      {
        detail::DocumentScope document;
        for (std::size_t k = 0; k < kPerThread / 1024; ++k) {
          char* b = alloc.allocate(1024);
          b[0] = 1;  // touched, so that it is resident
          b[512] = 1;
          blocks.push_back(b);
        }
      }
      for (char* b : blocks) alloc.deallocate(b, 1024);
    });
  }
  for (auto& t : threads) t.join();
  // (Once the burst has been quiet for a while, an eighth of the bound is all that stays.)
  const std::size_t kept = detail::tree_kept_bytes();
  EXPECT_LE(kept, detail::kKeptEmptyBytes);
  EXPECT_GE(kept, detail::kKeptEmptyBytes / 8);
  // 48 MiB were resident at the peak; what stays is the kept chunks and little else (a sanitizer's
  // shadow of the peak stays resident besides).
  if (kResidentAsShipped) {
    EXPECT_LT(resident_bytes(), resident_before + detail::kKeptEmptyBytes + (std::size_t{4} << 20));
  }

  // What is kept is handed out again first.
  json::TreeAllocator<char> alloc;
  std::vector<char*> again;
  {
    detail::DocumentScope document;
    for (int k = 0; k < 1024; ++k) again.push_back(alloc.allocate(1024));
  }
  EXPECT_LT(detail::tree_kept_bytes(), kept);
  for (char* b : again) alloc.deallocate(b, 1024);
}

// How many of the 64 KiB chunks that `blocks` were cut from still have a page in memory.
std::size_t resident_chunks(const std::vector<char*>& blocks) {
  constexpr std::uintptr_t kChunk = std::uintptr_t{64} << 10;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::uintptr_t> chunks;
  for (char* b : blocks) chunks.push_back(reinterpret_cast<std::uintptr_t>(b) & ~(kChunk - 1));
  std::sort(chunks.begin(), chunks.end());
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
  std::vector<unsigned char> pages(kChunk / page);
  std::size_t resident = 0;
  for (std::uintptr_t c : chunks) {
    if (::mincore(reinterpret_cast<void*>(c), kChunk, pages.data()) != 0) {
      ADD_FAILURE() << "mincore failed";
      return 0;
    }
    if (std::any_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; })) ++resident;
  }
  return resident;
}

// A chunk beyond the bound gives all of its memory back, whether at once or at the quiet moment
// after a burst: keeping track of it touches none of its pages, so that a settled service holds
// the chunks it keeps ready and no page of the others.
TEST_F(TreeAllocator, ChunksNotKeptReadyKeepNoPageInMemory) {
  std::vector<char*> blocks;
  std::thread([&blocks] {
    json::TreeAllocator<char> alloc;
    {
      detail::DocumentScope document;
      for (std::size_t k = 0; k < 2 * detail::kKeptEmptyBytes / 1024; ++k) {
        char* b = alloc.allocate(1024);
        b[0] = 1;  // touched, so that it is resident
        b[512] = 1;
        blocks.push_back(b);
      }
    }
    for (char* b : blocks) alloc.deallocate(b, 1024);
  }).join();
  // Twice the bound was in use: at least half of the chunks went back at once.
  EXPECT_LE(resident_chunks(blocks), detail::kKeptEmptyBytes / (std::size_t{64} << 10));
  // Once it is quiet, only the idle share stays. The trim counts a chunk as shed before it gives
  // its pages back, so the pages are waited for too, not the count alone.
  const std::size_t idle_chunks = detail::kKeptEmptyBytes / 8 / (std::size_t{64} << 10);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((detail::tree_kept_bytes() > detail::kKeptEmptyBytes / 8 || resident_chunks(blocks) > idle_chunks) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(resident_chunks(blocks), idle_chunks);
}

// Once a burst that overflowed the bound is over, what stays ready shrinks to an eighth of the
// bound (the pages of the rest go back too).
TEST_F(TreeAllocator, AfterABurstTheKeptChunksShrinkOnceItIsQuiet) {
  const std::uint64_t sheds = detail::tree_idle_sheds();
  std::thread([] {
    json::TreeAllocator<char> alloc;
    std::vector<char*> blocks;
    {
      detail::DocumentScope document;
      for (std::size_t k = 0; k < (detail::kKeptEmptyBytes + (std::size_t{4} << 20)) / 1024; ++k) {
        blocks.push_back(alloc.allocate(1024));
      }
    }
    for (char* b : blocks) alloc.deallocate(b, 1024);
  }).join();
  // The trim waits for a quiet moment of its own; this only polls for it, with a deadline far
  // beyond it as a guard against a trim that never comes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (detail::tree_kept_bytes() > detail::kKeptEmptyBytes / 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(detail::tree_kept_bytes(), detail::kKeptEmptyBytes / 8);
  EXPECT_GT(detail::tree_idle_sheds(), sheds);  // what the steps above that compare kept chunks look for
}

// A burst that stays within the bound leaves free memory behind too (in the kept chunks and in
// the general allocator, which holds the long strings): it is shed just the same once quiet.
TEST_F(TreeAllocator, ABurstWithinTheBoundIsShedOnceItIsQuiet) {
  const auto shed_by = [](std::chrono::steady_clock::time_point deadline) {
    while (detail::tree_kept_bytes() > detail::kKeptEmptyBytes / 8 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return detail::tree_kept_bytes();
  };
  // Whatever the tests before left, once it is quiet at most the idle share is kept.
  ASSERT_LE(shed_by(std::chrono::steady_clock::now() + std::chrono::seconds(60)), detail::kKeptEmptyBytes / 8);
  constexpr std::size_t burst = detail::kKeptEmptyBytes / 2;
  std::thread([] {
    json::TreeAllocator<char> alloc;
    std::vector<char*> blocks;
    {
      detail::DocumentScope document;
      for (std::size_t k = 0; k < burst / 1024; ++k) blocks.push_back(alloc.allocate(1024));
    }
    for (char* b : blocks) alloc.deallocate(b, 1024);
  }).join();
  ASSERT_GT(detail::tree_kept_bytes(), detail::kKeptEmptyBytes / 8);  // the burst's chunks wait ready
  EXPECT_LE(shed_by(std::chrono::steady_clock::now() + std::chrono::seconds(60)), detail::kKeptEmptyBytes / 8);
}

TEST_F(TreeAllocator, ATreeMadeOnOneThreadAndFreedOnAnotherFreesItsChunks) {
  const std::string text = message(2000);
  const KeptAround kept = kept_around([&] {
    json::Value tree = *json::parse(text);
    std::thread([&] {
      json::Value gone = std::move(tree);
      gone = json::Value();
    }).join();
  });
  // The text takes some 250 KiB, its tree several chunks of 64 KiB; the last one, which this
  // thread still fills, is not free yet.
  EXPECT_GE(kept.after, std::min(kept.before + 3 * (std::size_t{64} << 10), detail::kKeptEmptyBytes));
}

// A long message with long strings, keys and numbers (their text lives outside the chunks) and
// arrays and objects too large for a chunk.
std::string long_message(int devices) {
  std::string text = "[";
  for (int d = 0; d < devices; ++d) {
    if (d) text += ',';
    text += R"({"id":"korrin:)" + std::to_string(d) + R"(-with-a-long-serial","a key longer than fifteen":)" +
            R"(1234567890.1234567890,"layers":[)";
    const int layers = d % 10 == 0 ? 60 : 30;  // 60 values do not fit in a chunk's block
    for (int l = 0; l < layers; ++l) text += (l ? "," : "") + std::to_string(l);
    text += R"(],"note":"caf\u00e9 \"au lait\" served with a long description"})";
  }
  return text + "]";
}

// However a parsed tree ends, every block it took goes back to its chunk exactly once: after
// each way below, in a thread of its own, the empty chunks kept are just as many as before
// (a block counted twice would free a chunk still in use, one never counted would keep it).
TEST_F(TreeAllocator, EveryWayATreeEndsGivesEachOfItsChunksBackExactlyOnce) {
  const std::string text = long_message(600);
  const std::string expected = json::to_text(*json::parse(text));
  struct Case {
    const char* name;
    void (*end)(json::Value tree, const std::string& expected);
  };
  const Case cases[] = {
      {"released as it was read",
       [](json::Value tree, const std::string& expected) {
         const json::Value& read = tree;
         EXPECT_EQ(json::to_text(read), expected);
       }},
      {"changed, then released",
       [](json::Value tree, const std::string&) {
         tree.as_array()->front().set("extra", "a string long enough to live on its own");
         (*tree.as_array())[1].as_object()->erase("layers");
       }},
      {"a part moved out and kept past the rest",
       [](json::Value tree, const std::string&) {
         json::Value part = std::move((*tree.as_array())[7]);
         tree = json::Value();
         // The chunks the rest gave back are reused now; the part must not live in them.
         json::Value other = *json::parse(long_message(50));
         EXPECT_EQ(part["id"].as_string() ? *part["id"].as_string() : "", "korrin:7-with-a-long-serial");
         EXPECT_EQ(part["layers"].as_array()->size(), 30u);
       }},
      {"moved into a tree made in code",
       [](json::Value tree, const std::string& expected) {
         json::Value holder = json::Value::object({{"held", nullptr}});
         holder.set("held", std::move(tree));
         json::Value moved = std::move(holder);
         EXPECT_EQ(json::to_text(moved["held"]), expected);
       }},
      {"copied, the copy outliving it",
       [](json::Value tree, const std::string& expected) {
         const json::Value& read = tree;
         json::Value copy = read;
         tree = json::Value();
         json::Value other = *json::parse(long_message(50));
         EXPECT_EQ(json::to_text(copy), expected);
       }},
  };
  // Fill the kept chunks first, so that each case takes chunks from them and must give back
  // as many.
  std::thread([&] { json::Value warm = *json::parse(text); }).join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeptAround kept = kept_around([&] { std::thread([&] { c.end(*json::parse(text), expected); }).join(); });
    ASSERT_GT(kept.before, 8 * (std::size_t{64} << 10));
    EXPECT_EQ(kept.after, kept.before);
  }
}

// Of repeated keys the last is kept, and the values of the others are destroyed while the
// document is still being read. Whatever those values held (a long text or number, a long key
// beside them, arrays and objects cut from the chunks, an array too large for them), each buffer
// is freed exactly once when the tree is released: the chunks come back as often as they were
// taken (a block freed twice would give its chunk back while it is in use, or never), and no
// general buffer is freed twice. Each text holds more than a few dozen arrays and objects, as a
// tree released through its record does.
TEST_F(TreeAllocator, ATreeWithRepeatedKeysFreesEachBufferOnce) {
  const std::string letters(30, 'x');
  const auto arrays = [](int n) {
    std::string text;
    for (int k = 0; k < n; ++k) text += "[0],";
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string kept;  // the same document, written with the last of each repeated key alone
  };
  const std::string nested_open(63, '['), nested_close(63, ']');
  const Case cases[] = {
      {"a long text first, deep inside 63 arrays", nested_open + R"({"k":")" + letters + R"(","k":1})" + nested_close,
       nested_open + R"({"k":1})" + nested_close},
      {"a long text first, 63 arrays before it", "[" + arrays(63) + R"({"k":")" + letters + R"(","k":1}])",
       "[" + arrays(63) + R"({"k":1}])"},
      {"a long text with escapes first", "[" + arrays(63) + R"({"k":"\"quoted\" )" + letters + R"(","k":1}])",
       "[" + arrays(63) + R"({"k":1}])"},
      {"a long number first", "[" + arrays(63) + R"({"k":123456789012345678901234567890,"k":1}])",
       "[" + arrays(63) + R"({"k":1}])"},
      {"a long key repeated",
       "[" + arrays(63) + R"({")" + letters + R"(":")" + letters + R"(",")" + letters + R"(":2}])",
       "[" + arrays(63) + R"({")" + letters + R"(":2}])"},
      {"an escaped key and a plain one alike", "[" + arrays(63) + R"({"k\u0041":")" + letters + R"(","kA":3}])",
       "[" + arrays(63) + R"({"kA":3}])"},
      {"arrays and objects first", R"([{"k":[)" + arrays(40) + R"([{"a":[1]}]],"k":{"b":[2]}},)" + arrays(30) + "0]",
       R"([{"k":{"b":[2]}},)" + arrays(30) + "0]"},
      {"an array too large for a chunk first", R"([{"k":[)" + arrays(300) + R"(0],"k":0},)" + arrays(63) + "0]",
       R"([{"k":0},)" + arrays(63) + "0]"},
      {"three times, the last one kept",
       "[" + arrays(63) + R"({"k":")" + letters + R"(","k":[")" + letters + R"("],"k":")" + letters + R"(!"}])",
       "[" + arrays(63) + R"({"k":")" + letters + R"(!"}])"},
  };
  std::thread([&] { json::Value warm = *json::parse(long_message(600)); }).join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = json::to_text(*json::parse(c.kept));
    const KeptAround kept = kept_around([&] {
      std::thread([&] {
        auto tree = json::parse(c.text);
        ASSERT_TRUE(tree) << tree.error().message();
        const json::Value& read = *tree;
        EXPECT_EQ(json::to_text(read), expected);
      }).join();
    });
    EXPECT_EQ(kept.after, kept.before);
  }
}

// Readers may share one parsed tree and reach it through the non-const accessors without
// changing it; the tree stays intact, and its buffers are still freed exactly once.
TEST_F(TreeAllocator, ReadersSharingATreeThroughNonConstAccessorsLeaveItWhole) {
  const std::string text = long_message(600);
  const std::string expected = json::to_text(*json::parse(text));
  std::thread([&] { json::Value warm = *json::parse(text); }).join();
  const KeptAround kept = kept_around([&] {
    std::thread([&] {
      json::Value shared = *json::parse(text);
      std::atomic<int> faults{0};
      std::vector<std::thread> readers;
      for (int r = 0; r < 6; ++r) {
        readers.emplace_back([&] {
          json::Array* items = shared.as_array();
          if (items == nullptr || items->size() != 600) faults.fetch_add(1);
          json::Object* first = items->front().as_object();
          if (first == nullptr || first->find("layers") == nullptr) faults.fetch_add(1);
          if (json::to_text(shared) != expected) faults.fetch_add(1);
        });
      }
      for (auto& r : readers) r.join();
      EXPECT_EQ(faults.load(), 0);
    }).join();
  });
  EXPECT_EQ(kept.after, kept.before);
}

// Each worker parses, hands its tree to the next worker through a slot and destroys the
// tree it was handed, so that every buffer is freed on a thread that did not make it; each
// thread then ends with its lists full. The trees must come through intact.
TEST(TreeAllocatorThreads, TreesPassedBetweenThreadsStayIntact) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 60;
  const std::string text = message(40);
  const std::string expected = json::to_text(*json::parse(text));
  std::vector<json::Value> slots(kThreads);
  std::vector<std::atomic<bool>> full(kThreads);
  std::atomic<int> faults{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const int next = (t + 1) % kThreads;
      for (int r = 0; r < kRounds; ++r) {
        json::Value mine = *json::parse(text);
        while (full[next].load(std::memory_order_acquire)) std::this_thread::yield();
        slots[next] = std::move(mine);
        full[next].store(true, std::memory_order_release);
        while (!full[t].load(std::memory_order_acquire)) std::this_thread::yield();
        json::Value handed = std::move(slots[t]);
        full[t].store(false, std::memory_order_release);
        if (json::to_text(handed) != expected) faults.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(faults.load(), 0);
}

// A value owned by a thread-local object may outlive the thread's chunk: once it is freed,
// the chunk is free again all the same, not lost with the thread.
std::atomic<long> kept_after_end{-1};

struct HeldUntilThreadEnd {
  json::Value value;
  ~HeldUntilThreadEnd() {
    const std::size_t before = detail::tree_kept_bytes();
    value = json::Value();
    kept_after_end.store(static_cast<long>(detail::tree_kept_bytes()) - static_cast<long>(before));
  }
};
thread_local HeldUntilThreadEnd held;

TEST_F(TreeAllocator, ValuesDestroyedAfterTheirThreadEndedStillFreeTheirChunk) {
  const std::string text = message(20);
  std::thread([&] {
    // `held` is made before the thread first takes a chunk, so it is destroyed after the
    // thread has handed its chunk over.
    held.value = json::Value();
    held.value = *json::parse(text);
  }).join();
  EXPECT_EQ(kept_after_end.load(), 64 << 10);
}

}  // namespace
