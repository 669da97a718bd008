// bounded_queue.h
//
// A first-in-first-out queue with a fixed room, which can be closed. Safe for
// any number of producers and consumers at once. Putting waits while the room
// is full; taking waits while the queue is empty and open. After close, the
// items still waiting are taken as usual and then every take reports the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel::sync {

template <typename T>
class BoundedQueue {
 public:
  // A room of 0 is taken as 1: a queue that can hold nothing would never move.
  explicit BoundedQueue(std::size_t room) : room_(room == 0 ? 1 : room) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full, then appends `item`. Returns false, and
  // drops the item, when the queue is (or becomes) closed before there is room.
  bool put(T item) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < room_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Waits for an item; nothing once the queue is closed and drained.
  std::optional<T> take() {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  // No more puts; waiting takers see the items left and then the end.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const std::size_t room_;
  mutable std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace quorvel::sync
