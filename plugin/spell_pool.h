#ifndef ORVANE_PLUGIN_SPELL_POOL_H_
#define ORVANE_PLUGIN_SPELL_POOL_H_

#include <atomic>
#include <memory>
#include <pthread.h>

#include "records/grouping_record.h"

namespace orvane {

// The spells requests are read into, one kept for each thread that groups,
// so that a request reuses the room the thread's earlier requests made for
// its items and episodes rather than allocating it again (a tenth of a lean
// spell's cost).
//
// Not thread_local: a thread-local object with a destructor keeps the
// module loaded until every thread that touched it has ended, so a host
// that unloaded the module after grouping on its own thread unloaded
// nothing, and loading it again, even a new build at the same path, found
// the old one still prepared. A thread's spell hangs from a thread key
// instead; when the thread ends, its spell goes back to the pool for the
// next new thread, so the pool holds as many spells as threads ever grouped
// at once. The pool's destructor, at unload, deletes the key (so no thread
// that ends later calls into the unloaded module) and every spell.
//
// Nothing is locked: a thread takes a free spell, or adds a new one, with
// atomic steps, once in its life.
class SpellPool {
  // A kept spell and what its thread knows of it.
  struct Kept;

 public:
  SpellPool();
  ~SpellPool();
  SpellPool(const SpellPool&) = delete;
  SpellPool& operator=(const SpellPool&) = delete;

  // The calling thread's spell, emptied for a new request, for as long as
  // the lease lives. A request made while the thread's spell is lent (from
  // an observer), or where no key could be had for it, gets a spell of its
  // own.
  class Lease {
   public:
    explicit Lease(SpellPool& pool);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Spell& spell() { return *chosen; }

   private:
    Kept* kept = nullptr;
    std::unique_ptr<Spell> own;
    Spell* chosen = nullptr;
  };

 private:
  // The calling thread's kept spell, claimed on its first request; null
  // when the pool has no key.
  Kept* OfThisThread();
  Kept* Claim();
  // The key's destructor: the ending thread's spell is free again.
  static void Release(void* kept);

  pthread_key_t key{};
  bool haveKey = false;
  // Every spell the pool made, newest first; a spell joins once and leaves
  // only with the pool.
  std::atomic<Kept*> head{nullptr};
};

}  // namespace orvane

#endif  // ORVANE_PLUGIN_SPELL_POOL_H_
