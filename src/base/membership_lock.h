// The lock over which universes a table lists and what hangs off them: read by everything
// that walks or finds them, taken whole only while a reload changes them.
#pragma once

#include <pthread.h>

class MembershipLock {
 public:
  MembershipLock();
  MembershipLock(const MembershipLock&) = delete;
  MembershipLock& operator=(const MembershipLock&) = delete;
  ~MembershipLock();

  // Holds the lock as `take` takes it, for its own lifetime.
  template <int (*take)(pthread_rwlock_t*)>
  class Held {
   public:
    explicit Held(MembershipLock& lock) : _lock(lock) { take(&_lock._lock); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { pthread_rwlock_unlock(&_lock._lock); }

   private:
    MembershipLock& _lock;
  };
  // Held while the intake files a batch, a pacing pass moves frames or the status page
  // reads: many at once. Not taken twice by one thread.
  using Reading = Held<pthread_rwlock_rdlock>;
  // Held while a reload changes the members: alone.
  using Changing = Held<pthread_rwlock_wrlock>;

 private:
  pthread_rwlock_t _lock;
};
