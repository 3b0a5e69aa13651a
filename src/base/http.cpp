#include "base/http.hpp"

#include <curl/curl.h>

#include <optional>
#include <string>

#include "base/dynamic_library.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace korvel::http {

namespace {

// libcurl and what it pulls in (TLS, HTTP/2, IDN, SSH, LDAP, Kerberos, compression: about
// two dozen libraries) are loaded on the first request or URL check, not at process start: most
// commands never make one.
//
// Every function the table holds, each by its C name.
// Variadic: each option's argument must have the type the option reads (long, a pointer,
// curl_off_t for the *_LARGE options, a function pointer for callbacks).
// clang-format off
#define KORVEL_CURL_FUNCTIONS(X)                                                          \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_reset)            \
  X(curl_easy_setopt) X(curl_easy_perform) X(curl_easy_getinfo) X(curl_easy_strerror)      \
  X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_set) X(curl_url_get)  \
  X(curl_url_cleanup) X(curl_free)
// clang-format on

struct Api {
  static constexpr const char* kLabel = "libcurl";
  // The ABI the headers describe (soname 4 since libcurl 7.16).
  static constexpr const char* kLibraryName = "libcurl.so.4";
  KORVEL_LIBRARY_FUNCTIONS(KORVEL_CURL_FUNCTIONS)

  // libcurl stays loaded and initialised for the life of the process.
  std::string start() const {
    if (this->curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return "libcurl could not be initialised";
    }
    return {};
  }
};

// The process-wide libcurl; throws "libcurl is unavailable: <reason>" when it cannot be loaded.
const Api& library() { return dynamic_library::shared<Api>(); }

struct Collected {
  std::string body;
  std::vector<Header> headers;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  const std::size_t bytes = size * count;
  if (collected->body.size() + bytes > kMaxResponseBytes) {
    collected->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  collected->body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    collected->headers.clear();  // a new status line (after 100 Continue) starts over
    return bytes;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    collected->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return bytes;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Splits with libcurl's own URL parser, so the check sees the URL as the transfer will.
std::optional<UrlParts> parse_url(const Api& api, std::string_view url) {
  CURLU* handle = api.curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  const std::string text(url);
  if (api.curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (api.curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        api.curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = UrlParts{scheme, host};
    }
    api.curl_free(scheme);
    api.curl_free(host);
  }
  api.curl_url_cleanup(handle);
  return out;
}

}  // namespace

CurlClient::CurlClient(Timeouts timeouts) : timeouts_(timeouts) {}

CurlClient::~CurlClient() {
  // A transfer exists only once libcurl is loaded.
  if (handle_ != nullptr) library().curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Response CurlClient::send(const Request& request) {
  const Api* loaded = nullptr;
  try {
    loaded = &library();
  } catch (const ContextError& error) {
    throw ContextError(std::string("HTTP request failed: ") + error.what());
  }
  const Api& api = *loaded;
  if (handle_ == nullptr) {
    handle_ = api.curl_easy_init();
    if (handle_ == nullptr) throw ContextError("HTTP request failed: cannot create a transfer");
  }
  CURL* curl = static_cast<CURL*>(handle_);
  api.curl_easy_reset(curl);
  Collected collected;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const Header& header : request.headers) {
    headers = api.curl_slist_append(headers, (header.name + ": " + header.value).c_str());
  }
  // Without this libcurl sends "Expect: 100-continue" for larger bodies and waits for it.
  headers = api.curl_slist_append(headers, "Expect:");

  api.curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  api.curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api.curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  api.curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(timeouts_.connect.count()));
  api.curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));
  api.curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  api.curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Loopback services are never reached through a proxy from the environment.
  api.curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  api.curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  api.curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  api.curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  api.curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
  api.curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  api.curl_easy_setopt(curl, CURLOPT_HEADERDATA, &collected);
  if (request.method == "GET" && request.body.empty()) {
    api.curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    api.curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    api.curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") {
      api.curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  const CURLcode code = api.curl_easy_perform(curl);
  api.curl_slist_free_all(headers);
  if (collected.too_large) {
    throw ContextError("HTTP request failed: the answer is larger than " +
                       std::to_string(kMaxResponseBytes) + " bytes");
  }
  if (code != CURLE_OK) {
    const std::string reason =
        error_buffer[0] != '\0' ? error_buffer : api.curl_easy_strerror(code);
    throw ContextError("HTTP request failed: " + reason);
  }
  Response response;
  api.curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(collected.headers);
  response.body = std::move(collected.body);
  return response;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (ascii_iequals(host, "localhost") || host == "::1") return true;
  // 127.0.0.0/8 in dotted-quad form.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view part = host.substr(start, dot - start);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    start = dot + 1;
    if (dot == host.size()) break;
  }
  return parts == 4;
}

void check_base_url(std::string_view setting, std::string_view url) {
  const auto refuse = [&] {
    return ContextError(
        std::string(setting) +
        " must be an https:// URL (http:// only for a loopback host): " + std::string(url));
  };
  const std::optional<UrlParts> parts = parse_url(library(), url);
  if (!parts || parts->host.empty()) throw refuse();
  if (ascii_iequals(parts->scheme, "https")) return;
  if (ascii_iequals(parts->scheme, "http") && is_loopback_host(parts->host)) return;
  throw refuse();
}

std::string detail::library_problem(const char* library) {
  return dynamic_library::load<Api>(library).failure;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace korvel::http
