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

  // Held while the intake files a batch, a pacing pass moves frames or the status page
  // reads: many at once. Not taken twice by one thread.
  class Reading {
   public:
    explicit Reading(MembershipLock& lock) : _lock(lock) { pthread_rwlock_rdlock(&_lock._lock); }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    ~Reading() { pthread_rwlock_unlock(&_lock._lock); }

   private:
    MembershipLock& _lock;
  };

  // Held while a reload changes the members: alone.
  class Changing {
   public:
    explicit Changing(MembershipLock& lock) : _lock(lock) { pthread_rwlock_wrlock(&_lock._lock); }
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;
    ~Changing() { pthread_rwlock_unlock(&_lock._lock); }

   private:
    MembershipLock& _lock;
  };

 private:
  pthread_rwlock_t _lock;
};
