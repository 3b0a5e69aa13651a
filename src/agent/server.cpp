#include "agent/server.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "agent/mcp.hpp"
#include "base/console.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/runtime_asio.hpp"
#include "base/text.hpp"

namespace korvel::server {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// The -32700 answers are the only answers whose failed write does not end a connection; the
// handler never answers a request with that code, so the prefix tells them apart exactly.
constexpr std::string_view kParseErrorPrefix = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)";

// An I/O error in the system's form, "Broken pipe (os error 32)".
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

// The answer to one line of standard input, or none. A line that is not UTF-8 ends the command.
std::optional<std::string> stdio_answer(const LineSplitter::Line& line, const fs::path& root) {
  if (line.oversized) return mcp::oversized_line_answer();
  if (!text::is_valid_utf8(line.text)) throw ContextError(std::string(kInvalidUtf8));
  return mcp::handle_line(line.text, root);
}


void serve_stdio_line(const LineSplitter::Line& line, const fs::path& root) {
  if (auto answer = stdio_answer(line, root)) {
    answer->push_back('\n');
    console::out_or_throw(*answer);
  }
}

}  // namespace

// ---- framing ----

PendingBytes::~PendingBytes() { release(); }

void PendingBytes::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t needed = size_ + bytes.size();
  if (needed > capacity_) {
    const std::size_t grown = (needed + kReadBufferBytes - 1) / kReadBufferBytes * kReadBufferBytes;
    void* pages = data_ == nullptr
                      ? ::mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : ::mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(pages);
    capacity_ = grown;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = needed;
}

void PendingBytes::release() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

LineSplitter::LineSplitter(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

void LineSplitter::feed(std::string_view bytes, std::vector<Line>& out) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const bool ended = end != std::string_view::npos;
    const std::string_view piece = bytes.substr(0, end);
    if (skipping_) {
      if (ended) skipping_ = false;
    } else if (pending_.size() + piece.size() > max_line_bytes_ + 1) {
      // Even with a "\r" before its "\n" the line cannot fit any more.
      pending_.release();
      out.push_back(Line{.text = {}, .oversized = true});
      skipping_ = !ended;
    } else if (!ended) {
      pending_.append(piece);
    } else {
      std::string text;
      text.reserve(pending_.size() + piece.size());
      text.append(pending_.view()).append(piece);
      pending_.release();
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (text.size() > max_line_bytes_) {
        out.push_back(Line{.text = {}, .oversized = true});
      } else {
        out.push_back(Line{.text = std::move(text), .oversized = false});
      }
    }
    if (!ended) break;
    bytes.remove_prefix(end + 1);
  }
}

std::optional<LineSplitter::Line> LineSplitter::finish() {
  std::optional<Line> last;
  if (!skipping_ && pending_.size() != 0) {
    if (pending_.size() > max_line_bytes_) {
      last = Line{.text = {}, .oversized = true};
    } else {
      last = Line{.text = std::string(pending_.view()), .oversized = false};
    }
  }
  pending_.release();
  skipping_ = false;
  return last;
}

// ---- standard input/output ----

void run_stdio(const fs::path& root) {
  LineSplitter splitter(mcp::kMaxLineBytes);
  std::vector<LineSplitter::Line> lines;
  std::array<char, kReadBufferBytes> buffer;
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ContextError::from_errno(errno);
    }
    if (n == 0) break;
    lines.clear();
    splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), lines);
    for (const auto& line : lines) serve_stdio_line(line, root);
  }
  if (const auto last = splitter.finish()) serve_stdio_line(*last, root);
}

// ---- TCP ----

// Everything below `strand` (the accept loop, the slot count, the registry of open sockets and
// the stop sequence) is touched only on that strand; each connection runs on a strand of its own.
struct TcpServer::Impl {
  Impl(runtime::Runtime& owner, fs::path project_root, const TcpOptions& options)
      : blocking(owner),
        io(runtime::io_context(owner)),
        root(std::make_shared<const fs::path>(std::move(project_root))),
        strand(asio::make_strand(io)),
        acceptor(strand),
        slot_timer(strand),
        retry_timer(strand),
        max_connections(options.max_connections == 0 ? 1 : options.max_connections),
        idle_timeout(options.idle_timeout) {}

  runtime::Runtime& blocking;  // runs each request's work
  asio::io_context& io;
  std::shared_ptr<const fs::path> root;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer slot_timer;   // waited on while every slot is taken
  asio::steady_timer retry_timer;  // the pause after a failed accept
  std::size_t max_connections;
  std::chrono::milliseconds idle_timeout;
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

using Impl = TcpServer::Impl;

// The time limit of one connection: while armed, it closes the socket when the limit passes,
// which ends the read or write in progress. Touched only on the connection's strand.
struct Deadline {
  Deadline(std::shared_ptr<tcp::socket> connection, std::string peer_text,
           std::chrono::milliseconds limit)
      : socket(std::move(connection)), timer(socket->get_executor()), peer(std::move(peer_text)),
        timeout(limit) {}

