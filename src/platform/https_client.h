// The one HTTPS client of the program (libcurl over OpenSSL underneath).
//
// Who uses it: the Microsoft import makes one client per preview run and
// sends the token request and every Graph page through it (so its
// connections are reused within the run); the sharing relay makes a new
// client for every call. Nothing is kept between clients: no cookies, no
// cache, no connection.
//
// What every request gets, whatever the caller asks:
//   - https only: an address of any other scheme fails before anything is
//     sent (answered == false);
//   - redirects are never followed: a 3xx is answered as a status like any other;
//   - HTTP/1.1, no User-Agent, no Accept, no Expect and no Content-Type
//     unless the caller sets one, no compression asked for;
//   - proxies only from the standard environment variables (https_proxy,
//     HTTPS_PROXY, all_proxy, no_proxy ...), as libcurl reads them;
//   - TLS that trusts only the root certificates compiled into the executable
//     (the Mozilla list of Debian's ca-certificates at build time), never the
//     system's store at run time; a test host may add roots of its own through
//     HttpsClientSettings::extra_roots_file (the application never does);
//   - a connect time-out (up to the end of the TLS handshake) and a total
//     time-out from the start of connecting until the body has been read.
//
// The body is read only for a 2xx answer, chunk by chunk, against the
// request's byte budget: a 2xx answer that declares a Content-Length above
// the budget is refused before any body byte is read, and reading stops at
// the first chunk that would take the body above it. The body of any other
// status is never read: the exchange stops once its headers have arrived.
//
// Threads: a client is used by one thread at a time (it is movable, not
// copyable); different clients may be used on different threads at once.
// send() blocks until the answer is complete or has failed, so call it on a
// worker or blocking thread of the async run time, never on the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvory::platform {

struct HttpsClientSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  // A PEM file of root certificates trusted in addition to the built-in ones.
  // Empty: the built-in roots only. Set only by the test host.
  std::filesystem::path extra_roots_file;
};

struct HttpsHeader {
  std::string name;
  std::string value;
};

struct HttpsRequest {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url;
  // Sent as given, in this order. A name or value holding CR, LF or NUL, or
  // a name holding ':' or white space, makes send() fail (Other, unanswered).
  std::vector<HttpsHeader> headers;
  // The body of a POST (nullopt: an empty one); a GET with a body fails (Other).
  std::optional<std::string> body;
  // The most body bytes a 2xx answer may have.
  std::uint64_t body_budget = 0;
  // Refuse a 2xx answer whose declared Content-Length is above the budget
  // before reading it (false: only the bytes that actually arrive count).
  bool refuse_declared_over_budget = true;
  // Override the client's time-outs for this request.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
};

struct HttpsResponse {
  int status = 0;
  // The answer's headers that callers look at; empty / nullopt when absent.
  std::string content_type;
  std::optional<std::uint64_t> content_length;
  // The whole body for a 2xx status (at most the request's budget); always
  // empty for any other status, whose body is not read.
  std::string body;
};

struct HttpsFailure {
  enum class Kind {
    TimedOut,         // the connect or total time-out expired
    Connection,       // name resolution, proxy, connection or TLS failed, or the peer closed
    BudgetExceeded,   // a 2xx body above the budget (declared or while reading)
    Other,            // a bad address or header, a refused scheme, anything else
  };
  Kind kind = Kind::Other;
  // True once the answer's status line and headers had arrived: the failure
  // happened while the 2xx body was being read (TimedOut, Connection,
  // BudgetExceeded). False: no answer at all, nothing of it was read.
  bool answered = false;
  int status = 0;         // the answer's status when answered
  bool declared = false;  // BudgetExceeded by the declared Content-Length, nothing read
  std::string detail;     // libcurl's own description, for diagnostics; never shown as is
};

class HttpsClient {
 public:
  // A new client with no connection yet. Fails (a message for diagnostics;
  // callers answer their own) when libcurl cannot be set up or the extra
  // roots file cannot be read or holds no certificate.
  static std::expected<HttpsClient, std::string> create(const HttpsClientSettings& settings);

  HttpsClient(HttpsClient&&) noexcept;
  HttpsClient& operator=(HttpsClient&&) noexcept;
  ~HttpsClient();

  // Sends one request and waits for its answer (see the file comment).
  // A status outside 2xx is an answer, not a failure.
  std::expected<HttpsResponse, HttpsFailure> send(const HttpsRequest& request);

 private:
  struct State;
  explicit HttpsClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The built-in roots as one PEM text (what every client trusts).
std::string_view built_in_root_certificates();

}  // namespace kelvory::platform
