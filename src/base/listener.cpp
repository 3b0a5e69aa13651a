#include "base/listener.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime_asio.hpp"

namespace korvel::listener {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

std::string error_text(const error_code& error) {
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  std::string text;
  if (address.is_v6()) {
    text += '[';
    text += address.to_string();
    text += ']';
  } else {
    text += address.to_string();
  }
  text += ':';
  text += std::to_string(endpoint.port());
  return text;
}

// ---- one connection ----

// The deadline of one connection. Shared with its pending timer wait, which may complete after
// the handler has returned.
struct Connection::Impl {
  Impl(std::shared_ptr<tcp::socket> connection, std::string peer_text,
       std::chrono::milliseconds limit, const std::string& module, const std::atomic<bool>& stop)
      : socket(std::move(connection)), timer(socket->get_executor()), peer(std::move(peer_text)),
        timeout(limit), log_module(module), stop_requested(stop) {}

  std::shared_ptr<tcp::socket> socket;
  asio::steady_timer timer;
  std::string peer;
  std::chrono::milliseconds timeout;
  const std::string& log_module;          // the listener's, which outlives its connections
  const std::atomic<bool>& stop_requested;  // likewise
  // Tells a wait that completed after being re-armed or disarmed from the current one.
  std::uint64_t generation = 0;
  bool expired = false;
};

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

const std::string& Connection::peer() const { return impl_->peer; }

void Connection::arm(Waiting waiting, std::string_view missing) {
  const std::uint64_t generation = ++impl_->generation;
  impl_->timer.expires_after(impl_->timeout);
  impl_->timer.async_wait([deadline = impl_, generation, waiting, missing](const error_code& error) {
    if (error || generation != deadline->generation) return;
    deadline->expired = true;
    const std::string message =
        "closing connection from " + deadline->peer + ": " + std::string(missing) + " within " +
        duration_text(deadline->timeout);
    error_code ignored;
    if (waiting == Waiting::Input) {
      log::info(deadline->log_module, message);
      deadline->socket->shutdown(tcp::socket::shutdown_both, ignored);
    } else {
      log::warn(deadline->log_module, message);
      // A graceful end would wait behind the untaken bytes; a reset drops them at once.
      deadline->socket->set_option(asio::socket_base::linger(true, 0), ignored);
    }
    deadline->socket->close(ignored);
  });
}

void Connection::disarm() {
  ++impl_->generation;
  impl_->timer.cancel();
}

bool Connection::expired() const { return impl_->expired; }

bool Connection::stopping() const { return impl_->stop_requested.load(); }

// ---- the listener ----

// Everything below `strand` (the accept loop, the slot count, the registry of open sockets and
// the stop sequence) is touched only on that strand; each connection runs on a strand of its own.
struct Listener::State {
  State(runtime::Runtime& owner, Options settings, Handler serve)
      : io(runtime::io_context(owner)),
        options(std::move(settings)),
        handler(std::move(serve)),
        strand(asio::make_strand(io)),
        acceptor(strand),
        slot_timer(strand),
        retry_timer(strand),
        max_connections(options.max_connections == 0 ? 1 : options.max_connections) {}

  asio::io_context& io;
  const Options options;
  const Handler handler;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer slot_timer;   // waited on while every slot is taken
  asio::steady_timer retry_timer;  // the pause after a failed accept
  std::size_t max_connections;
  std::string address_text;
  std::uint16_t port = 0;

  std::size_t active = 0;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<tcp::socket>> sockets;
  bool loop_ended = false;
  bool stopping = false;
  std::atomic<bool> stop_requested{false};

  // Completion of stop(), guarded by its own mutex because waiters are outside the runtime.
  std::mutex done_lock;
  std::condition_variable done_signal;
  bool done = false;