  std::shared_ptr<tcp::socket> socket;
  asio::steady_timer timer;
  std::string peer;
  std::chrono::milliseconds timeout;
  // Tells a wait that completed after being re-armed or disarmed from the current one.
  std::uint64_t generation = 0;
  bool expired = false;  // the socket was closed by the limit
};

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

enum class Waiting { Line, AnswerTaken };

void arm(const std::shared_ptr<Deadline>& deadline, Waiting waiting) {
  const std::uint64_t generation = ++deadline->generation;
  deadline->timer.expires_after(deadline->timeout);
  deadline->timer.async_wait([deadline, generation, waiting](const error_code& error) {
    if (error || generation != deadline->generation) return;
    deadline->expired = true;
    const std::string limit = duration_text(deadline->timeout);
    error_code ignored;
    if (waiting == Waiting::Line) {
      log::info("server", "closing connection from " + deadline->peer + ": no complete line within " + limit);
      deadline->socket->shutdown(tcp::socket::shutdown_both, ignored);
    } else {
      log::warn("server", "closing connection from " + deadline->peer + ": answer not taken within " + limit);
      // A graceful end would wait behind the untaken bytes; a reset drops them at once.
      deadline->socket->set_option(asio::socket_base::linger(true, 0), ignored);
    }
    deadline->socket->close(ignored);
  });
}

void disarm(Deadline& deadline) {
  ++deadline.generation;
  deadline.timer.cancel();
}

// Serves one framed line of a connection; returns whether the connection goes on.
asio::awaitable<bool> serve_tcp_line(const std::shared_ptr<Impl>& server, tcp::socket& socket,
                                     const std::shared_ptr<Deadline>& deadline,
                                     const LineSplitter::Line& line) {
  std::optional<std::string> answer;
  if (line.oversized) {
    answer = mcp::oversized_line_answer();
  } else {
    if (!text::is_valid_utf8(line.text)) co_return false;
    // An answer that cannot be serialized is dropped; the connection goes on.
    auto step = [&line, root = server->root]() -> std::optional<std::string> {
      try {
        return mcp::handle_line(line.text, *root);
      } catch (const ContextError&) {
        return std::nullopt;
      }
    };
    answer = co_await runtime::run_blocking(server->blocking, std::move(step));
  }
  if (!answer) co_return true;
  answer->push_back('\n');
  error_code error;
  arm(deadline, Waiting::AnswerTaken);
  co_await asio::async_write(socket, asio::buffer(*answer), asio::redirect_error(asio::use_awaitable, error));
  disarm(*deadline);
  if (deadline->expired) co_return false;
  if (!error) co_return true;
  if (std::string_view(*answer).starts_with(kParseErrorPrefix)) co_return true;
  if (!server->stop_requested.load()) {
    console::err("[SERVER] Write error to peer " + deadline->peer + ": " + error_text(error) + "\n");
  }
  co_return false;
}

asio::awaitable<void> handle_connection(std::shared_ptr<Impl> server,
                                        std::shared_ptr<tcp::socket> socket, tcp::endpoint peer) {
  const auto deadline = std::make_shared<Deadline>(socket, endpoint_text(peer), server->idle_timeout);
  // However the task ends, its pending wait completes at once and lets the deadline go.
  struct Disarm {
    Deadline& deadline;
    ~Disarm() { disarm(deadline); }
  } disarm_at_end{*deadline};
  LineSplitter splitter(mcp::kMaxLineBytes);
  std::vector<LineSplitter::Line> lines;
  std::array<char, kReadBufferBytes> buffer;
  arm(deadline, Waiting::Line);
  while (true) {
    error_code error;
    const std::size_t n = co_await socket->async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (deadline->expired) co_return;
    lines.clear();
    if (error) {
      if (error != asio::error::eof) co_return;
      if (auto last = splitter.finish()) lines.push_back(std::move(*last));
    } else {
      splitter.feed(std::string_view(buffer.data(), n), lines);
    }
    if (lines.empty()) {
      if (error) co_return;
      continue;  // a partial line does not restart the limit
    }
    disarm(*deadline);
    for (const auto& line : lines) {
      if (!co_await serve_tcp_line(server, *socket, deadline, line)) co_return;
    }
    if (error) co_return;
    arm(deadline, Waiting::Line);
  }
}

void log_connection_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    log::warn("server", std::string("connection ended by an internal error: ") + error.what());
  } catch (...) {
    log::warn("server", "connection ended by an internal error");
  }
}

