// The HTTPS client against the scripted fake server (tests/fakes), over real
// TLS with a test root made for the run.
#include "platform/https_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/node_child.h"

namespace kelvory::platform {
namespace {

using namespace std::chrono_literals;
using Kind = HttpsFailure::Kind;

// Packs the bytes into letters of six bits, with "-" and "_" in place of "+" and "/" and without
// "=" at the end, so that the result can stand in a URL path as it is.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because the size is unsigned: size - 2 would wrap round to a huge
  // number for inputs of fewer than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Each byte goes through unsigned char first. Where char is signed, a byte of 0x80 or more
    // would become negative and its sign bits would spoil the other two.
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte left gives two letters, the second filled up with zero bits: "a" is 0x61, which
  // splits into 24 and 16 and gives "YQ".
  if (bytes.size() - i == 1) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    // Two bytes left give three letters: "ab" splits into 24, 22 and 8 and gives "YWI".
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// The string value of "key" in a flat one-line JSON object without escapes.
std::string member(const std::string& line, const std::string& key) {
  // The opening quote belongs to the marker, so a key cannot match the tail of a longer one. There
  // may be no space around the colon, and the value must be a string.
  std::string marker = "\"" + key + "\":\"";
  size_t start = line.find(marker);
  // A missing key gives an empty string, which SetUp relies on to notice a server that did not
  // start.
  if (start == std::string::npos) return {};
  start += marker.size();
  return line.substr(start, line.find('"', start) - start);
}

// The fake server process, shared by every test of this file.
class FakeServer {
 public:
  FakeServer() : child_("scripted-https-cli.mjs", "12") {
    // The server's first line carries everything the tests need to know, and reading it also waits
    // until the server has announced itself.
    line_ = child_.read_line();
    origin = member(line_, "origin");
    root_pem = member(line_, "rootPem");
    other_root_pem = member(line_, "otherRootPem");
  }
  std::string script_url(const std::string& script_json) const {
    // The whole script travels inside the URL, so each request brings its own answer along and the
    // tests share the server without setting anything up on it.
    return origin + "/script/" + base64url(script_json);
  }

  // The two root members are paths of PEM files and not the certificates' text; they are handed on
  // as extra_roots_file.
  std::string origin, root_pem, other_root_pem;

