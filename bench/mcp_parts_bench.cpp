// Where the time of one MCP project-tool call goes, in process, on an indexed tree: the whole
// handled line of `search_symbols` and `get_file_content`, and its parts alone (the index read on
// the kept handle, the redaction of the answer, the audit append, parsing and writing the JSON).
// Asserts nothing; no peer (the end-to-end figures beside the reference server come from
// mcp_sdk_bench.sh).
//
// Usage: HOME=<scratch home> mcp_parts_bench <indexed tree> [benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp.hpp"
#include "agent/served_index.hpp"
#include "base/json.hpp"
#include "base/settings.hpp"
#include "base/sqlite.hpp"
#include "core/index/local_index.hpp"
#include "core/index/sanitize.hpp"
#include "core/paths/paths.hpp"
#include "core/user/audit.hpp"
#include "platform/home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel;

// The user's folders as HOME gives them, resolved once as the front end resolves them.
const platform::UserFolders& user_folders() {
  static const platform::UserFolders value = platform::resolve_user_folders(read_settings());
  return value;
}

struct Plan {
  mcp::Workspace workspace;  // the tree, and the folders HOME names
  std::vector<std::string> paths;
  std::vector<std::string> names;
};

// The indexed tree named on the command line.
std::string& tree_argument() {
  static std::string tree;
  return tree;
}

const Plan& plan() {
  static const Plan value = [] {
    const std::string& tree = tree_argument();
    if (tree.empty()) throw std::runtime_error("usage: mcp_parts_bench TREE [benchmark flags]");
    Plan p{{tree, user_folders()}, {}, {}};
    sqlite::Database db = local_index::open_local_index(paths::local_index_path(p.workspace.root));
    for (const std::string& path : local_index::recent_files(db)) p.paths.push_back(path);
    // Symbol names as quoted phrases, as agents search them: every 97th distinct name.
    std::set<std::string> distinct;
    for (const local_index::SymbolRow& row : local_index::list_named_symbols(db)) {
      if (row.name.size() >= 3 && row.name.find('"') == std::string::npos) {
        distinct.insert(row.name);
      }
    }
    int n = 0;
    for (const std::string& name : distinct) {
      if (n++ % 97 == 0) p.names.push_back("\"" + name + "\"");
    }
    if (p.names.empty()) p.names.push_back("\"new\"");
    return p;
  }();
  return value;
}

std::string call_line(std::string_view tool, std::string_view key, const std::string& value) {
  json::Value arguments = json::Value::object();
  arguments[std::string(key)] = value;
  json::Value params = json::Value::object();
  params["name"] = tool;
  params["arguments"] = arguments;
  json::Value request = json::Value::object();
  request["jsonrpc"] = "2.0";
  request["id"] = 1;
  request["method"] = "tools/call";
  request["params"] = params;
  return json::write_compact(request);
}

void HandleSearchLine(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const Plan& p = plan();
    benchmark::DoNotOptimize(mcp::handle_line(
        call_line("search_symbols", "query", p.names[i++ % p.names.size()]), p.workspace));
  }
}
BENCHMARK(HandleSearchLine)->Unit(benchmark::kMicrosecond);

void HandleFileLine(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const Plan& p = plan();
    benchmark::DoNotOptimize(mcp::handle_line(
        call_line("get_file_content", "path", p.paths[i++ % p.paths.size()]), p.workspace));
  }
}
BENCHMARK(HandleFileLine)->Unit(benchmark::kMicrosecond);

void SearchOnKeptHandle(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const Plan& p = plan();
    benchmark::DoNotOptimize(
        served_index::read(p.workspace.root, [&](local_index::IndexReader& index) {
          return std::to_string(index.mcp_search(p.names[i++ % p.names.size()]).size());
        }));
  }
}
BENCHMARK(SearchOnKeptHandle)->Unit(benchmark::kMicrosecond);

void FileOnKeptHandle(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const Plan& p = plan();
    benchmark::DoNotOptimize(
        served_index::read(p.workspace.root, [&](local_index::IndexReader& index) {
          return index.find_file_by_partial_path(p.paths[i++ % p.paths.size()])->content;
        }));
  }
}
BENCHMARK(FileOnKeptHandle)->Unit(benchmark::kMicrosecond);

void EmptySnapshot(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(served_index::read(
        plan().workspace.root, [](local_index::IndexReader&) { return std::string(); }));
  }
}
BENCHMARK(EmptySnapshot)->Unit(benchmark::kMicrosecond);

void RedactSearchAnswer(benchmark::State& state) {
  std::string text = "Search results for query: \"new\"\n\n";
  for (int n = 1; n <= 20; ++n) {
    text += std::to_string(n) +
            ". new (function)\n   File: /tmp/tree/src/lib.rs\n   Snippet: pub fn "
            "[new](capacity: usize) -> Self {...\n\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(sanitize::redact(text));
}
BENCHMARK(RedactSearchAnswer)->Unit(benchmark::kMicrosecond);

// One pass over a file's worth of source, as get_file_content redacts the file it answers.
void RedactFileContent(benchmark::State& state) {
  std::string text;
  for (int n = 0; text.size() < 16384; ++n) {
    text += "pub fn handler_" + std::to_string(n) +
            "(request: &Request) -> Response {\n    "
            "let limit = config.limit(\"requests\");\n    respond(request, limit)\n}\n\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(sanitize::redact(text));
}
BENCHMARK(RedactFileContent)->Unit(benchmark::kMicrosecond);

void AuditAppend(benchmark::State& state) {
  json::Value params = json::Value::object();
  params["query"] = "\"new\"";
  const platform::UserFolders& folders = user_folders();
  for (auto _ : state) audit::append_entry("search_symbols", params, 1000, 0, "/tmp/tree", folders);
}
BENCHMARK(AuditAppend)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The first argument names the indexed tree; the rest are the benchmark library's.
  if (argc > 1 && std::string_view(argv[1]).substr(0, 1) != "-") {
    tree_argument() = argv[1];
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
