#pragma once
// Test support: the queries users and agents type, each with the files it must find, over one
// small corpus. Shared by the `search` command's tests and the MCP `search_symbols` tests, which
// must find the same rows.

#include <string>
#include <vector>

namespace korvel::testing {

struct CorpusFile {
  std::string path;  // below the project root
  std::string content;
};

inline const std::vector<CorpusFile>& query_corpus() {
  static const std::vector<CorpusFile> corpus = {
      {"src/flask/app.py",
       "from flask import url_for\n@app.route(\"/\")\ndef index():\n    return url_for(\"home\")\n"},
      {"src/flask/helpers.py", "def send_file(path):\n    return open(path)\n"},
      {"src/compute.py", "def compute_total(values):\n    return sum(values)\n"},
      {"src/words.txt", "alpha beta gamma\n"},
      {"src/far.txt",
       "alpha one two three four five six seven eight nine ten eleven twelve beta\n"},
      {"docs/routes.md", "The app routes are listed here.\n"},
  };
  return corpus;
}

struct QueryCase {
  std::string query;
  std::vector<std::string> files;  // below the root, sorted; empty: the query runs, finds nothing
};

// FTS5 refuses the first five as they are; they find what they name as phrases of their words.
// The last three are FTS5 syntax and keep its meaning.
inline const std::vector<QueryCase>& query_cases() {
  static const std::vector<QueryCase> cases = {
      {"app.route", {"src/flask/app.py"}},
      {"url_for(", {"src/flask/app.py"}},
      {"send-file", {"src/flask/helpers.py"}},
      {"src/flask/app.py", {"src/flask/app.py"}},
      {"", {}},
      {"compute*", {"src/compute.py"}},
      {"alpha AND beta", {"src/far.txt", "src/words.txt"}},
      {"NEAR(alpha beta)", {"src/words.txt"}},
  };
  return cases;
}

}  // namespace korvel::testing
