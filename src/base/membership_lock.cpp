// The lock over a table's members.
#include "membership_lock.h"

// Readers come and go all the time, one of them or another nearly always inside: a lock
// that let new readers pass a waiting reload would keep it waiting for as long as the show
// runs.
MembershipLock::MembershipLock() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&_lock, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

MembershipLock::~MembershipLock() { pthread_rwlock_destroy(&_lock); }
