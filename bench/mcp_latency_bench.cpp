// Round-trip latency of MCP tool calls over both transports against an index of 10,000 files:
// `search_symbols` and `get_file_content` through a spawned `ai-korvel start-mcp` (standard
// input/output) and through an in-process TCP server on a free loopback port. Prints the median
// and the 99th percentile per tool and transport; asserts nothing.
//
// `initialize` is measured too, as the cost of the transport without a tool.
//
// Usage: mcp_latency_bench [path of ai-korvel]   (else build/release/ai-korvel)
// Each round trip includes the tool's audit append, as every real call does.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/server.hpp"
#include "base/runtime.hpp"
#include "base/settings.hpp"
#include "core/index/local_index.hpp"
#include "core/index/parser.hpp"
#include "platform/home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvel::parser::ParsedSymbol;
using korvel::parser::SymbolKind;

// kFiles also bounds the file chosen by get_file_content; kWarmup calls per tool go untimed before
// kSamples timed ones, on each transport.
constexpr int kFiles = 10'000;
constexpr int kWarmup = 50;
constexpr int kSamples = 1'000;

// A line-oriented byte stream with whole writes and buffered line reads.
class LineChannel {
 public:
  // The channel does not own its descriptors; the caller closes them. Both may be the same socket.
  LineChannel(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  // Loops over partial writes; a write returning 0 or -1 throws. Because main ignores SIGPIPE, a
  // closed peer shows up here as an error.
  void write_line(const std::string& line) {
    std::string bytes = line + "\n";
    std::string_view rest(bytes);
    while (!rest.empty()) {
      const ssize_t n = ::write(write_fd_, rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("write failed");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Bytes after the first newline stay in buffer_ for the next call, so a read that brings more
  // than one line loses none. A line longer than one chunk is assembled over several reads. End of
  // stream or a read error throws.
  std::string read_line() {
    while (true) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the server closed the stream");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int read_fd_;
  int write_fd_;
  std::string buffer_;
};

// Synthetic Rust sources: file i defines three functions and mentions one of 500 topic words,
// so a topic query matches 20 files.
void build_index(const fs::path& project) {
  std::vector<korvel::local_index::PreparedFile> files;
  files.reserve(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    const std::string id = std::to_string(i);
    const std::string topic = "widget" + std::to_string(i % 500);
    std::string content = "// Module " + id + " handles " + topic + " requests.\n";
    std::vector<ParsedSymbol> symbols;
    for (const char* suffix : {"load", "store", "render"}) {
      const std::string name = std::string(suffix) + "_" + id;
      const std::uint64_t line =
          static_cast<std::uint64_t>(std::count(content.begin(), content.end(), '\n')) + 1;
      content += "pub fn " + name +
                 "(input: &str) -> Result<String, Error> {\n"
                 "    let value = input.trim().to_string();\n"
                 "    Ok(format!(\"{}-" +
                 topic + "\", value))\n}\n\n";
      symbols.push_back(
          ParsedSymbol{.name = name,
                       .language = "rust",
                       .signature = "pub fn " + name + "(input: &str) -> Result<String, Error> {",
                       .doc_comment = "",
                       .start_line = line,
                       .end_line = line + 3,
                       .kind = SymbolKind::Function});
    }
    // Files spread over 100 area folders of 100 each. All are prepared first, then committed in
    // one call.
    files.push_back(korvel::local_index::prepare_file(
        project / "src" / ("area" + std::to_string(i % 100)) / ("mod_" + id + ".rs"),
        std::string(64, '0'), std::move(symbols), content));
  }
  auto db = korvel::local_index::bootstrap_local_index(project);
  korvel::local_index::ChunkWrite write(db);
  write.commit(files, {});
}

// Built by concatenation without JSON escaping, so tool, argument and value must hold no quote or
// backslash; every value used here is letters, digits, underscores and dots.
std::string call_line(int id, const std::string& tool, const std::string& argument,
                      const std::string& value) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":{")" + argument +
         R"(":")" + value + R"("}}})";
}

struct Tool {
  std::string name;
  // Maps a request id and the sample index to one request line.
  std::function<std::string(int id, int i)> line;
};

// `initialize` runs no tool and writes no audit entry: the cost of the transport alone.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> list = {
      {"initialize",
       [](int id, int) {
         return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"initialize"})";
       }},
      {"search_symbols",
       [](int id, int i) {
         return call_line(id, "search_symbols", "query", "widget" + std::to_string(i % 500));
       }},
      {"get_file_content",
       [](int id, int i) {
         // Multiplying by 7919 spreads the picks: i=1 gives mod_7919.rs, i=2 gives 15838 % 10000 =
         // mod_5838.rs. Only the file name is sent, not its folder.
         return call_line(id, "get_file_content", "path",
                          "mod_" + std::to_string((i * 7919) % kFiles) + ".rs");
       }},
  };
  return list;
}

