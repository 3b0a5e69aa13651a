#pragma once
// A bounded multi-producer, multi-consumer channel between plain threads.
//
// `make_channel<T>(capacity)` returns the two ends. Both are cheap shared handles: copying one
// makes another end of the same channel. The channel is open for sending while at least one
// `Receiver` lives, and for receiving while at least one `Sender` lives or values are queued.
// Every operation may be called from any thread. Blocking calls block the calling thread, so a
// task of the asynchronous runtime must not make them (run them on the blocking pool instead).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvel::channel {

namespace detail {

template <class T>
struct State {
  explicit State(std::size_t room) : capacity(room == 0 ? 1 : room) {}

  std::mutex lock;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value`, waiting while the channel is full. Returns false (and drops the value) when
  // no receiver is left, also when the last one goes away during the wait.
  bool send(T value) {
    if (!state_) return false;
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->not_full.wait(
        guard, [&] { return state_->receivers == 0 || state_->queue.size() < state_->capacity; });
    if (state_->receivers == 0) return false;
    state_->queue.push_back(std::move(value));
    guard.unlock();
    state_->not_empty.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    const std::lock_guard<std::mutex> guard(state_->lock);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last = false;
    {
      const std::lock_guard<std::mutex> guard(state_->lock);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : state_(other.state_) { attach(); }
  Receiver& operator=(const Receiver& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { detach(); }

  // The oldest queued value, waiting as long as needed; none once the queue is empty and no
  // sender is left.
  std::optional<T> receive() {
    if (!state_) return std::nullopt;
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->not_empty.wait(guard, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(guard);
  }

  // The oldest queued value if there is one; never waits.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::unique_lock<std::mutex> guard(state_->lock);
    return take(guard);
  }

  // True when nothing is queued and no sender is left: no value can ever arrive again. A value
  // sent just before the last sender went is still queued, so this stays false until taken.
  bool closed() const {
    if (!state_) return true;
    const std::lock_guard<std::mutex> guard(state_->lock);
    return state_->queue.empty() && state_->senders == 0;
  }

  std::size_t queued() const {
    if (!state_) return 0;
    const std::lock_guard<std::mutex> guard(state_->lock);
    return state_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
    attach();
  }

  std::optional<T> take(std::unique_lock<std::mutex>& guard) {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    guard.unlock();
    state_->not_full.notify_one();
    return value;
  }

  void attach() {
    if (!state_) return;
    const std::lock_guard<std::mutex> guard(state_->lock);
    ++state_->receivers;
  }
  void detach() {
    if (!state_) return;
    bool last = false;
    {
      const std::lock_guard<std::mutex> guard(state_->lock);
      last = --state_->receivers == 0;
    }
    if (last) state_->not_full.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

// A channel with room for `capacity` values (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace korvel::channel