  void finish_if_idle() {
    if (!stopping || !loop_ended || active != 0) return;
    {
      std::lock_guard guard(done_lock);
      done = true;
    }
    done_signal.notify_all();
  }
};

namespace {

using State = Listener::State;

asio::awaitable<void> run_connection(std::shared_ptr<State> state,
                                     std::shared_ptr<tcp::socket> socket, tcp::endpoint peer) {
  Connection connection(std::make_shared<Connection::Impl>(
      socket, endpoint_text(peer), state->options.idle_timeout, state->options.log_module,
      state->stop_requested));
  // However the handler ends, the pending wait completes at once and lets the deadline go.
  struct Disarm {
    Connection& connection;
    ~Disarm() { connection.disarm(); }
  } disarm_at_end{connection};
  co_await state->handler(*socket, connection);
}

void log_connection_failure(const State& state, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    log::warn(state.options.log_module, std::string("connection ended by an internal error: ") + error.what());
  } catch (...) {
    log::warn(state.options.log_module, "connection ended by an internal error");
  }
}

void release_connection(const std::shared_ptr<State>& state, std::uint64_t id) {
  asio::post(state->strand, [state, id] {
    state->sockets.erase(id);
    --state->active;
    state->slot_timer.cancel();
    state->finish_if_idle();
  });
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  while (true) {
    while (state->active >= state->max_connections && !state->stopping) {
      state->slot_timer.expires_at(asio::steady_timer::time_point::max());
      error_code ignored;
      co_await state->slot_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (state->stopping) break;
    error_code error;
    tcp::endpoint peer;
    tcp::socket socket = co_await state->acceptor.async_accept(
        asio::make_strand(state->io), peer, asio::redirect_error(asio::use_awaitable, error));
    if (state->stopping) break;
    if (error) {
      const std::string text = error_text(error);
      if (state->options.on_accept_error) {
        state->options.on_accept_error(text);
      } else {
        log::warn(state->options.log_module, "failed to accept a connection: " + text);
      }
      state->retry_timer.expires_after(kAcceptRetryDelay);
      error_code ignored;
      co_await state->retry_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto shared_socket = std::make_shared<tcp::socket>(std::move(socket));
    const std::uint64_t id = state->next_id++;
    state->sockets.emplace(id, shared_socket);
    ++state->active;
    asio::co_spawn(shared_socket->get_executor(), run_connection(state, shared_socket, peer),
                   [state, id](std::exception_ptr failure) {
                     if (failure) log_connection_failure(*state, failure);
                     release_connection(state, id);
                   });
  }
  state->loop_ended = true;
  state->finish_if_idle();
}

}  // namespace

Listener::Listener(runtime::Runtime& runtime, std::string_view address, std::uint16_t port,
                   Options options, Handler handler)
    : state_(std::make_shared<State>(runtime, std::move(options), std::move(handler))) {
  error_code error;
  const asio::ip::address ip = asio::ip::make_address(std::string(address), error);
  if (error) throw ContextError("Invalid bind address: " + std::string(address));
  const tcp::endpoint endpoint(ip, port);
  auto fail = [](const error_code& code) { return ContextError(error_text(code)); };
  state_->acceptor.open(endpoint.protocol(), error);
  if (error) throw fail(error);
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (error) throw fail(error);
  state_->acceptor.bind(endpoint, error);
  if (error) throw fail(error);
  state_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw fail(error);
  const tcp::endpoint bound = state_->acceptor.local_endpoint(error);
  if (error) throw fail(error);
  state_->port = bound.port();
  state_->address_text = endpoint_text(bound);
  asio::co_spawn(state_->strand, accept_loop(state_), [name = state_->options.name](std::exception_ptr failure) {
    if (failure) fail_fast("the " + name + " accept loop ended by an exception");
  });
}

Listener::~Listener() { stop(); }

std::uint16_t Listener::port() const { return state_->port; }

const std::string& Listener::address_text() const { return state_->address_text; }

void Listener::wait() {
  std::unique_lock guard(state_->done_lock);
  state_->done_signal.wait(guard, [this] { return state_->done; });
}

void Listener::stop() {
  if (!state_->stop_requested.exchange(true)) {
    asio::post(state_->strand, [state = state_] {
      state->stopping = true;
      error_code ignored;
      state->acceptor.close(ignored);
      state->slot_timer.cancel();
      state->retry_timer.cancel();
      for (const auto& [id, socket] : state->sockets) {
        asio::post(socket->get_executor(), [socket] {
          error_code ignored_close;
          socket->shutdown(tcp::socket::shutdown_both, ignored_close);
          socket->close(ignored_close);
        });
      }
      state->finish_if_idle();
    });
  }
  wait();
}

}  // namespace korvel::listener
