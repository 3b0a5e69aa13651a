#pragma once
// Asio access to the runtime, for the servers only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/runtime.hpp"

namespace korvel::runtime {


// The I/O context served by the runtime's worker threads.
boost::asio::io_context& io_context(Runtime& runtime);

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result (or the exception `fn` threw).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto executor = co_await boost::asio::this_coro::executor;
  auto outcome = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                      void(std::exception_ptr, std::optional<Stored>)>(
      [fn = std::move(fn), executor](auto handler) mutable {
        auto job = [fn = std::move(fn), executor, handler = std::move(handler)]() mutable {
          std::exception_ptr error;
          std::optional<Stored> value;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              value = true;
            } else {
              value.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          boost::asio::post(executor, [handler = std::move(handler), error,
                                       value = std::move(value)]() mutable {
            std::move(handler)(error, std::move(value));
          });
        };
        if (Runtime* rt = current()) {
          rt->post_blocking(std::move(job));
        } else {
          std::thread(std::move(job)).detach();
        }
      },
      boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

}  // namespace korvel::runtime
