// The dashboard's pages built into the executable: they are the files of portal/ as the build
// saw them, and a server given the empty root serves them with the static-file rules; the
// setting that swaps them for a folder.
#include "portal/static_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "portal/portal_server.hpp"
#include "support/clock.hpp"
#include "support/http_request.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// A stale or partial embedding (a page added, changed or dropped since the build) shows here.
TEST(EmbeddedPages, AreTheFilesOfThePortalFolder) {
  // Every regular file under the source tree's portal folder, keyed by its path relative to that
  // folder with forward slashes, so nested pages compare against embedded names.
  std::map<std::string, std::string> on_disk;
  const fs::path folder = fs::path(KORVEL_SOURCE_DIR) / "portal";
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    on_disk[entry.path().lexically_relative(folder).generic_string()] =
        testing::read_file(entry.path());
  }
  std::map<std::string, std::string> embedded;
  // Copying into a map makes order irrelevant, and comparing whole maps catches pages added,
  // changed or dropped in one check.
  for (const static_files::EmbeddedPage& page : static_files::embedded_pages()) {
    embedded[std::string(page.name)] = std::string(page.bytes);
  }
  EXPECT_EQ(embedded, on_disk);
  // Rules out both sides being empty, which would also compare equal.
  EXPECT_TRUE(on_disk.contains("index.html"));
}

// A minimal HTTP/1.1 request with only a Host header and no body.
std::string request(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(EmbeddedPages, TheEmptyRootServesThemWithTheStaticRules) {
  testing::FixedClock clock{SystemTime{}};
  runtime::Runtime runtime{2};
  // An empty root path selects the embedded pages; port 0 is passed and the bound port is read
  // back through server.port().
  portal_server::PortalServer server(runtime, portal_api::make_state({}, clock), fs::path(),
                                     "127.0.0.1", 0);
  // Expected bodies come from disk, which the first test ties to the embedded copies.
  const auto page = [](const std::string& name) {
    return testing::read_file(fs::path(KORVEL_SOURCE_DIR) / "portal" / name);
  };
  struct Case {
    std::string request;
    int status;
    std::optional<std::string> body;
    std::optional<std::string> type;
    bool head = false;
  };
  // Query strings and `./` segments are ignored, and a trailing slash after a file still serves
  // it. A path below a file, a partial name or a `..` climb gives 404 with no Content-Type, and
  // POST gives 405.
  const std::vector<Case> cases = {
      {request("GET", "/"), 200, page("index.html"), "text/html; charset=utf-8"},
      {request("GET", "/index.html"), 200, page("index.html"), "text/html; charset=utf-8"},
      {request("GET", "/./app.js?v=2"), 200, page("app.js"), "text/javascript; charset=utf-8"},
      {request("GET", "/app.css"), 200, page("app.css"), "text/css; charset=utf-8"},
      {request("GET", "/favicon.svg"), 200, page("favicon.svg"), "image/svg+xml"},
      {request("HEAD", "/"), 200, "", "text/html; charset=utf-8", true},
      {request("GET", "/missing.js"), 404, "", std::nullopt},
      {request("GET", "/app.js/"), 200, page("app.js"), "text/javascript; charset=utf-8"},
      {request("GET", "/index.html/index.html"), 404, "", std::nullopt},
      {request("GET", "/ap"), 404, "", std::nullopt},  // a name prefix is not a folder
      {request("GET", "/../portal/index.html"), 404, "", std::nullopt},
      {request("GET", "/api/v1/nothing"), 404, "", std::nullopt},
      {request("POST", "/index.html"), 405, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The head flag goes to the exchange helper, since the answer to HEAD carries headers but no
    // body.
    const testing::HttpAnswer answer = testing::http_exchange(server.port(), c.request, c.head);
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.status, c.status);
    if (c.body) {
      EXPECT_TRUE(answer.body == *c.body) << answer.body.size();
    }
    EXPECT_EQ(answer.header("Content-Type"), c.type);
    // A HEAD answer still reports the length a GET of the same page would send.
    if (c.head) {
      EXPECT_EQ(answer.header("Content-Length"), std::to_string(page("index.html").size()));
    }
  }
}

// An unset or empty setting gives the empty path, meaning the built-in pages. An absolute setting
// is kept as is, while a relative one is joined onto the working directory, or stays relative when
// that is unknown.
TEST(StaticRoot, TheSettingNamesAFolderElseTheBuiltInPages) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<fs::path> cwd;
    fs::path root;
  };
  const std::vector<Case> cases = {
      {std::nullopt, fs::path("/work"), fs::path()},
      {"", fs::path("/work"), fs::path()},
      {"/srv/pages", fs::path("/work"), fs::path("/srv/pages")},
      {"portal", fs::path("/work"), fs::path("/work/portal")},
      {"portal", std::nullopt, fs::path("portal")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    EXPECT_EQ(static_files::static_root_from_setting(c.setting, c.cwd), c.root);
  }
}

}  // namespace
}  // namespace korvel