 private:
  testing_support::NodeChild child_;
  std::string line_;
};

class HttpsClientTest : public ::testing::Test {
 protected:
  // The server is started once for the whole suite and not per test. The tests only read the
  // members of the shared object.
  static void SetUpTestSuite() { server_ = new FakeServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so a missing server is reported as
  // such and not as a row of connection errors.
  void SetUp() override { ASSERT_FALSE(server_->origin.empty()) << "the fake server did not start"; }

  // Trusts the test root in addition to the built-in ones. Without it each request to the fake
  // server would fail in the TLS handshake.
  static HttpsClient trusting_client(std::chrono::milliseconds total = 10s) {
    HttpsClientSettings settings;
    settings.connect_timeout = 5s;
    settings.total_timeout = total;
    settings.extra_roots_file = server_->root_pem;
    auto client = HttpsClient::create(settings);
    if (!client) ADD_FAILURE() << client.error();
    return std::move(*client);
  }

  // The budget defaults to 1 MiB, well above the bodies of the tests that do not deal with the
  // limit.
  static HttpsRequest get(std::string url, std::uint64_t budget = 1 << 20) {
    HttpsRequest request;
    request.url = std::move(url);
    request.body_budget = budget;
    return request;
  }

  static FakeServer* server_;
};
FakeServer* HttpsClientTest::server_ = nullptr;

TEST_F(HttpsClientTest, BuiltInRootsAreCompiledIn) {
  std::string_view roots = built_in_root_certificates();
  // A rough lower bound that catches an empty or badly cut certificate bundle without tying the
  // test to one exact set of roots.
  EXPECT_GT(roots.size(), 100'000u);
  EXPECT_TRUE(roots.starts_with("-----BEGIN CERTIFICATE-----"));
}

TEST_F(HttpsClientTest, GetSendsOnlyHostAndTheCallersHeadersOverHttp11) {
  HttpsClient client = trusting_client();
  HttpsRequest request = get(server_->origin + "/echo");
  // The quotes inside the second value must arrive unchanged; in the echoed JSON they appear
  // escaped.
  request.headers = {{"Authorization", "Bearer abc"}, {"Prefer", "outlook.body-content-type=\"text\""}};
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->content_type, "");
  // The length is optional and has to be tested before it is read, while the content type is a
  // plain string that is empty here.
  ASSERT_TRUE(response->content_length);
  EXPECT_EQ(*response->content_length, response->body.size());
  std::string host = server_->origin.substr(std::string("https://").size());
  // /echo answers the request as it arrived. Comparing the entire text also proves what was not
  // sent: a User-Agent or Accept header added on the way would break the match.
  EXPECT_EQ(response->body,
            "{\"method\":\"GET\",\"path\":\"/echo\",\"httpVersion\":\"1.1\",\"headers\":[[\"Host\",\"" + host +
                "\"],[\"Authorization\",\"Bearer abc\"],[\"Prefer\",\"outlook.body-content-type=\\\"text\\\"\"]],"
                "\"body\":\"\"}");
}

TEST_F(HttpsClientTest, PostSendsItsBodyWithoutExpectAndOnlyTheCallersContentType) {
  HttpsClient client = trusting_client();
  // Large enough that an HTTP library might choose to announce it with an Expect header; the full
  // list of headers compared below would show that.
  std::string body(96'000, 'x');
  HttpsRequest request = get(server_->origin + "/echo");
  request.method = HttpsRequest::Method::Post;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error().detail;
  std::string host = server_->origin.substr(std::string("https://").size());
  EXPECT_EQ(response->body, "{\"method\":\"POST\",\"path\":\"/echo\",\"httpVersion\":\"1.1\",\"headers\":[[\"Host\",\"" +
                                host + "\"],[\"Content-Type\",\"application/json\"],[\"Content-Length\",\"96000\"]]," +
                                "\"body\":\"" + body + "\"}");

  // The same client again, without a Content-Type of the caller's: none goes out.
  request.headers.clear();
  // A short body in the shape of a form, for which a library might fill in a form content type by
  // itself. Nothing of the first request may linger either: the length must now be 3 and not
  // 96000.
  request.body = "a=1";
  response = client.send(request);
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(response->body, "{\"method\":\"POST\",\"path\":\"/echo\",\"httpVersion\":\"1.1\",\"headers\":[[\"Host\",\"" +
                                host + "\"],[\"Content-Length\",\"3\"]],\"body\":\"a=1\"}");
}

TEST_F(HttpsClientTest, TrustsOnlyTheBuiltInRootsAndTheGivenExtraOnes) {
  // The system's own store, pointed at the test root, must not count.
  ::setenv("SSL_CERT_FILE", server_->root_pem.c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", server_->root_pem.c_str(), 1);
  struct Case {
    const char* name;
    std::string extra_roots;
    bool trusted;
  } cases[] = {
      {"built-in only", "", false},
      {"another root", server_->other_root_pem, false},
      {"the server's root", server_->root_pem, true},
  };
  for (const Case& c : cases) {
    // The roots are part of the settings a client is created with, so each case needs a client of
    // its own.
    HttpsClientSettings settings;
    settings.extra_roots_file = c.extra_roots;
    auto client = HttpsClient::create(settings);
    ASSERT_TRUE(client) << c.name << ": " << client.error();
    auto response = client->send(get(server_->origin + "/echo"));
    if (c.trusted) {
      EXPECT_TRUE(response) << c.name << ": " << response.error().detail;
    } else {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error().kind, Kind::Connection) << c.name << ": " << response.error().detail;
      // The handshake fails before any HTTP is exchanged, so the failure must not claim that the
      // server answered.
      EXPECT_FALSE(response.error().answered) << c.name;
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("CURL_CA_BUNDLE");
}

TEST_F(HttpsClientTest, AnExtraRootsFileThatCannotBeUsedFailsTheClient) {
  // A file that does not exist, one that opens but holds no certificate, and a folder. All must
  // fail when the client is created and not only at the first request.
  for (const char* path : {"/nonexistent/roots.pem", "/dev/null", "/"}) {
    HttpsClientSettings settings;
    settings.extra_roots_file = path;
    EXPECT_FALSE(HttpsClient::create(settings)) << path;
  }
}

TEST_F(HttpsClientTest, StatusesOutside2xxAreAnsweredWithoutTheirBodyAndRedirectsAreNotFollowed) {
  HttpsClient client = trusting_client();
  // extra starts with a comma because it is appended to the script's JSON object. The 302 points
  // at /echo, which answers 200, so seeing 302 proves that the redirect was not followed.
  struct Case {
    int status;
    std::string extra;
  } cases[] = {
      {302, ",\"headers\":{\"Location\":\"/echo\"}"}, {401, ""}, {429, ",\"headers\":{\"Retry-After\":\"1\"}"},
      {500, ""}, {503, ""}, {204, ""},
  };
  for (const Case& c : cases) {
    // HTTP allows no body with a 204, so that script has none. The others send text that must not
    // turn up in the response.
    std::string body = c.status == 204 ? "" : "not for reading";
    auto response = client.send(get(server_->script_url("{\"status\":" + std::to_string(c.status) +
                                                        ",\"body\":\"" + body + "\"" + c.extra + "}")));
    ASSERT_TRUE(response) << c.status << ": " << response.error().detail;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, "");
  }
  // The client is still good for the next request after stopping one.
  auto response = client.send(get(server_->origin + "/echo"));
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(response->status, 200);
}

TEST_F(HttpsClientTest, TheByteBudgetHoldsForDeclaredAndForChunkedBodies) {
  HttpsClient client = trusting_client();
  // 512 KiB, eight times the chunkSize of 65,536 used below. A body of exactly this size passes,
  // and one more byte is refused.
  constexpr std::uint64_t kBudget = 524'288;
  struct Case {
    const char* name;
    std::uint64_t size;
    const char* length;  // the "length" of the script: real, none (chunked)
    // Decides whether a Content-Length above the budget is reason enough to refuse. When false,
    // the body is read and the refusal comes once the bytes really exceed the budget.
    bool refuse_declared;
    bool ok;
    // Expected to be true only where the announced length alone led to the refusal. A chunked body
    // announces none, so it can only be caught while reading.
    bool declared;
  } cases[] = {
      {"declared, at the budget", kBudget, "", true, true, false},
      {"declared, one over", kBudget + 1, "", true, false, true},
      {"declared, one over, read anyway", kBudget + 1, "", false, false, false},
      {"chunked, at the budget", kBudget, ",\"length\":null", true, true, false},
      {"chunked, one over", kBudget + 1, ",\"length\":null", true, false, false},
      {"empty body, no budget", 0, "", true, true, false},
  };
  for (const Case& c : cases) {
    HttpsRequest request = get(server_->script_url("{\"size\":" + std::to_string(c.size) +
                                                   ",\"chunkSize\":65536" + c.length + "}"),
                               c.size == 0 ? 0 : kBudget);
    request.refuse_declared_over_budget = c.refuse_declared;
    auto response = client.send(request);
    if (c.ok) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().detail;
      EXPECT_EQ(response->body.size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error().kind, Kind::BudgetExceeded) << c.name;
      // The status line comes before the body, so even a refused response still reports that the
      // server answered, and with which status.
      EXPECT_TRUE(response.error().answered) << c.name;
      EXPECT_EQ(response.error().status, 200) << c.name;
      EXPECT_EQ(response.error().declared, c.declared) << c.name;
    }
  }
}

TEST_F(HttpsClientTest, ABodyThatStallsPastTheTotalTimeOutFailsAfterTheStatus) {
  HttpsClient client = trusting_client();
  HttpsRequest request = get(server_->script_url("{\"body\":\"late\",\"stallMs\":3000}"));
  // Overrides the client's 10 seconds for this request alone.
  request.total_timeout = 600ms;
  auto started = std::chrono::steady_clock::now();
  auto response = client.send(request);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Kind::TimedOut);
  // The status had arrived before the body stalled, so the time-out still counts as answered; in
  // the handshake test below it does not.
  EXPECT_TRUE(response.error().answered);
  EXPECT_EQ(response.error().status, 200);
  // Below the stall of 3000 ms, so the request was ended by its own limit and not by the body
  // arriving at last.
  EXPECT_LT(took, 2500ms);
}

TEST_F(HttpsClientTest, APeerThatNeverAnswersTheHandshakeMeetsTheConnectTimeOut) {
  // A listener that never accepts: the kernel completes the TCP handshake,
  // nobody answers the TLS one.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free one; getsockname reads it back below for the URL.
  address.sin_port = 0;
  ::inet_pton(AF_INET, "127.12.0.1", &address.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Connections are completed into this queue without any call to accept, which is what leaves the
  // client waiting in the TLS handshake.
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  HttpsClientSettings settings;
  // Far shorter than the total limit, so the time taken tells which of the two fired. The connect
  // limit has to cover the TLS handshake as well as the TCP one.
  settings.connect_timeout = 400ms;
  settings.total_timeout = 10s;
  auto client = HttpsClient::create(settings);
  ASSERT_TRUE(client);
  auto started = std::chrono::steady_clock::now();
  auto response = client->send(get("https://127.12.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"));
  auto took = std::chrono::steady_clock::now() - started;
  ::close(listener);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Kind::TimedOut) << response.error().detail;
  EXPECT_FALSE(response.error().answered);
  // A little under 400 ms to allow for timer tolerance; the upper bound stays far from the 10
  // seconds of the total limit.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);
}

TEST_F(HttpsClientTest, AConnectionClosedInTheMiddleOfTheBodyIsAConnectionFailure) {
  HttpsClient client = trusting_client();
  // The script breaks off after 10 of 20 bytes, once with a declared length and once chunked.
  // Either way the half body must become an error and never pass as a short but complete one.
  for (const char* length : {"", ",\"length\":null"}) {
    auto response = client.send(
        get(server_->script_url(std::string("{\"body\":\"0123456789abcdefghij\",\"closeAfter\":10") + length + "}")));
    ASSERT_FALSE(response) << length;
    EXPECT_EQ(response.error().kind, Kind::Connection) << response.error().detail;
    EXPECT_TRUE(response.error().answered);
  }
}

TEST_F(HttpsClientTest, RequestsTheClientRefusesSendNothing) {
  HttpsClient client = trusting_client();
  HttpsRequest with_body = get(server_->origin + "/echo");
  // The request is still a GET, and a GET with a body is refused instead of the body being quietly
  // dropped.
  with_body.body = "x";
  HttpsRequest injected = get(server_->origin + "/echo");
  // A line break inside a value would end the header and start a second one of its own.
  injected.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
  HttpsRequest bad_name = get(server_->origin + "/echo");
  // A header name may not contain a space.
  bad_name.headers = {{"Bad Name", "1"}};
  HttpsRequest plain = get("http://" + server_->origin.substr(8) + "/echo");
  HttpsRequest no_scheme = get("ftp://" + server_->origin.substr(8) + "/echo");
  for (const HttpsRequest* request : {&with_body, &injected, &bad_name, &plain, &no_scheme}) {
    auto response = client.send(*request);
    ASSERT_FALSE(response) << request->url;
    // These refusals share the kind Other, apart from Connection and TimedOut, so a caller can
    // tell a request that was wrong from a network that failed.
    EXPECT_EQ(response.error().kind, Kind::Other) << request->url << ": " << response.error().detail;
    EXPECT_FALSE(response.error().answered);
  }
}

}  // namespace
}  // namespace kelvory::platform