void release_connection(const std::shared_ptr<Impl>& server, std::uint64_t id) {
  asio::post(server->strand, [server, id] {
    server->sockets.erase(id);
    --server->active;
    server->slot_timer.cancel();
    server->finish_if_idle();
  });
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> server) {
  while (true) {
    while (server->active >= server->max_connections && !server->stopping) {
      server->slot_timer.expires_at(asio::steady_timer::time_point::max());
      error_code ignored;
      co_await server->slot_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (server->stopping) break;
    error_code error;
    tcp::endpoint peer;
    tcp::socket socket = co_await server->acceptor.async_accept(
        asio::make_strand(server->io), peer, asio::redirect_error(asio::use_awaitable, error));
    if (server->stopping) break;
    if (error) {
      console::err("[SERVER] Failed to accept socket: " + error_text(error) + "\n");
      server->retry_timer.expires_after(kAcceptRetryDelay);
      error_code ignored;
      co_await server->retry_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto shared_socket = std::make_shared<tcp::socket>(std::move(socket));
    const std::uint64_t id = server->next_id++;
    server->sockets.emplace(id, shared_socket);
    ++server->active;
    asio::co_spawn(shared_socket->get_executor(), handle_connection(server, shared_socket, peer),
                   [server, id](std::exception_ptr failure) {
                     if (failure) log_connection_failure(failure);
                     release_connection(server, id);
                   });
  }
  server->loop_ended = true;
  server->finish_if_idle();
}

}  // namespace

TcpServer::TcpServer(runtime::Runtime& runtime, fs::path root, std::string_view address,
                     std::uint16_t port, TcpOptions options)
    : impl_(std::make_shared<Impl>(runtime, std::move(root), options)) {
  error_code error;
  const asio::ip::address ip = asio::ip::make_address(std::string(address), error);
  if (error) throw ContextError("Invalid bind address: " + std::string(address));
  const tcp::endpoint endpoint(ip, port);
  auto fail = [](const error_code& code) { return ContextError(error_text(code)); };
  impl_->acceptor.open(endpoint.protocol(), error);
  if (error) throw fail(error);
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (error) throw fail(error);
  impl_->acceptor.bind(endpoint, error);
  if (error) throw fail(error);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw fail(error);
  const tcp::endpoint bound = impl_->acceptor.local_endpoint(error);
  if (error) throw fail(error);
  impl_->port = bound.port();
  impl_->address_text = endpoint_text(bound);
  asio::co_spawn(impl_->strand, accept_loop(impl_), [](std::exception_ptr failure) {
    if (failure) fail_fast("the MCP accept loop ended by an exception");
  });
}

TcpServer::~TcpServer() { stop(); }

std::uint16_t TcpServer::port() const { return impl_->port; }

const std::string& TcpServer::address_text() const { return impl_->address_text; }

void TcpServer::wait() {
  std::unique_lock guard(impl_->done_lock);
  impl_->done_signal.wait(guard, [this] { return impl_->done; });
}

void TcpServer::stop() {
  if (!impl_->stop_requested.exchange(true)) {
    asio::post(impl_->strand, [server = impl_] {
      server->stopping = true;
      error_code ignored;
      server->acceptor.close(ignored);
      server->slot_timer.cancel();
      server->retry_timer.cancel();
      for (const auto& [id, socket] : server->sockets) {
        asio::post(socket->get_executor(), [socket] {
          error_code ignored_close;
          socket->shutdown(tcp::socket::shutdown_both, ignored_close);
          socket->close(ignored_close);
        });
      }
      server->finish_if_idle();
    });
  }
  wait();
}

void run_tcp(const fs::path& root, std::uint16_t port) {
  runtime::Runtime* rt = runtime::current();
  if (rt == nullptr) fail_fast("start-server runs without a runtime");
  const char* setting = std::getenv("KORVEL_MCP_BIND");
  const std::string address = setting != nullptr && *setting != '\0' ? setting : std::string(kDefaultBindAddress);
  error_code error;
  asio::ip::make_address(address, error);
  if (error) throw ContextError("Invalid KORVEL_MCP_BIND address: " + address);
  TcpServer server(*rt, root, address, port);
  console::out("  [SERVER] Korvel TCP MCP Server listening on " + server.address_text() + "\n");
  console::out("  [SERVER] Bound workspace: " + text::path_text(root) + "\n");
  server.wait();
}

}  // namespace korvel::server
