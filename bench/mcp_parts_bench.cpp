// Where the time of one MCP project-tool call goes, in process, on an indexed tree: the whole
// handled line of `search_symbols` and `get_file_content`, and its parts alone (the index read on
// the kept handle, the redaction of the answer, the audit append, parsing and writing the JSON).
// Asserts nothing; no peer (the end-to-end figures beside the reference server come from
// mcp_sdk_bench.sh).
//
// Usage: KORVEL_BENCH_TREE=<indexed tree> HOME=<scratch home> mcp_parts_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/mcp.hpp"
#include "agent/served_index.hpp"
#include "base/json.hpp"
#include "base/settings.hpp"
#include "base/sqlite.hpp"
#include "core/index/sanitize.hpp"
#include "core/index/search.hpp"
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

const Plan& plan() {
  static const Plan value = [] {
    const char* tree = std::getenv("KORVEL_BENCH_TREE");
    if (tree == nullptr) throw std::runtime_error("set KORVEL_BENCH_TREE to an indexed tree");
    Plan p{{tree, user_folders()}, {}, {}};
    sqlite::Database db = search::open_local_index(paths::local_index_path(p.workspace.root));
    for (const std::string& path : search::recent_files(db)) p.paths.push_back(path);
    // Symbol names as quoted phrases, as agents search them: every 97th distinct name.
    sqlite::Statement names = db.prepare(
        "SELECT DISTINCT symbol_name FROM memory_units WHERE symbol_name IS NOT NULL AND "
        "length(symbol_name) >= 3 AND instr(symbol_name, '\"') = 0 ORDER BY symbol_name");
    for (int n = 0; names.step(); ++n) {
      if (n % 97 == 0) p.names.push_back("\"" + names.column_text(0) + "\"");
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
        mcp::read_served_index(p.workspace.root, [&](search::IndexReader& index) {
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
        mcp::read_served_index(p.workspace.root, [&](search::IndexReader& index) {
          return index.find_file_by_partial_path(p.paths[i++ % p.paths.size()])->content;
        }));
  }
}
BENCHMARK(FileOnKeptHandle)->Unit(benchmark::kMicrosecond);

void EmptySnapshot(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(mcp::read_served_index(
        plan().workspace.root, [](search::IndexReader&) { return std::string(); }));
  }
}
BENCHMARK(EmptySnapshot)->Unit(benchmark::kMicrosecond);

void RedactSearchAnswer(benchmark::State& state) {
  std::string text = "Search results for query: \"new\"\n\n";
  for (int n = 1; n <= 20; ++n) {
    text += std::to_string(n) + ". new (function)\n   File: /tmp/tree/src/lib.rs\n   Snippet: pub fn "
            "[new](capacity: usize) -> Self {...\n\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(sanitize::redact(text));
}
BENCHMARK(RedactSearchAnswer)->Unit(benchmark::kMicrosecond);

// One pass over a file's worth of source, as get_file_content redacts the file it answers.
void RedactFileContent(benchmark::State& state) {
  std::string text;
  for (int n = 0; text.size() < 16384; ++n) {
    text += "pub fn handler_" + std::to_string(n) + "(request: &Request) -> Response {\n    "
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

BENCHMARK_MAIN();
