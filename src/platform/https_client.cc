// The HTTPS client on libcurl: built-in roots, time-outs and a byte budget per request.
#include "platform/https_client.h"

#include <curl/curl.h>

#include <charconv>
#include <mutex>
#include <utility>

#include "platform/file.h"

// Generated at build time from Debian's ca-certificates (tools/embed_roots.cmake).
extern "C" const char kelvory_built_in_roots[];
// The array is declared without a bound, so sizeof cannot give its length; this value does.
extern "C" const unsigned long kelvory_built_in_roots_size;

namespace kelvory::platform {
namespace {

// libcurl's global set-up, once per process, before the first handle.
bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  // Threads that arrive together wait here for the one initialisation. A failure is remembered
  // too: later calls return false without a new attempt.
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

// Accepts visible ASCII except the colon. A colon would shift the border between name and value,
// and a line break would begin another header.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c == ':' || c >= 0x7f) return false;
  }
  return true;
}

// CR or LF would end the line and let the value start a header of its own; NUL would cut the line
// short when it is passed on as a C string. The explicit length of 3 keeps that NUL in the set.
bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Folds ASCII letters only, independent of the locale, so "content-type" matches "Content-Type".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
    if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
    if (x != y) return false;
  }
  return true;
}

// Line ends are stripped at the back only, where libcurl leaves them on a header line. A bare
// "\r\n" thus becomes empty, which is how on_header recognises the end of the headers.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Owns the list, which libcurl uses without copying; it must therefore live until the transfer is
// over.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // On failure libcurl returns null and leaves the old list untouched, so the member is replaced
    // only on success and the destructor can still free what was there.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) return false;
    list = grown;
    return true;
  }
};

// What one exchange gathers while libcurl runs it.
struct Exchange {
  std::uint64_t budget = 0;
  // Whether a Content-Length above the budget ends the exchange before any of the body is read.
  bool refuse_declared = true;
  int status = 0;
  bool answered = false;         // a final status and its headers arrived
  bool stopped_by_status = false;  // we stopped a non-2xx answer before its body
  bool over_budget = false;
  // Set only together with over_budget: the announced length was too large, not the bytes that
  // came in.
  bool over_declared = false;
  HttpsResponse response;
};

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// libcurl calls this for one complete header line at a time. Returning anything but the line's
// length aborts the transfer, so each deliberate stop first sets a flag from which send learns the
// reason.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer's headers are forgotten.
    exchange.response = HttpsResponse{};
    size_t space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
      // In "HTTP/1.1 200 OK" the space is at index 8 and the digits are "200". Without a readable
      // number the status stays 0, which later counts as not 2xx.
      std::string_view digits = line.substr(space + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), status);
    }
    exchange.status = status;
    return line.size();
  }
  if (trim(line).empty()) {
    if (exchange.answered) return line.size();  // the end of a chunked body's trailers
    if (exchange.status >= 100 && exchange.status <= 199) return line.size();  // more headers follow
    exchange.answered = true;
    exchange.response.status = exchange.status;
    if (!is_2xx(exchange.status)) {
      exchange.stopped_by_status = true;
      return 0;  // the body of a refused status is not read
    }
    // With a budget of 1000, a declared length of 1000 goes on and 1001 stops here. An answer
    // without a usable Content-Length is held to the budget by on_body alone.
    if (exchange.refuse_declared && exchange.response.content_length &&
        *exchange.response.content_length > exchange.budget) {
      exchange.over_budget = true;
      exchange.over_declared = true;
      return 0;
    }
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim(line.substr(colon + 1));
  if (equals_ignoring_case(name, "Content-Type")) {
    exchange.response.content_type = std::string(value);
  } else if (equals_ignoring_case(name, "Content-Length")) {
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The whole value must be a number: "12" is taken, while "12, 12", "-1" and an empty value set
    // nothing.
    if (error == std::errc() && end == value.data() + value.size() && !value.empty()) {
      exchange.response.content_length = length;
    } else if (error == std::errc::result_out_of_range) {
      // A number too large for 64 bits becomes the maximum, so it counts as over any smaller
      // budget and not as unknown.
      exchange.response.content_length = UINT64_MAX;
    }
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  size_t length = size * count;
  std::string& body = exchange.response.body;
  // The body never grows past the budget, so this subtraction cannot wrap, as a sum could. With a
  // budget of 10 and 8 bytes held, a piece of 2 fits; a piece of 3 is refused whole and nothing of
  // it is stored.
  if (length > exchange.budget - body.size()) {
    exchange.over_budget = true;
    return 0;  // any value other than `length` ends the transfer
  }
  body.append(data, length);
  return length;
}

// The status is reported only once a final answer's headers are complete. After an interim 100 and
// a lost connection it is therefore 0, not 100.
HttpsFailure failure(HttpsFailure::Kind kind, const Exchange& exchange, std::string detail) {
  HttpsFailure result;
  result.kind = kind;
  result.answered = exchange.answered;
  result.status = exchange.answered ? exchange.status : 0;
  result.detail = std::move(detail);
  return result;
}

// Separates time-outs and connection trouble from the rest. The write error caused by a callback's
// deliberate stop would land in Other, but send handles those stops before it asks here.
HttpsFailure::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpsFailure::Kind::TimedOut;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PROXY:
      return HttpsFailure::Kind::Connection;
    default:
      return HttpsFailure::Kind::Other;
  }
}

