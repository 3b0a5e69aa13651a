#include "support/http_request.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvel::testing {

namespace {

using Steady = std::chrono::steady_clock;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int poll_milliseconds(Steady::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (same_name(field, name)) return value;
  }
  return std::nullopt;
}

std::size_t HttpAnswer::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& [field, value] : headers) {
    if (same_name(field, name)) ++count;
  }
  return count;
}

HttpConnection::HttpConnection(std::uint16_t port, std::string address,
                               std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) return;
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1) return;
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HttpConnection::shutdown_send() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool HttpConnection::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  const auto until = Steady::now() + timeout_;
  while (!bytes.empty()) {
    pollfd entry{.fd = fd_, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&entry, 1, poll_milliseconds(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool HttpConnection::fill() {
  if (fd_ < 0) return false;
  const auto until = Steady::now() + timeout_;
  while (true) {
    pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, poll_milliseconds(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    if (got == 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
}

HttpAnswer HttpConnection::read_answer(bool head_request) {
  HttpAnswer answer;
  std::size_t head_end = std::string::npos;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return answer;
  }
  const std::string head = pending_.substr(0, head_end);
  pending_.erase(0, head_end + 4);

  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) return answer;
  answer.status = std::atoi(status_line.substr(9, 3).c_str());
  answer.reason = status_line.size() > 13 ? status_line.substr(13) : "";
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = std::string_view(head).substr(
        start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    answer.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(trim(line.substr(colon + 1))));
  }

  const bool no_body =
      head_request || answer.status / 100 == 1 || answer.status == 204 || answer.status == 304;
  const auto encoding = answer.header("Transfer-Encoding");
  const auto length = answer.header("Content-Length");
  if (no_body) {
    answer.complete = true;
  } else if (encoding && same_name(*encoding, "chunked")) {
    while (true) {
      std::size_t size_end;
      while ((size_end = pending_.find("\r\n")) == std::string::npos) {
        if (!fill()) return answer;
      }
      const std::size_t size = std::strtoul(pending_.substr(0, size_end).c_str(), nullptr, 16);
      while (pending_.size() < size_end + 2 + size + 2) {
        if (!fill()) return answer;
      }
      answer.body.append(pending_, size_end + 2, size);
      pending_.erase(0, size_end + 2 + size + 2);
      if (size == 0) break;  // no trailer fields expected
    }
    answer.complete = true;
  } else if (length) {
    const std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
    while (pending_.size() < size) {
      if (!fill()) {
        answer.body = std::move(pending_);
        pending_.clear();
        return answer;
      }
    }
    answer.body = pending_.substr(0, size);
    pending_.erase(0, size);
    answer.complete = true;
  } else {
    while (fill()) {
    }
    answer.body = std::move(pending_);
    pending_.clear();
    answer.complete = true;
  }
  return answer;
}

bool HttpConnection::closed_by_peer(std::chrono::milliseconds wait) {
  if (fd_ < 0) return true;
  const auto until = Steady::now() + wait;
  while (true) {
    pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, poll_milliseconds(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    if (ready < 0) return true;
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return true;
    if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return true;
  }
}

HttpAnswer http_exchange(std::uint16_t port, std::string_view request, bool head_request,
                         std::string address) {
  HttpConnection connection(port, std::move(address));
  if (!connection.send(request)) return {};
  return connection.read_answer(head_request);
}

}  // namespace korvel::testing
