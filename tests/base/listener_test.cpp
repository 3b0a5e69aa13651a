// The shared TCP listener with a trivial echo handler, on free loopback ports: the connection
// bound, idle deadlines, handler failures and stop.
#include "base/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/runtime_asio.hpp"

namespace korvel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Waiting = listener::Connection::Waiting;
using namespace std::chrono_literals;

// How long a test waits for something that must happen; only reached when the listener is wrong.
constexpr auto kPatience = 30s;

// Echoes whatever arrives; a read starting with "boom" makes it throw. Counts the handlers
// running and the most that ever ran at once.
class Echo {
 public:
  listener::Handler handler() {
    return [this](tcp::socket& socket, listener::Connection& connection) { return serve(socket, connection); };
  }
  int running() const { return running_.load(); }
  int peak() const { return peak_.load(); }

 private:
  asio::awaitable<void> serve(tcp::socket& socket, listener::Connection& connection) {
    struct Running {
      Echo& echo;
      explicit Running(Echo& e) : echo(e) {
        const int now = ++echo.running_;
        int seen = echo.peak_.load();
        while (now > seen && !echo.peak_.compare_exchange_weak(seen, now)) {
        }
      }
      ~Running() { --echo.running_; }
    } running{*this};
    std::array<char, 256> buffer;
    while (true) {
      boost::system::error_code error;
      connection.arm(Waiting::Input, "no bytes");
      const std::size_t n = co_await socket.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      connection.disarm();
      if (error) co_return;
      if (std::string_view(buffer.data(), n).starts_with("boom")) throw std::runtime_error("boom");
      connection.arm(Waiting::Output, "echo not taken");
      co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, error));
      connection.disarm();
      if (error) co_return;
    }
  }

  std::atomic<int> running_{0};
  std::atomic<int> peak_{0};
};

// A blocking loopback client with bounded waits.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  std::string address_text() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  void send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The next bytes to arrive within `wait`, up to `count`; empty at end of stream.
  std::string receive(std::size_t count, std::chrono::milliseconds wait = kPatience) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd poll_fd{fd_, POLLIN, 0};
      if (::poll(&poll_fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) break;
      char chunk[256];
      const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - got.size()), 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Whether the server ends the connection within `kPatience`, sending nothing first.
  bool ends() {
    pollfd poll_fd{fd_, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Connections the system has completed for the loopback listener on `port` and that the
// listener has not accepted yet; none when no such listener is found.
std::optional<std::size_t> accept_queue(std::uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    if (local_address != local || state != "0A") continue;  // 0A: listening
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Log lines of the process while in scope.
class LogCapture {
 public:
  LogCapture() {
    log::install_for_test(0, [this](const std::string& line) {
      std::lock_guard guard(lock_);
      lines_.push_back(line);
      added_.notify_all();
    });
  }
  ~LogCapture() { log::install_for_test(0, {}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whether a line ending in `text` is logged within `kPatience`.
  bool logs(const std::string& text) {
    std::unique_lock guard(lock_);
    return added_.wait_for(guard, kPatience, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.ends_with(text); });
    });
  }

 private:
  std::mutex lock_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

class ListenerTest : public ::testing::Test {
 protected:
  void start(listener::Options options) {
    options.log_module = "listener_test";
    listener_.emplace(runtime_, "127.0.0.1", 0, std::move(options), echo_.handler());
  }
  std::uint16_t port() const { return listener_->port(); }

  runtime::Runtime runtime_{2};
  Echo echo_;
  std::optional<listener::Listener> listener_;
};

TEST_F(ListenerTest, ServesAtMostTheLimitAndTheNextClientOnceASlotFrees) {
  start({.max_connections = 2});
  EXPECT_EQ(listener_->address_text(), "127.0.0.1:" + std::to_string(port()));
  auto first = std::make_unique<Client>(port());
  Client second(port());
  first->send("a");
  second.send("b");
  EXPECT_EQ(first->receive(1), "a");
  EXPECT_EQ(second.receive(1), "b");

  Client third(port());  // connected by the system through the backlog
  ASSERT_TRUE(third.connected());
  third.send("c");
  ASSERT_TRUE(eventually([&] { return accept_queue(port()) == 1u; }));
  EXPECT_EQ(echo_.running(), 2);

  first.reset();
  EXPECT_EQ(third.receive(1), "c");
  EXPECT_EQ(echo_.peak(), 2);
}

TEST_F(ListenerTest, ClosesAnIdleConnectionNamingItsPeerAndFreesItsSlot) {
  LogCapture log;
  start({.max_connections = 1, .idle_timeout = 200ms});
  Client silent(port());
  Client waiting(port());  // through the backlog until the silent one is closed
  waiting.send("w");
  EXPECT_TRUE(silent.ends());
  EXPECT_TRUE(log.logs("closing connection from " + silent.address_text() + ": no bytes within 200 ms"));
  EXPECT_EQ(waiting.receive(1), "w");
}

TEST_F(ListenerTest, AFailingHandlerEndsOnlyItsConnection) {
  LogCapture log;
  start({.max_connections = 1});
  Client failing(port());
  failing.send("boom");
  EXPECT_TRUE(failing.ends());
  EXPECT_TRUE(log.logs("connection ended by an internal error: boom"));
  Client next(port());
  next.send("n");
  EXPECT_EQ(next.receive(1), "n");
}

TEST_F(ListenerTest, StopEndsEveryHandlerAndReleasesThePort) {
  start({});
  Client first(port()), second(port());
  first.send("1");
  second.send("2");
  ASSERT_EQ(first.receive(1), "1");
  ASSERT_EQ(second.receive(1), "2");
  ASSERT_EQ(echo_.running(), 2);

  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    listener_->wait();
    waited = true;
  });
  const std::uint16_t bound = port();
  listener_->stop();
  EXPECT_EQ(echo_.running(), 0);
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(first.ends());
  EXPECT_TRUE(second.ends());
  listener_->stop();  // idempotent

  EXPECT_FALSE(Client(bound).connected());
  listener_.reset();
  listener_.emplace(runtime_, "127.0.0.1", bound, listener::Options{}, echo_.handler());
  Client again(bound);
  again.send("x");
  EXPECT_EQ(again.receive(1), "x");
}

}  // namespace
}  // namespace korvel
