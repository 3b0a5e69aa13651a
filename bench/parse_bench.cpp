// Parse throughput per language on real sources found on this machine: the Python standard
// library, JavaScript and TypeScript from globally installed npm packages, and Rust from the
// cargo registry or a toolchain's library sources; with a folder as the first argument
// (`parse_bench [TREE] [benchmark flags]`), the files of that folder alone (the dev corpus's
// rust/ folder, say). A language with no files is skipped.
// Files are read once before timing; invalid UTF-8 files are left out (they parse to nothing).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "core/index/parser.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::parser::parse_text;

struct Corpus {
  std::string language;
  std::vector<std::string> texts;
  std::size_t bytes = 0;
};

bool has_suffix(const fs::path& path, std::string_view suffix) {
  return path.native().ends_with(suffix);
}

void add_file(Corpus& corpus, const fs::path& path) {
  try {
    std::string text = korvel::files::read(path);
    if (!korvel::text::is_valid_utf8(text)) return;
    corpus.bytes += text.size();
    corpus.texts.push_back(std::move(text));
  } catch (const std::exception&) {
    // Unreadable files are simply not part of the corpus.
  }
}

// Regular files under `root` whose name ends with `suffix`; `recursive` walks subfolders without
// following links.
void collect(Corpus& corpus, const fs::path& root, std::string_view suffix, bool recursive) {
  std::error_code error;
  if (!fs::is_directory(root, error)) return;
  const auto consider = [&](const fs::directory_entry& entry) {
    std::error_code entry_error;
    if (entry.is_regular_file(entry_error) && has_suffix(entry.path(), suffix)) {
      add_file(corpus, entry.path());
    }
  };
  if (recursive) {
    for (fs::recursive_directory_iterator
             it(root, fs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
      consider(*it);
    }
  } else {
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
      consider(*it);
    }
  }
}

std::vector<Corpus> report(std::initializer_list<Corpus*> corpora) {
  std::vector<Corpus> found;
  for (Corpus* corpus : corpora) {
    if (corpus->texts.empty()) {
      std::cerr << "parse_bench: no " << corpus->language << " files found, skipped\n";
    } else {
      std::cerr << "parse_bench: " << corpus->language << ": " << corpus->texts.size() << " files, "
                << corpus->bytes << " bytes\n";
      found.push_back(std::move(*corpus));
    }
  }
  return found;
}

std::vector<Corpus> find_corpora(const std::string& tree) {
  Corpus python{"python", {}, 0};
  Corpus javascript{"javascript", {}, 0};
  Corpus typescript{"typescript", {}, 0};
  Corpus rust{"rust", {}, 0};
  if (!tree.empty()) {
    collect(python, tree, ".py", true);
    collect(javascript, tree, ".js", true);
    collect(typescript, tree, ".ts", true);
    collect(rust, tree, ".rs", true);
    return report({&python, &javascript, &typescript, &rust});
  }
  const fs::path home = korvel::read_settings().home.value_or("");
  const fs::path script_roots[] = {"/usr/lib/node_modules", "/usr/share/nodejs"};

  collect(python, "/usr/lib/python3.11", ".py", false);

  for (const fs::path& root : script_roots) collect(javascript, root, ".js", true);

  for (const fs::path& root : script_roots) collect(typescript, root, ".ts", true);

  if (!home.empty()) {
    collect(rust, home / ".cargo/registry/src", ".rs", true);
    std::error_code error;
    for (fs::directory_iterator it(home / ".rustup/toolchains", error), end; !error && it != end;
         it.increment(error)) {
      collect(rust, it->path() / "lib/rustlib/src", ".rs", true);
    }
  }
  return report({&python, &javascript, &typescript, &rust});
}

// Each thread parses the whole corpus once per iteration, so bytes per second add up across
// threads the way the indexer's parallel workers would.
void parse_corpus(benchmark::State& state, const Corpus* corpus) {
  std::size_t symbols = 0;
  for (auto _ : state) {
    for (const std::string& text : corpus->texts) {
      auto parsed = parse_text(text, corpus->language);
      symbols += parsed.size();
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus->bytes));
  state.counters["files"] = benchmark::Counter(static_cast<double>(corpus->texts.size()),
                                               benchmark::Counter::kAvgThreads);
  state.counters["symbols"] =
      benchmark::Counter(static_cast<double>(symbols) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
}

}  // namespace

int main(int argc, char** argv) {
  // A first argument that is no flag names the tree; the rest are the benchmark library's.
  std::string tree;
  if (argc > 1 && std::string_view(argv[1]).substr(0, 1) != "-") {
    tree = argv[1];
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::vector<Corpus> corpora = find_corpora(tree);
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (const Corpus& corpus : corpora) {
    auto* single =
        benchmark::RegisterBenchmark(("parse/" + corpus.language).c_str(), parse_corpus, &corpus);
    single->Unit(benchmark::kMillisecond)->UseRealTime();
    if (threads > 1) {
      auto* parallel =
          benchmark::RegisterBenchmark(("parse/" + corpus.language).c_str(), parse_corpus, &corpus);
      parallel->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(threads);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
