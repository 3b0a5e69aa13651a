/*
 * Drives http::CurlClient against a local FakeHttpServer that records every request and answers
 * with whatever its callback returns, so each test checks both what was sent and what came back.
 * The tests also cover silent and closed servers, the rule that a base URL must be https or
 * loopback http, percent-encoding, and the reasons the library loader gives for refusing a
 * library. The failure helper turns a ContextError into its one-line text, or "(no error)" when
 * nothing is thrown, so each expectation compares plain strings.
 */
#include "base/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/error.hpp"
#include "support/fake_http.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::RecordedRequest;

// Only ContextError is caught; any other exception escapes and fails the test.
std::string failure(const std::function<void()>& body) {
  try {
    body();
  } catch (const ContextError& error) {
    return error.one_line();
  }
  return "(no error)";
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsTheAnswer) {
  // The handler echoes the request body inside a JSON reply with status 201, so the response shows
  // that the body arrived.
  FakeHttpServer server([](const RecordedRequest& request) {
    return FakeReply{201, "{\"echo\":\"" + request.body + "\"}"};
  });
  http::CurlClient client;
  const http::Response response = client.send(
      {"POST", server.base_url() + "/v1/docs?key=a%20b", {{"Authorization", "Bearer t"}}, "xyz"});
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "{\"echo\":\"xyz\"}");
  EXPECT_NE(std::find_if(response.headers.begin(), response.headers.end(),
                         [](const http::Header& header) {
                           return header.name == "Content-Type" &&
                                  header.value == "application/json";
                         }),
            response.headers.end());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/docs?key=a%20b");
  // The header is looked up under a lowercase name, so this check expects header-name matching
  // that ignores case.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer t");
  // An empty result means the client sent no Expect header along with the body.
  EXPECT_EQ(requests[0].header("Expect"), "");
  EXPECT_EQ(requests[0].body, "xyz");

  // The same client serves a second call; PATCH keeps its method.
  EXPECT_EQ(client.send({"PATCH", server.base_url() + "/x", {}, "{}"}).status, 201);
  // at(1) throws if the second call was not recorded, so a lost request cannot pass this check.
  EXPECT_EQ(server.requests().at(1).method, "PATCH");
}

TEST(HttpClient, NoAnswerIsAnErrorWithinTheTimeOut) {
  FakeHttpServer silent([](const RecordedRequest&) {
    FakeReply reply;
    reply.silent = true;
    return reply;
  });
  // Short timeouts keep the silent-server case quick; only the error prefix is checked, not which
  // limit fired.
  http::CurlClient client(http::Timeouts{2000ms, 300ms});
  EXPECT_NE(failure([&] {
              client.send({"GET", silent.base_url() + "/", {}, ""});
            }).find("HTTP request failed: "),
            std::string::npos);

  // The server is destroyed when the inner scope ends, so its port is freed before the request is
  // sent.
  int closed_port = 0;
  {
    FakeHttpServer gone;
    closed_port = gone.port();
  }
  EXPECT_NE(failure([&] {
              client.send({"GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/", {}, ""});
            }).find("HTTP request failed: "),
            std::string::npos);
}

TEST(HttpClient, BaseUrlsAreHttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://identity.example/v1", true},
      {"http://127.0.0.1:9000", true},
      {"http://127.8.9.10/x", true},
      {"http://localhost:1", true},
      {"http://[::1]:8080/", true},
      {"http://identity.example", false},
      {"http://127.0.0.1.example.com", false},
      {"http://10.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The variable name is passed only so that it opens the error message.
    const std::string error = failure([&] { http::check_base_url("KORVEL_IDENTITY_URL", c.url); });
    if (c.accepted) {
      EXPECT_EQ(error, "(no error)") << c.url;
    } else {
      EXPECT_EQ(error, std::string("KORVEL_IDENTITY_URL must be an https:// URL (http:// only for "
                                   "a loopback host): ") +
                           c.url);
    }
  }
}

TEST(HttpClient, PercentEncodingKeepsOnlyUnreservedCharacters) {
  // Each reserved byte becomes %XX in uppercase, such as a space as %20 and "/" as %2F; "ä" is
  // encoded byte by byte from its UTF-8 form as %C3%A4, while ~-._ pass through unchanged.
  EXPECT_EQ(http::percent_encode("my project/ä?&=~-._"), "my%20project%2F%C3%A4%3F%26%3D~-._");
}

// The loader refuses a library it cannot open, or one without a function the client calls,
// with the loader's reason, so a request fails with it instead of crashing.
TEST(HttpClientLibrary, ProblemNamesWhyALibraryCannotServe) {
  struct Case {
    const char* library;
    const char* reason;  // empty: usable
  };
  for (const Case& c :
       {Case{"libcurl.so.4", ""}, Case{"libkorvel-missing.so.9", "libkorvel-missing.so.9"},
        Case{"libc.so.6", "curl_global_init"}}) {
    // An empty problem means the library can serve; libcurl.so.4 is expected to be installed
    // wherever this test runs.
    const std::string problem = http::detail::library_problem(c.library);
    if (*c.reason == '\0') {
      EXPECT_EQ(problem, "") << c.library;
    } else {
      EXPECT_NE(problem.find(c.reason), std::string::npos) << c.library << ": " << problem;
    }
  }
}

}  // namespace
}  // namespace korvel
