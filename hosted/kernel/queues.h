// The kernel's two rings: a mailbox's queued messages and the run queue, each
// keeping its room so that the hot paths push and pop without allocating.
#pragma once

#include "records.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace hosted
{

// The queued messages in the order they came, in a ring that keeps its room.
class message_queue_type
{
  public:
    bool empty() const
    {
        return count == 0;
    }
    size_t size() const
    {
        return count;
    }
    message_type &front()
    {
        return slots[head];
    }
    void pop_front()
    {
        head = (head + 1) & mask;
        count--;
    }
    // The slot of a new message at the back.
    message_type &push_back()
    {
        if (count == mask + 1) {
            grow();
        }
        count++;
        return slots[(head + count - 1) & mask];
    }
    // The bytes of room that the next push_back takes from the host: none
    // while the ring has a free slot.
    size_t push_bytes() const
    {
        return count != mask + 1 ? 0
                                 : (slots.empty() ? 4 : slots.size() * 2) * sizeof(message_type);
    }
    // Gives back the slot that push_back took last.
    void pop_back()
    {
        count--;
    }
    // Every queued message, oldest first, taken out of the queue.
    template <typename function_type> void drain(function_type function)
    {
        for (; count > 0; pop_front()) {
            function(front());
        }
    }

  private:
    void grow()
    {
        std::vector<message_type> larger(slots.empty() ? 4 : slots.size() * 2);
        for (size_t index = 0; index < count; index++) {
            larger[index] = std::move(slots[(head + index) & mask]);
        }
        slots.swap(larger);
        mask = slots.size() - 1;
        head = 0;
    }

    std::vector<message_type> slots; // a power of two of them
    // Their number less one, as in thread_queue_type.
    size_t mask = SIZE_MAX;
    size_t head = 0;
    size_t count = 0;
};

// The run queue: threads in the order they run, in a ring that keeps its
// room, so that a switch pushes and pops without allocating.
class thread_queue_type
{
  public:
    bool empty() const
    {
        return count == 0;
    }
    size_t size() const
    {
        return count;
    }
    thread_type *&operator[](size_t index)
    {
        return slots[(head + index) & mask];
    }
    void push_back(thread_type *thread)
    {
        if (count == mask + 1) {
            grow();
        }
        count++;
        (*this)[count - 1] = thread;
    }
    void push_front(thread_type *thread)
    {
        if (count == mask + 1) {
            grow();
        }
        head = (head - 1) & mask;
        count++;
        slots[head] = thread;
    }
    thread_type *pop_front()
    {
        thread_type *thread = slots[head];
        head = (head + 1) & mask;
        count--;
        return thread;
    }
    // A push_back of `thread` and a pop_front in one, as a yield makes them.
    thread_type *rotate(thread_type *thread)
    {
        if (count == mask + 1) {
            push_back(thread);
            return pop_front();
        }
        slots[(head + count) & mask] = thread;
        thread_type *first = slots[head];
        head = (head + 1) & mask;
        return first;
    }
    // Takes out the thread at `index`, the others keeping their order: the
    // shorter side moves up.
    thread_type *take(size_t index)
    {
        thread_type *thread = (*this)[index];
        if (index < count / 2) {
            for (size_t at = index; at > 0; at--) {
                (*this)[at] = (*this)[at - 1];
            }
            pop_front();
        } else {
            for (size_t at = index; at + 1 < count; at++) {
                (*this)[at] = (*this)[at + 1];
            }
            count--;
        }
        return thread;
    }
    // Takes out every entry of `thread`.
    void remove(thread_type *thread)
    {
        size_t kept = 0;
        for (size_t at = 0; at < count; at++) {
            if ((*this)[at] != thread) {
                (*this)[kept++] = (*this)[at];
            }
        }
        count = kept;
    }

    class iterator
    {
      public:
        iterator(thread_queue_type *queue, size_t index) : queue(queue), index(index) {}
        thread_type *&operator*() const
        {
            return (*queue)[index];
        }
        iterator &operator++()
        {
            index++;
            return *this;
        }
        bool operator!=(const iterator &other) const
        {
            return index != other.index;
        }

      private:
        thread_queue_type *queue;
        size_t index;
    };
    iterator begin()
    {
        return {this, 0};
    }
    iterator end()
    {
        return {this, count};
    }

  private:
    void grow()
    {
        std::vector<thread_type *> larger(slots.empty() ? 16 : slots.size() * 2);
        for (size_t index = 0; index < count; index++) {
            larger[index] = (*this)[index];
        }
        slots.swap(larger);
        mask = slots.size() - 1;
        head = 0;
    }

    std::vector<thread_type *> slots; // a power of two of them
    // Their number less one, kept apart, as every push and pop asks it: with
    // none, the largest size_t, so that the first push grows the ring.
    size_t mask = SIZE_MAX;
    size_t head = 0;
    size_t count = 0;
};

} // namespace hosted
