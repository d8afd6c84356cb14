/*
 * Lends spells from a linked list that threads share without a lock. A Lease asks OfThisThread,
 * which reads the thread's key slot or has Claim find or add a node. Nodes leave the list only in
 * the destructor, so Claim can walk it freely, but no lease may outlive the pool.
 */
#include "plugin/spell_pool.h"

namespace orvane {

struct SpellPool::Kept {
  Spell spell;
  // Lent to a request of its thread.
  bool lent = false;
  // Held by a living thread.
  std::atomic<bool> held{true};
  // Fixed once the node is in the list, so other threads may read it without atomics.
  Kept* next = nullptr;
};

SpellPool::SpellPool() {
  haveKey = pthread_key_create(&key, &SpellPool::Release) == 0;
}

SpellPool::~SpellPool() {
  if (haveKey) pthread_key_delete(key);
  for (Kept* kept = head.load(std::memory_order_acquire); kept != nullptr;) {
    Kept* next = kept->next;
    delete kept;
    kept = next;
  }
}

// The release store pairs with the exchange in Claim, so the next thread sees the spell as this
// one left it.
void SpellPool::Release(void* kept) {
  static_cast<Kept*>(kept)->held.store(false, std::memory_order_release);
}

SpellPool::Kept* SpellPool::Claim() {
  for (Kept* kept = head.load(std::memory_order_acquire); kept != nullptr;
       kept = kept->next) {
    // Reset for each node, as a failed exchange overwrites it with true.
    bool held = false;
    if (kept->held.compare_exchange_strong(held, true,
                                           std::memory_order_acq_rel)) {
      return kept;
    }
  }
  auto fresh = std::make_unique<Kept>();
  fresh->next = head.load(std::memory_order_relaxed);
  // A failed exchange reloads fresh->next with the current head, so the loop needs no body.
  while (!head.compare_exchange_weak(fresh->next, fresh.get(),
                                     std::memory_order_release,
                                     std::memory_order_relaxed)) {
  }
  return fresh.release();
}

SpellPool::Kept* SpellPool::OfThisThread() {
  if (!haveKey) return nullptr;
  if (void* mine = pthread_getspecific(key)) return static_cast<Kept*>(mine);
  Kept* kept = Claim();
  if (pthread_setspecific(key, kept) != 0) {
    // Without the key's slot the thread could not give it back.
    Release(kept);
    return nullptr;
  }
  return kept;
}

SpellPool::Lease::Lease(SpellPool& pool) : kept(pool.OfThisThread()) {
  if (kept != nullptr && !kept->lent) {
    kept->lent = true;
    kept->spell.Recycle();
    chosen = &kept->spell;
  } else {
    // Cleared so that ending this lease does not mark the outer lease's spell as free.
    kept = nullptr;
    own = std::make_unique<Spell>();
    chosen = own.get();
  }
}

SpellPool::Lease::~Lease() {
  if (kept != nullptr) kept->lent = false;
}

}  // namespace orvane
