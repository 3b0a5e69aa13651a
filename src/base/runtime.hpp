#pragma once
// The process's asynchronous runtime: one I/O worker per logical processor (started when a server
// first asks for the I/O context) and a pool for blocking work that starts a thread whenever no
// thread is idle, up to 512 threads.
//
// The front end builds exactly one Runtime for the life of the command; servers reach its I/O
// context through base/runtime_asio.hpp (kept out of this header so that ordinary modules do not
// compile Asio).

#include <cstddef>
#include <functional>
#include <memory>

namespace korvel::runtime {

inline constexpr std::size_t kMaxBlockingThreads = 512;

class Runtime {
 public:
  // `workers` of 0 means one per logical processor (one when that cannot be determined).
  explicit Runtime(unsigned workers = 0);
  // Stops the workers (pending tasks are dropped) and waits for running blocking work.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues `job` on the blocking pool, starting a thread for it when none is idle and the pool
  // is not full. When no thread can be started and none runs, the job is not queued and
  // ContextError "Failed to start a thread for blocking work" is thrown over the OS error.
  void post_blocking(std::function<void()> job);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The runtime of this process, if one is running.
Runtime* current();

}  // namespace korvel::runtime