// libcurl reads 0 as "use the default", which for the whole transfer means no limit, so anything
// below one millisecond is raised to 1.
long milliseconds(std::chrono::milliseconds value) {
  return value.count() < 1 ? 1L : static_cast<long>(value.count());
}

}  // namespace

std::string_view built_in_root_certificates() {
  return std::string_view(kelvory_built_in_roots, kelvory_built_in_roots_size);
}

struct HttpsClient::State {
  CURL* handle = nullptr;
  HttpsClientSettings settings;
  // libcurl gets a pointer into this text, not a copy, so it must not change while the handle may
  // use it. State lives on the heap, so moving an HttpsClient leaves the address as it is.
  std::string roots;  // the PEM text handed to libcurl (built-in + extra)
  // The body runs before the members are destroyed, so the handle is gone while the roots it
  // points to still exist.
  ~State() {
    if (handle) curl_easy_cleanup(handle);
  }
};

HttpsClient::HttpsClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete State to delete it.
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;
HttpsClient::~HttpsClient() = default;

// Builds the root list once, so that each request only points to it. An error on the way returns a
// message, and the unique_ptr frees whatever was already made.
std::expected<HttpsClient, std::string> HttpsClient::create(const HttpsClientSettings& settings) {
  if (!curl_ready()) return std::unexpected(std::string("libcurl could not be initialised"));
  auto state = std::make_unique<State>();
  state->settings = settings;
  state->roots.assign(built_in_root_certificates());
  if (!settings.extra_roots_file.empty()) {
    auto extra = read_file(settings.extra_roots_file, 16u << 20);
    if (!extra) return std::unexpected("the extra roots file cannot be read: " + extra.error().message);
    // Looks only for the PEM marker and does not parse the certificates. A wrong file is thus
    // reported now, with its cause, and not as a failed handshake later.
    if (extra->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return std::unexpected(std::string("the extra roots file holds no certificate"));
    }
    // Keeps the extra file's first line from being joined to the last line of the built-in text.
    state->roots.push_back('\n');
    state->roots.append(*extra);
  }
  state->handle = curl_easy_init();
  if (!state->handle) return std::unexpected(std::string("libcurl could not make a handle"));
  return HttpsClient(std::move(state));
}