void measure(const std::string& transport, LineChannel& channel) {
  // Ids keep rising across tools and warm-up, so no two requests in one session share an id.
  int id = 0;
  for (const Tool& tool : tools()) {
    for (int i = 0; i < kWarmup; ++i) {
      channel.write_line(tool.line(++id, i));
      // Warm-up answers are read and dropped unchecked. Every request waits for its answer, so
      // requests never overlap.
      channel.read_line();
    }
    std::vector<double> micros;
    micros.reserve(kSamples);
    std::size_t answer_bytes = 0;
    for (int i = 0; i < kSamples; ++i) {
      const std::string line = tool.line(++id, i);
      // The span covers writing the request and reading the whole answer: one round trip including
      // the server's work.
      const auto start = Clock::now();
      channel.write_line(line);
      const std::string answer = channel.read_line();
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      answer_bytes += answer.size();
      // The check is on the answer's text; an answer lacking "result" ends the whole bench.
      if (answer.find("\"result\"") == std::string::npos)
        throw std::runtime_error("error answer: " + answer);
    }
    std::sort(micros.begin(), micros.end());
    const double median = micros[micros.size() / 2];
    // With 1000 samples the median is index 500 and p99 is index 990; the min guards smaller
    // counts.
    const double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    std::printf(
        "%-6s %-17s median %8.1f us   p99 %8.1f us   (%d calls, %zu answer bytes on average)\n",
        transport.c_str(), tool.name.c_str(), median, p99, kSamples, answer_bytes / kSamples);
    // Flushed so each line appears as its tool finishes, even when stdout is a pipe.
    std::fflush(stdout);
  }
}

// A relative default resolves against the working directory.
fs::path binary_path(int argc, char** argv) {
  if (argc > 1) return fs::absolute(argv[1]);
  return fs::absolute("build/release/ai-korvel");
}

// The server runs with nothing of this process's environment but a scratch home and a PATH.
void bench_stdio(const fs::path& binary, const fs::path& project, const fs::path& home) {
  const std::string home_entry = "HOME=" + home.string();
  char* const environment[] = {const_cast<char*>(home_entry.c_str()),
                               const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  // Close-on-exec on all four ends means the server keeps only the dup2 copies, which do not carry
  // the flag. Otherwise it would inherit the write end of its own input and never see end of
  // input.
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    // Standard output must carry only protocol lines; the server's standard error is dropped.
    const int null_err = ::open("/dev/null", O_WRONLY);
    ::dup2(null_err, 2);
    // The server starts in the project folder; its arguments name no project. Exit code 127 keeps
    // the child out of the parent's code.
    if (::chdir(project.c_str()) != 0) _exit(127);
    char* const arguments[] = {const_cast<char*>("ai-korvel"), const_cast<char*>("start-mcp"),
                               nullptr};
    ::execve(binary.c_str(), arguments, environment);
    // Reached only when execve fails.
    _exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The parent reads the child's stdout and writes its stdin. Closing the child's ends above lets
  // read_line see end of stream once the server exits.
  LineChannel channel(from_child[0], to_child[1]);
  try {
    // On any failure the child is terminated and reaped before the error propagates.
    measure("stdio", channel);
  } catch (...) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    throw;
  }
  ::close(to_child[1]);  // end of input ends the server
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(from_child[0]);
}

void bench_tcp(const fs::path& project, const korvel::platform::UserFolders& folders) {
  korvel::runtime::Runtime runtime;
  // Port 0 lets the system pick a free port, read back with port(). `runtime` is declared first,
  // so it is destroyed after the server.
  korvel::server::TcpServer server(runtime, {project, folders}, "127.0.0.1", 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect");
  // Disabling Nagle's algorithm sends each small request at once instead of holding it for an
  // acknowledgement.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  LineChannel channel(fd, fd);
  measure("tcp", channel);
  ::close(fd);
  server.stop();
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a dead pipe or closed socket returns an error that write_line
  // turns into an exception, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  const fs::path binary = binary_path(argc, argv);
  if (!fs::exists(binary)) {
    std::cerr << "mcp_latency_bench: no ai-korvel at " << binary << " (pass its path)\n";
    return 1;
  }
  // mkdtemp rewrites the XXXXXX in this writable array with a unique name and creates the folder.
  char pattern[] = "/tmp/korvel-mcp-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path scratch = pattern;
  const fs::path project = scratch / "project";
  fs::create_directories(scratch / "home");
  fs::create_directories(project / ".korvel");
  // The audit log and every per-user store go to the scratch home: the in-process server is
  // handed its folders, the spawned one gets HOME.
  const korvel::platform::UserFolders folders =
      korvel::platform::resolve_user_folders(korvel::Settings{.home = (scratch / "home").string()});
  // Stays 0 unless something throws; the scratch folder is removed either way.
  int status = 0;
  try {
    const auto start = Clock::now();
    // The time covers preparing and committing; each file holds three symbols.
    build_index(project);
    std::printf("index: %d files (%d symbols) in %.1f s\n", kFiles, 3 * kFiles,
                std::chrono::duration<double>(Clock::now() - start).count());
    bench_stdio(binary, project, scratch / "home");
    bench_tcp(project, folders);
  } catch (const std::exception& error) {
    std::cerr << "mcp_latency_bench: " << error.what() << "\n";
    status = 1;
  }
  // The non-throwing overload keeps a failed removal from overriding the status.
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return status;
}
