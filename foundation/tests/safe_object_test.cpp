/*
 * Exercises the process-wide registry that gives each TSafeObject a numeric id and finds live
 * objects again by id or by pointer value. The first tests check lookup, refusal, uniqueness and
 * wrapping on one thread; the threaded ones race creation, release and lookup. Registry, id
 * counter and live count are shared by the whole process, so counts are compared with one taken
 * earlier in the same test, and the tests that need particular ids move the counter first. Worker
 * threads record what they saw in atomics, which are asserted after the join.
 */
#include "foundation/safe_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvel {
namespace {

// Two empty kinds, so that a typed lookup has a wrong type to refuse.
class TCursorLike : public TSafeObject {};
class TStatementLike : public TSafeObject {};

TEST(SafeObject, LiveObjectIsValidAndFoundByItsId) {
  TCursorLike cursor;
  // 0 stands for no object: FromId(0) has to give null, so no live object may carry it.
  EXPECT_NE(cursor.Id(), 0u);
  EXPECT_TRUE(cursor.IsValid());
  EXPECT_TRUE(TSafeObject::IsValidHandle(&cursor));
  EXPECT_EQ(TSafeObject::FromId(cursor.Id()), &cursor);
  EXPECT_EQ(TSafeObject::FromIdAs<TCursorLike>(cursor.Id()), &cursor);
  // A handle of another kind is refused.
  EXPECT_EQ(TSafeObject::FromIdAs<TStatementLike>(cursor.Id()), nullptr);
}

TEST(SafeObject, DestroyedNeverRegisteredAndMissingHandlesAreRefused) {
  auto cursor = std::make_unique<TCursorLike>();
  // Address and id are copied out before the reset, because afterwards the object can no longer be
  // asked for them.
  const TSafeObject* stale = cursor.get();
  const std::uint32_t staleId = cursor->Id();
  cursor.reset();
  // Only the pointer value is looked up; ASan would flag any read of the
  // freed object.
  EXPECT_FALSE(TSafeObject::IsValidHandle(stale));
  EXPECT_EQ(TSafeObject::FromId(staleId), nullptr);

  EXPECT_FALSE(TSafeObject::IsValidHandle(nullptr));
  EXPECT_EQ(TSafeObject::FromId(0), nullptr);

  // A block that holds other bytes.
  alignas(TSafeObject) unsigned char foreign[sizeof(TCursorLike)] = {'P', 'W', 'W', 'G'};
  // The buffer has the size and alignment of a real object but no constructor ran in it, so
  // readable memory alone must not be enough to pass.
  EXPECT_FALSE(TSafeObject::IsValidHandle(reinterpret_cast<const TSafeObject*>(foreign)));
}

TEST(SafeObject, IdsAreUniqueAmongLiveObjects) {
  // All objects stay alive to the end, since ids are unique only among live ones.
  std::vector<std::unique_ptr<TSafeObject>> objects;
  std::set<std::uint32_t> ids;
  for (int i = 0; i < 1000; ++i) {
    objects.push_back(std::make_unique<TCursorLike>());
    EXPECT_TRUE(ids.insert(objects.back()->Id()).second);
    EXPECT_LE(objects.back()->Id(), 2147483647u);
  }
}

TEST(SafeObject, IdsWrapToOneAndSkipIdsStillLive) {
  // The counter holds the last id given, so 0 makes the next one 1. This needs 1 and 2 to be free
  // in the whole process, and the ASSERTs stop the test if they are not, because the wrap below
  // relies on both being held.
  detail::SetLastSafeObjectIdForTesting(0);
  TCursorLike one;  // takes id 1
  ASSERT_EQ(one.Id(), 1u);
  TCursorLike two;
  ASSERT_EQ(two.Id(), 2u);

  // One below the top: the next object gets 2147483647, and the one after it starts again at 1,
  // passes over 1 and 2 and gets 3.
  detail::SetLastSafeObjectIdForTesting(2147483646u);
  TCursorLike highest;
  EXPECT_EQ(highest.Id(), 2147483647u);
  TCursorLike wrapped;  // 1 and 2 are live
  EXPECT_EQ(wrapped.Id(), 3u);
  EXPECT_EQ(TSafeObject::FromId(1), &one);
  EXPECT_EQ(TSafeObject::FromId(3), &wrapped);
  detail::CheckSafeObjectRegistryInvariants();
}

TEST(SafeObject, ConcurrentCreateAndDestroyStaysConsistent) {
  const std::size_t liveBefore = TSafeObject::LiveCount();
  constexpr int kThreads = 6;
  std::atomic<int> faults{0};
  std::mutex sharedMutex;
  // Ids are added but not taken out again, so a probe often asks for an object that is already
  // gone.
  std::vector<std::uint32_t> sharedIds;  // ids other threads probe
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed per thread repeats that thread's choices from run to run; only the
      // interleaving varies.
      std::mt19937 random(1234 + t);
      std::vector<std::unique_ptr<TCursorLike>> mine;
      for (int step = 0; step < 4000; ++step) {
        // About two steps in three create and one destroys, so a thread ends with roughly 4000 /
        // 3, or 1333, objects and the registry keeps growing under load.
        if (mine.empty() || random() % 3 != 0) {
          mine.push_back(std::make_unique<TCursorLike>());
          std::lock_guard<std::mutex> lock(sharedMutex);
          sharedIds.push_back(mine.back()->Id());
        } else {
          const std::size_t victim = random() % mine.size();
          const TSafeObject* gone = mine[victim].get();
          const std::uint32_t goneId = gone->Id();
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(victim));
          // Nobody else can take goneId before it wraps.
          if (TSafeObject::FromId(goneId) != nullptr) ++faults;
        }
        // An object this thread holds is still found under its own id.
        if (!mine.empty()) {
          const auto& object = mine[random() % mine.size()];
          if (TSafeObject::FromId(object->Id()) != object.get() || !object->IsValid()) ++faults;
        }
        if (step % 50 == 0) {
          // Probe ids of other threads: either absent or a live object of that id.
          std::uint32_t probe = 0;
          {
            std::lock_guard<std::mutex> lock(sharedMutex);
            if (!sharedIds.empty()) probe = sharedIds[random() % sharedIds.size()];
          }
          // The result is dropped on purpose: the owner may destroy the object at any moment, so
          // reading through the pointer would be a race of the test's own.
          if (probe != 0) TSafeObject::FromId(probe);
        }
      }
      // What is left in mine is destroyed when the lambda returns, before join does, which is why
      // the live count can be compared right after the joins.
      for (const auto& object : mine) {
        if (TSafeObject::FromId(object->Id()) != object.get()) ++faults;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(TSafeObject::LiveCount(), liveBefore);
}

TEST(SafeObject, ReleasedHandleIsRefusedAndReleaseRepeats) {
  TCursorLike cursor;
  const std::uint32_t id = cursor.Id();
  // A second live object shows that the repeated release below does not take out somebody else's
  // entry.
  TCursorLike other;
  cursor.ReleaseHandle();
  EXPECT_FALSE(cursor.IsValid());
  EXPECT_EQ(TSafeObject::FromId(id), nullptr);
  cursor.ReleaseHandle();  // again: nothing
  EXPECT_EQ(TSafeObject::FromId(other.Id()), &other);
  EXPECT_TRUE(other.IsValid());

  const std::size_t live = TSafeObject::LiveCount();
  TSafeObjectPtr<TCursorLike> owned(new TCursorLike);
  EXPECT_EQ(TSafeObject::LiveCount(), live + 1);
  owned.reset();
  EXPECT_EQ(TSafeObject::LiveCount(), live);
  detail::CheckSafeObjectRegistryInvariants();
}

// An object whose destructor stops halfway until another thread has looked
// its id up.
class TSlowToDestroy : public TSafeObject {
 public:
  // The promise is held by reference and must outlive the object; it can be set once, so each
  // object needs its own.
  TSlowToDestroy(std::promise<void>& entered, std::shared_future<void> probed)
      : entered_(entered), probed_(std::move(probed)) {}
  // A derived destructor runs before the base one. Waiting here keeps the object half destroyed
  // with ~TSafeObject not yet entered, so the lookup fails only if the handle was released before
  // destruction began.
  ~TSlowToDestroy() override {
    entered_.set_value();
    probed_.wait();
  }

