#pragma once
// Asio access to the runtime, for the servers only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/runtime.hpp"

namespace korvel::runtime_asio {

// The I/O context served by the runtime's worker threads.
boost::asio::io_context& io_context(runtime::Runtime& runtime);

// Runs `fn` on the blocking pool of `rt` and resumes the awaiting coroutine on its own executor
// with the result, or rethrows there what `fn` threw.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(runtime::Runtime& rt, F fn) {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  using Outcome = std::pair<std::exception_ptr, std::optional<Stored>>;
  auto executor = co_await boost::asio::this_coro::executor;
  // Named rather than a temporary of the co_await expression: g++ 12 destroys such temporaries
  // twice. The completion handler is move-only, while queued jobs must be copyable, so it is
  // shared.
  auto initiation = [&rt, fn = std::move(fn), executor](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    rt.post_blocking([fn = std::move(fn), executor, shared]() mutable {
      Outcome outcome;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          outcome.second = true;
        } else {
          outcome.second.emplace(fn());
        }
      } catch (...) {
        outcome.first = std::current_exception();
      }
      boost::asio::post(executor, [shared, outcome = std::move(outcome)]() mutable {
        std::move (*shared)(std::move(outcome));
      });
    });
  };
  Outcome outcome =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
          std::move(initiation), boost::asio::use_awaitable);
  if (outcome.first) std::rethrow_exception(outcome.first);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.second);
}

}  // namespace korvel::runtime_asio