// Runs one request and blocks until it ends. The handle is shared by all requests of this client,
// so two calls must not overlap. A status outside 2xx is returned as a response with an empty
// body; the failure branch is for exchanges that could not be started, broke off or went over the
// budget.
std::expected<HttpsResponse, HttpsFailure> HttpsClient::send(const HttpsRequest& request) {
  Exchange exchange;
  exchange.budget = request.body_budget;
  exchange.refuse_declared = request.refuse_declared_over_budget;
  auto refuse = [&](std::string detail) {
    return std::unexpected(failure(HttpsFailure::Kind::Other, exchange, std::move(detail)));
  };
  // A moved-from client has a null state.
  if (!state_ || !state_->handle) return refuse("the client was moved from");
  if (request.method == HttpsRequest::Method::Get && request.body) return refuse("a GET carries no body");

  HeaderList headers;
  bool has_content_type = false;
  for (const HttpsHeader& header : request.headers) {
    if (!valid_header_name(header.name) || !valid_header_value(header.value)) {
      return refuse("invalid header " + header.name);
    }
    if (equals_ignoring_case(header.name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!headers.add(line)) return refuse("out of memory");
  }
  // Headers that libcurl would add of its own accord.
  if (!headers.add("Accept:") || !headers.add("Expect:")) return refuse("out of memory");
  // For a POST without a type, libcurl would add the one for URL-encoded forms; a name with
  // nothing after the colon suppresses that.
  if (request.method == HttpsRequest::Method::Post && !has_content_type && !headers.add("Content-Type:")) {
    return refuse("out of memory");
  }

  CURL* curl = state_->handle;
  // Forget the previous request's options; live connections stay for reuse.
  curl_easy_reset(curl);
  const auto& settings = state_->settings;
  curl_blob roots{state_->roots.data(), state_->roots.size(), CURL_BLOB_NOCOPY};
  // The chain stops at the first option that is refused, so no request goes out with, say,
  // certificate checks or the time-outs missing. The default CA file and directory are cleared to
  // leave the blob as the source of roots, for proxies too. Redirects are not followed: a 302
  // reaches the caller as a status.
  bool set_ok =
      curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       milliseconds(request.connect_timeout.value_or(settings.connect_timeout))) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                       milliseconds(request.total_timeout.value_or(settings.total_timeout))) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, nullptr) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &roots) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange) == CURLE_OK;
  if (set_ok && request.method == HttpsRequest::Method::Post) {
    const std::string empty;
    const std::string& body = request.body ? *request.body : empty;
    // The size has to be set before the copy is made; otherwise libcurl would measure the body up
    // to its first NUL. The copy also lets the local empty string go out of scope before the
    // transfer.
    set_ok = curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
                 CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str()) == CURLE_OK;
  }
  if (!set_ok) return refuse("libcurl refused an option");

  CURLcode code = curl_easy_perform(curl);
  // Nothing of this request may stay behind in the handle.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

  // The flags are checked before the code, because a stop by on_header or on_body also shows up as
  // a libcurl error and would hide the real cause.
  if (exchange.over_budget) {
    HttpsFailure result = failure(HttpsFailure::Kind::BudgetExceeded, exchange, "body above the budget");
    result.declared = exchange.over_declared;
    return std::unexpected(std::move(result));
  }
  // This stop was intended, so it is an answer and not a failure: a 404 comes back with its status
  // and the headers read so far.
  if (exchange.stopped_by_status) {
    HttpsResponse response = std::move(exchange.response);
    response.body.clear();
    return response;
  }
  if (code != CURLE_OK) {
    HttpsFailure::Kind kind = kind_of(code);
    // Once the body is being read, a broken transfer is a broken connection.
    if (exchange.answered && kind == HttpsFailure::Kind::Other) kind = HttpsFailure::Kind::Connection;
    return std::unexpected(failure(kind, exchange, curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  exchange.response.status = static_cast<int>(status);
  // A member is not moved implicitly on return; without std::move the whole body would be copied.
  return std::move(exchange.response);
}

}  // namespace kelvory::platform
