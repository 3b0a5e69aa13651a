// A bounded keep-alive HTTP/1.1 load on one loopback server: `connections` client threads, each
// on one persistent connection, each sending `requests` GETs of one path one after the other.
// Prints one line: requests, errors (failed I/O or a status other than 200), wall seconds,
// requests per second, p50 and p99 latency in milliseconds.
//
// Usage: portal_load PORT PATH [CONNECTIONS=8] [REQUESTS=2000] [HOST_HEADER=localhost]
//        portal_load seed-registry COUNT   (adds COUNT projects to the registry under $HOME)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.hpp"
#include "base/sqlite.hpp"
#include "core/registry/registry.hpp"
#include "platform/home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one answer with a Content-Length body; `buffer` keeps bytes that arrived beyond it.
// Returns the status, or -1 on an I/O failure or an answer it cannot frame.
int read_answer(int fd, std::string& buffer) {
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string head = buffer.substr(0, head_end);
  int status = -1;
  if (std::sscanf(head.c_str(), "HTTP/1.%*d %d", &status) != 1) return -1;
  std::size_t length = 0;
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at != std::string::npos) length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
  const std::size_t total = head_end + 4 + length;
  while (buffer.size() < total) {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  buffer.erase(0, total);
  return status;
}

}  // namespace

// COUNT registered projects with distinct ids, roots and access times, in one transaction.
int seed_registry(long count) {
  const korvel::platform::UserFolders folders =
      korvel::platform::resolve_user_folders(korvel::read_settings());
  korvel::sqlite::Database db = korvel::registry::open_read_write(folders);
  korvel::registry::apply_project_schema(db);
  korvel::sqlite::Transaction transaction(db, korvel::sqlite::Transaction::Mode::Immediate);
  for (long i = 0; i < count; ++i) {
    char when[32];
    std::snprintf(when, sizeof when, "2026-%02ld-%02ldT%02ld:%02ld:00+00:00", 1 + i % 12,
                  1 + i % 28, i % 24, i % 60);
    const std::string n = std::to_string(i);
    korvel::registry::upsert_project(db, {.id = "bench-" + n,
                                          .name = "project-" + n,
                                          .root_path = "/srv/bench/project-" + n,
                                          .korvel_path = "/srv/bench/project-" + n + "/.korvel",
                                          .language = i % 2 ? "rust" : "python",
                                          .last_accessed = when,
                                          .created_at = when,
                                          .tags = R"(["bench","load"])"});
  }
  transaction.commit();
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "seed-registry") {
    return seed_registry(std::atol(argv[2]));
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT PATH [CONNECTIONS] [REQUESTS] [HOST_HEADER]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const int connections = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
  const int requests = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2000;
  const std::string host = argc > 5 ? argv[5] : "localhost";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";

  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::atomic<long> errors{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      std::vector<double>& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(requests));
      int fd = connect_to(port);
      std::string buffer;
      for (int i = 0; i < requests; ++i) {
        if (fd < 0) {
          fd = connect_to(port);
          buffer.clear();
          if (fd < 0) {
            ++errors;
            continue;
          }
        }
        const Clock::time_point sent = Clock::now();
        const int status = send_all(fd, request) ? read_answer(fd, buffer) : -1;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (status != 200) ++errors;
        if (status < 0) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  const auto pick = [&](double q) {
    return all.empty() ? 0.0
                       : all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))];
  };
  std::printf("requests=%zu errors=%ld seconds=%.3f rps=%.0f p50_ms=%.3f p99_ms=%.3f\n", all.size(),
              errors.load(), seconds, all.size() / seconds, pick(0.50), pick(0.99));
  return 0;
}