 private:
  std::promise<void>& entered_;
  std::shared_future<void> probed_;
};

// While the derived part is being destroyed, a lookup from another thread
// must already find nothing: neither by id nor by pointer value.
TEST(SafeObjectThreadsTest, ObjectBeingDestroyedIsNotFound) {
  for (const bool viaDeleter : {true, false}) {
    SCOPED_TRACE(viaDeleter ? "TSafeObjectPtr" : "ReleaseHandle, then delete");
    std::promise<void> entered;
    std::promise<void> probed;
    std::shared_future<void> probedFuture = probed.get_future().share();
    auto* object = new TSlowToDestroy(entered, probedFuture);
    const std::uint32_t id = object->Id();
    const TSafeObject* address = object;
    ASSERT_EQ(TSafeObject::FromId(id), object);

    // Both start as true, so a probe that never stored its answer would fail the test.
    std::atomic<bool> foundById{true};
    std::atomic<bool> foundByAddress{true};
    // The two threads take turns: the destructor sets entered, the prober looks up and sets
    // probed, and only then does the destructor go on. The object's memory is therefore still
    // allocated during both lookups.
    std::thread prober([&] {
      entered.get_future().wait();
      foundById = TSafeObject::FromId(id) != nullptr;
      foundByAddress = TSafeObject::IsValidHandle(address);
      probed.set_value();
    });
    if (viaDeleter) {
      TSafeObjectPtr<TSlowToDestroy> owner(object);
      owner.reset();
    } else {
      object->ReleaseHandle();
      delete object;
    }
    prober.join();
    EXPECT_FALSE(foundById.load());
    EXPECT_FALSE(foundByAddress.load());
  }
}

// Threads create, release and look up objects of two kinds at once while
// the id counter wraps past 2147483647, with low ids held throughout. A model
// (id -> object, entered after creation, left before release) says which ids
// are live: a new id must be new to it, and an id in it must be found as its
// object while the model's lock keeps its owner from releasing it. Another
// thread checks the registry's invariants all the while.
TEST(SafeObjectThreadsTest, ManyThreadsAcrossTheWrapKeepIdsUniqueAndFound) {
  constexpr std::uint32_t kHighest = 2147483647u;
  const std::size_t liveBefore = TSafeObject::LiveCount();
  detail::SetLastSafeObjectIdForTesting(0);
  std::vector<std::unique_ptr<TCursorLike>> low;
  for (int i = 0; i < 16; ++i) low.push_back(std::make_unique<TCursorLike>());
  // The next id is 2147480648, which leaves 3000 ids before the wrap. Eight threads with 3000
  // steps each create about 16000 objects, so the wrap comes early and most of the run happens
  // after it.
  detail::SetLastSafeObjectIdForTesting(kHighest - 3000);

  std::mutex modelMutex;
  std::map<std::uint32_t, const TSafeObject*> model;
  // The low objects are entered too, so handing out one of their ids again after the wrap would
  // fail the emplace in a worker.
  for (const auto& object : low) model.emplace(object->Id(), object.get());
  std::atomic<int> faults{0};
  std::atomic<bool> wrapped{false};
  std::atomic<bool> done{false};

  std::thread checker([&] {
    while (!done.load()) {
      try {
        detail::CheckSafeObjectRegistryInvariants();
      } catch (const std::logic_error&) {
        ++faults;
      }
    }
  });

  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      struct TMine {
        TSafeObjectPtr<TSafeObject> object;
        bool cursor;
      };
      std::mt19937 random(77 + static_cast<std::uint32_t>(t));
      std::vector<TMine> mine;
      for (int step = 0; step < 3000; ++step) {
        if (mine.empty() || random() % 3 != 0) {
          const bool cursor = random() % 2 == 0;
          // The cast gives both branches a common type; pointers to two sibling classes have none.
          TSafeObjectPtr<TSafeObject> object(cursor ? static_cast<TSafeObject*>(new TCursorLike)
                                                    : new TStatementLike);
          const std::uint32_t id = object->Id();
          if (id == 0 || id > kHighest) ++faults;
          // Workers start just below the top, so an id in the lower half can only come from after
          // the wrap.
          if (id < kHighest / 2) wrapped = true;
          {
            std::lock_guard guard(modelMutex);
            if (!model.emplace(id, object.get()).second) ++faults;  // two live objects, one id
          }
          mine.push_back({std::move(object), cursor});
        } else {
          const std::size_t victim = random() % mine.size();
          // Moved out first, so that erasing the slot does not destroy the object while the model
          // still lists it.
          TSafeObjectPtr<TSafeObject> object = std::move(mine[victim].object);
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(victim));
          const std::uint32_t id = object->Id();
          const TSafeObject* address = object.get();
          {
            std::lock_guard guard(modelMutex);
            // The model entry goes before the handle. The other way round, a probe could find a
            // listed id with no object, or a new object could get an id still listed and be
            // counted as a duplicate.
            model.erase(id);
          }
          if (random() % 2 == 0) {
            object->ReleaseHandle();
            // Only the old address is ruled out, since a released id may already belong to another
            // thread's new object.
            if (object->IsValid() || TSafeObject::FromId(id) == address) ++faults;
          }
          object.reset();
        }
        if (!mine.empty()) {
          const TMine& own = mine[random() % mine.size()];
          const std::uint32_t id = own.object->Id();
          if (TSafeObject::FromId(id) != own.object.get() || !own.object->IsValid()) ++faults;
          const bool asCursor = TSafeObject::FromIdAs<TCursorLike>(id) != nullptr;
          const bool asStatement = TSafeObject::FromIdAs<TStatementLike>(id) != nullptr;
          // Exactly one typed lookup may succeed: for a cursor asCursor must be true and
          // asStatement false, for a statement the reverse.
          if (asCursor != own.cursor || asStatement == own.cursor) ++faults;
        }
        if (step % 8 == 0) {
          std::lock_guard guard(modelMutex);
          // Draws a number from 1 to kHighest and takes the next listed id at or above it, going
          // round to the smallest if there is none.
          auto probe = model.lower_bound(1 + static_cast<std::uint32_t>(random() % kHighest));
          if (probe == model.end()) probe = model.begin();
          if (probe != model.end() && TSafeObject::FromId(probe->first) != probe->second) ++faults;
        }
      }
      std::lock_guard guard(modelMutex);
      for (TMine& own : mine) {
        if (TSafeObject::FromId(own.object->Id()) != own.object.get()) ++faults;
        model.erase(own.object->Id());
        own.object.reset();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Set only after the workers are joined, so the checker runs during all of their work.
  done = true;
  checker.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_TRUE(wrapped.load());
  for (const auto& object : low) EXPECT_EQ(TSafeObject::FromId(object->Id()), object.get());
  EXPECT_EQ(TSafeObject::LiveCount(), liveBefore + low.size());
  low.clear();
  EXPECT_EQ(TSafeObject::LiveCount(), liveBefore);
  detail::CheckSafeObjectRegistryInvariants();
}

}  // namespace
}  // namespace korvel
