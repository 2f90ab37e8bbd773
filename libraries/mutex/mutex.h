// The lock word and its two operations.
#pragma once

#include <orvex/types.h>
#include <system/system.h>

typedef u32 mutex_type;
constexpr mutex_type MUTEX_UNLOCKED = 0;
constexpr mutex_type MUTEX_LOCKED = 1;

// One atomic exchange takes the lock; while another thread holds it the
// waiter sleeps for no time, which hands the processor to the other threads:
// on a uniprocessor the holder can only go on once the waiter stops.
inline void mutex_wait(mutex_type &mutex)
{
    while (__atomic_exchange_n(&mutex, MUTEX_LOCKED, __ATOMIC_ACQUIRE) == MUTEX_LOCKED) {
        system_sleep(0);
    }
}

inline void mutex_signal(mutex_type &mutex)
{
    __atomic_store_n(&mutex, MUTEX_UNLOCKED, __ATOMIC_RELEASE);
}
