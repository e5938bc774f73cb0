// The sign-in listener over real loopback sockets: the authorization
// address, the reply page, every way a callback is classified, the
// connections closed without a reply, cancellation and the deadline.
#include "microsoft/sign_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

namespace kelvory::microsoft {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kAuthorize[] = "https://login.example.test/common/oauth2/v2.0/authorize";
constexpr char kClientId[] = "3f2c8d1e-5b7a-4c9e-8f10-2a4b6c8d0e1f";
// The requested scope is this address with "/Tasks.Read" appended, as the expected addresses below
// show.
constexpr char kGraph[] = "https://graph.example.test";

// The first pair of that name wins. A missing name and an empty value both give "", so this cannot
// tell the two apart.
std::string value_of(const platform::FormPairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs) {
    if (n == name) return v;
  }
  return {};
}

// One run of the listener on its own thread, with an opener that records
// the address it was asked to open.
class ListenerRun {
 public:
  explicit ListenerRun(std::chrono::milliseconds deadline = 60s, bool opener_fails = false,
                       std::string authorize = kAuthorize) {
    // Both settings are in place before the thread starts and do not change afterwards, which is
    // why the listener reads them without the mutex.
    settings_ = SignInSettings{std::move(authorize), kClientId, kGraph, deadline};
    opener_fails_ = opener_fails;
    // Needs a real thread: with a deferred call wait_for would never report ready, and
    // finished_within would stay false.
    result_ = std::async(std::launch::async, [this] {
      return run_sign_in_listener(
          settings_,
          [this](const std::string& url) -> std::expected<void, std::string> {
            // The opener runs on the listener's thread while the test thread reads the list, so
            // both sides take the mutex. The address is recorded before the failure is returned,
            // so open_count also counts attempts that fail.
            std::lock_guard lock(mutex_);
            opened_.push_back(url);
            opened_changed_.notify_all();
            if (opener_fails_) return std::unexpected(std::string("no browser"));
            return {};
          },
          cancelled);
    });
  }
  ~ListenerRun() {
    // Lets a test leave while the listener still waits, without sitting out the 60 s deadline. The
    // wait keeps the members alive until the thread has stopped using them. Once result() has
    // taken the value the future is no longer valid, and there is nothing left to wait for.
    cancelled.store(true);
    if (result_.valid()) result_.wait();
  }

  // The address the browser was sent to (waits for the opener).
  std::string opened() {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so an address recorded earlier is not missed. After
    // 10 s without one the answer is "".
    if (!opened_changed_.wait_for(lock, 10s, [this] { return !opened_.empty(); })) return {};
    return opened_.front();
  }
  size_t open_count() {
    std::lock_guard lock(mutex_);
    return opened_.size();
  }
  platform::FormPairs parameters() {
    auto url = platform::parse_url(opened());
    return url ? platform::form_decode(url->query.value_or("")) : platform::FormPairs{};
  }
  std::string state() { return value_of(parameters(), "state"); }
  uint16_t port() {
    std::string redirect = value_of(parameters(), "redirect_uri");
    return static_cast<uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  }

  // With 0 ms this only looks and does not wait, which is how the tests check that the listener
  // goes on.
  bool finished_within(std::chrono::milliseconds wait) { return result_.wait_for(wait) == std::future_status::ready; }
  // May be called once per run, because get() empties the future. If the 20 s pass, the failure is
  // noted and get() still blocks until the listener ends.
  std::expected<SignInResult, std::string> result() {
    EXPECT_TRUE(finished_within(20s)) << "the listener did not end";
    return result_.get();
  }

  // The listener holds a reference to this flag, so a test can set it at any moment from its own
  // thread.
  std::atomic<bool> cancelled{false};

 private:
  SignInSettings settings_;
  bool opener_fails_ = false;
  std::mutex mutex_;
  std::condition_variable opened_changed_;
  std::vector<std::string> opened_;
  std::future<std::expected<SignInResult, std::string>> result_;
};

// Gives -1 when nothing accepts on the port, which the tests use to show that the listening socket
// is closed. The caller closes a descriptor it gets.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the listener has already closed would raise
    // SIGPIPE and end the test process. One call may take only part of the bytes, hence the loop.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;  // the listener may close early; the reply tells
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

// Everything the listener sends until it closes the connection.
std::string read_all(int fd, std::chrono::milliseconds limit = 10s) {
  std::string reply;
  auto end = Clock::now() + limit;
  char buffer[4096];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The short poll brings the loop back to its time limit every 50 ms, even when the peer stays
    // silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative result a broken connection. Both end the reading,
    // and what came before is kept.
    if (got <= 0) break;
    reply.append(buffer, static_cast<size_t>(got));
  }
  return reply;
}

// Sends one request on a new connection and answers the whole reply ("" when
// the connection was closed without one).
std::string exchange(uint16_t port, std::string_view request) {
  int fd = connect_to(port);
  // Differs from "", so a test that expects a close without a reply cannot pass because the
  // connection failed.
  if (fd < 0) return "<no connection>";
  send_text(fd, request);
  std::string reply = read_all(fd);
  ::close(fd);
  return reply;
}

// The target goes in as it is, so callers percent-encode what needs it.
std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

// An empty reply has no line end; find then gives npos and the result is "" as well.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The <h1> of a reply page.
std::string heading(const std::string& reply) {
  size_t start = reply.find("<h1>");
  size_t end = reply.find("</h1>");
  return start == std::string::npos ? std::string() : reply.substr(start + 4, end - start - 4);
}

TEST(NewRandomToken, IsTwoVersion4UuidsWithoutHyphens) {
  // Twelve digits, the version digit 4, three digits, a variant digit from 8 to b and fifteen more
  // make the 32 digits of one UUID.
  std::regex half("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::string a = new_random_token(), b = new_random_token();
  ASSERT_EQ(a.size(), 64u);
  EXPECT_TRUE(std::regex_match(a.substr(0, 32), half)) << a;
  EXPECT_TRUE(std::regex_match(a.substr(32), half)) << a;
  EXPECT_NE(a, b);
  // The halves must differ, so one UUID written twice would not do.
  EXPECT_NE(a.substr(0, 32), a.substr(32));
}

TEST(PkceChallenge, MatchesTheStandardExampleAndIs43Characters) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character base64url needs 43
  // characters without padding, whatever the length of the verifier.
  EXPECT_EQ(pkce_challenge(new_random_token()).size(), 43u);
}

TEST(CallbackParameters, TheFourTestsCompareDecodedNamesAndValuesExactly) {
  struct Case {
    const char* query;
    // Counts each "state" whatever its value, while expected_state is true as soon as one of them
    // matches. For "state=X&state=S" that is 2 and true, so the match alone would not reveal the
    // duplicate.
    size_t states;
    // An error counts by its name alone, even with an empty value or beside a code.
    bool expected_state, error;
    // The first code that is not empty: "code=&code=later" gives "later", and a lone "code=" gives
    // none.
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"state=S&code=C", 1, true, false, "C"},
      {"state=S&state=S&code=C", 2, true, false, "C"},
      {"state=s&code=C", 1, false, false, "C"},
      {"STATE=S&Code=C", 0, false, false, std::nullopt},
      {"state=S&code=&code=later", 1, true, false, "later"},
      {"state=S&code=", 1, true, false, std::nullopt},
      {"state=S&error=", 1, true, true, std::nullopt},
      {"state=S&error=access_denied&code=C", 1, true, true, "C"},
      {"state=%53&code=a+b%2Bc", 1, true, false, "a b+c"},
      {"state=X&state=S", 2, true, false, std::nullopt},
      {"", 0, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Decoding comes before the comparison, so "%53" equals S, a plus sign becomes a space and
    // "%2B" becomes a plus.
    platform::FormPairs pairs = platform::form_decode(c.query);
    EXPECT_EQ(count_state_params(pairs), c.states);
    EXPECT_EQ(has_expected_state(pairs, "S"), c.expected_state);
    EXPECT_EQ(has_error_param(pairs), c.error);
    EXPECT_EQ(find_code_param(pairs), c.code);
  }
}

TEST(AuthorizationAddress, CarriesExactlyTheNineParametersInOrder) {
  auto address = authorization_address({kAuthorize, kClientId, kGraph, 1s}, "http://localhost:49152",
                                       std::string(64, 'a'), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  ASSERT_TRUE(address);
  EXPECT_EQ(*address,
            "https://login.example.test/common/oauth2/v2.0/authorize?client_id=3f2c8d1e-5b7a-4c9e-8f10-2a4b6c8d0e1f"
            "&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A49152&response_mode=query"
            "&scope=https%3A%2F%2Fgraph.example.test%2FTasks.Read&state=" +
                std::string(64, 'a') +
                "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
                "&prompt=select_account");
  // The text has no scheme and does not parse as an address, so the call returns an error instead
  // of adding parameters to it.
  auto refused = authorization_address({"not an address", kClientId, kGraph, 1s}, "http://localhost:1", "s", "c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid sign-in configuration.");
}

TEST(SignInReply, HasTheStatusTheSixHeadersInOrderAndTheBodyLengthInBytes) {
  std::string nonce(64, '7');
  std::string reply = sign_in_reply("200 OK", "You're signed in.", "Close this tab.", nonce);
  // The first empty line separates the head from the body, and the body starts four bytes further
  // on.
  size_t head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string body = reply.substr(head_end + 4);
  // The head is compared as one text, so an extra, missing or reordered header fails. The length
  // is taken from the body in bytes.
  EXPECT_EQ(reply.substr(0, head_end + 4),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src 'nonce-" +
                nonce +
                "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
                "Cache-Control: no-store\r\n"
                "Referrer-Policy: no-referrer\r\n"
                "Connection: close\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n");
  // The middle dot of the title is two bytes of the length.
  EXPECT_NE(body.find("<title>Kelvory \xC2\xB7 Microsoft sign-in</title>"), std::string::npos);
  EXPECT_EQ(body.rfind("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">", 0), 0u);
  // The script replaces the address of the page with "/", which takes the code and the state out
  // of the address bar. The policy in the header lets it run only because both carry the same
  // nonce.
  EXPECT_NE(body.find("<h1>You're signed in.</h1><p>Close this tab.</p></main><script nonce=\"" + nonce +
                      "\">try{history.replaceState(null,\"\",\"/\")}catch(e){}</script></body></html>"),
            std::string::npos);
  EXPECT_EQ(body.find('\n'), std::string::npos) << "one line";
  EXPECT_EQ(body.find("> <"), std::string::npos);
}

TEST(SignInListener, SendsTheBrowserToTheEndpointAndAnswersTheCodeOfTheExpectedState) {
  ListenerRun run;
  platform::FormPairs parameters = run.parameters();
  std::vector<std::string> names;
  for (const auto& [name, value] : parameters) names.push_back(name);
  // Compared as a list, so the order of the parameters counts as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "response_mode", "scope",
                                             "state", "code_challenge", "code_challenge_method", "prompt"}));
  EXPECT_EQ(run.opened().rfind(std::string(kAuthorize) + "?client_id=", 0), 0u);
  EXPECT_EQ(value_of(parameters, "client_id"), kClientId);
  EXPECT_EQ(value_of(parameters, "response_type"), "code");
  // The port has to be the one really bound, so a leading zero, and with it port 0, is refused.
  EXPECT_TRUE(std::regex_match(value_of(parameters, "redirect_uri"), std::regex("http://localhost:[1-9][0-9]*")));
  EXPECT_EQ(value_of(parameters, "response_mode"), "query");
  EXPECT_EQ(value_of(parameters, "scope"), "https://graph.example.test/Tasks.Read");
  EXPECT_TRUE(std::regex_match(run.state(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(value_of(parameters, "code_challenge_method"), "S256");
  EXPECT_EQ(value_of(parameters, "prompt"), "select_account");

  // A code sent percent-encoded comes back decoded; the empty first code is passed over.
  std::string reply = exchange(run.port(), get("/?code=&state=" + run.state() + "&code=M.C5%2Fab%3D%3D+x&session_state=z"));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(heading(reply), "You're signed in.");
  EXPECT_NE(reply.find("<p>Return to Kelvory to review and import your lists. You can close this tab.</p>"),
            std::string::npos);
  auto result = run.result();
  ASSERT_TRUE(result) << result.error();
  // "%2F" and "%3D" become a slash and equals signs, and the plus sign becomes a space.
  EXPECT_EQ(result->code, "M.C5/ab== x");
  // OAuth requires the same redirect address when the code is exchanged as in the authorization
  // request, so the result carries it along.
  EXPECT_EQ(result->redirect_uri, value_of(parameters, "redirect_uri"));
  EXPECT_TRUE(std::regex_match(result->code_verifier, std::regex("[0-9a-f]{64}")));
  // The browser's address holds the state and only the challenge made from the verifier. If the
  // two were equal, the verifier would be visible there.
  EXPECT_NE(result->code_verifier, run.state());
  EXPECT_EQ(value_of(parameters, "code_challenge"), pkce_challenge(result->code_verifier));
  // The listener is gone once the run has ended.
  EXPECT_EQ(connect_to(run.port()), -1);
}

TEST(SignInListener, AnswersEveryOtherRequestWithTheBadCallbackPageAndWaitsOn) {
  ListenerRun run;
  const std::string state = run.state();
  // Has the right length and only hexadecimal digits, so it is the comparison of the value that
  // turns it away.
  const std::string other(64, 'f');
  // Each request breaks one condition of a callback: the method GET in capitals, the path "/",
  // exactly one state with the expected value, and a code that is not empty or an error. An error
  // with a foreign state must not end the run as declined.
  const std::string cases[] = {
      get("/favicon.ico"),
      "POST /?state=" + state + "&code=C HTTP/1.1\r\n\r\n",
      "get /?state=" + state + "&code=C HTTP/1.1\r\n\r\n",
      "GET\r\n\r\n",
      get("/"),
      get("/?"),
      get("/callback?state=" + state + "&code=C"),
      get("/?code=C"),
      get("/?state=" + other + "&code=C"),
      get("/?state=" + other + "&error=access_denied"),
      get("/?state=" + state + "&state=" + state + "&code=C"),
      get("/?state=" + state),
      get("/?state=" + state + "&code="),
      get("/?state=" + state.substr(0, 63) + "&code=C"),
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
    std::string reply = exchange(run.port(), request);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(heading(reply), "Invalid sign-in callback.");
    EXPECT_NE(reply.find("<p>Return to Kelvory and start a new sign-in.</p>"), std::string::npos);
    // Checked after each request, so the one that ended the run would be named by the trace.
    EXPECT_FALSE(run.finished_within(0ms));
  }
  // Still waiting: the real callback (state sent percent-encoded, after a tab) ends the run.
  std::string encoded_state;
  // Writes each character as its two hexadecimal digits: "a" is 0x61 and becomes "%61", "4" is
  // 0x34 and becomes "%34".
  for (char c : state) encoded_state += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
  EXPECT_EQ(status_line(exchange(run.port(), "GET\t/?state=" + encoded_state + "&code=Z HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 200 OK");
  auto result = run.result();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->code, "Z");
  // The rejected requests did not make the listener open the browser again.
  EXPECT_EQ(run.open_count(), 1u);
}

TEST(SignInListener, AnErrorWithTheExpectedStateEndsTheRunAsDeclined) {
  // The first variant also has a code, which shows that an error takes precedence; the second has
  // an error without a value.
  for (std::string extra : {"&error=access_denied&error_description=AADSTS65004&code=C", "&error="}) {
    SCOPED_TRACE(extra);
    ListenerRun run;
    std::string reply = exchange(run.port(), get("/?state=" + run.state() + extra));
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(heading(reply), "Sign-in was not completed.");
    EXPECT_NE(reply.find("<p>Return to Kelvory to try again.</p>"), std::string::npos);
    auto result = run.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Microsoft sign-in was declined or blocked by account policy.");
  }
}

TEST(SignInListener, AClientThatSendsNothingIsClosedAfterTheReceiveTimeOutAndTheNextIsServed) {
  ListenerRun run;
  int silent = connect_to(run.port());
  ASSERT_GE(silent, 0);
  auto start = Clock::now();
  // Queued behind the silent one in the backlog.
  auto next = std::async(std::launch::async, [&] { return exchange(run.port(), get("/favicon.ico")); });
  std::string nothing = read_all(silent);
  auto silent_for = Clock::now() - start;
  ::close(silent);
  EXPECT_EQ(nothing, "");
  // The receive time-out is 2000 ms. The clock starts only after the connection is made, so the
  // lower bound leaves 100 ms for the listener having begun earlier.
  EXPECT_GE(silent_for, 1900ms);
  EXPECT_LT(silent_for, 3500ms);
  EXPECT_EQ(status_line(next.get()), "HTTP/1.1 400 Bad Request");
  EXPECT_FALSE(run.finished_within(0ms));
}

TEST(SignInListener, OversizedAndCutOffRequestsAreClosedWithoutAReply) {
  ListenerRun run;
  const std::string state = run.state();
  auto padded_to = [](std::string head, size_t end_offset) {
    // A header line that makes the header section end exactly at `end_offset`.
    std::string filler = "X-Pad: ";
    // The 4 is the closing "\r\n\r\n". For 32768 the head has 27 bytes and the filler 7, so 32730
    // letters follow: 27 + 7 + 32730 + 4 = 32768.
    size_t rest = end_offset - head.size() - filler.size() - 4;
    return head + filler + std::string(rest, 'p') + "\r\n\r\n";
  };
  // The start "GET /?" has 6 bytes and the end, including the carriage return, has 10, so 8176
  // letters fill the line to 8192. The carriage return counts towards the limit.
  const std::string line_8192 = "GET /?" + std::string(8192 - 6 - 10, 'a') + " HTTP/1.1\r";  // 8192 bytes before "\n"
  const std::string line_8193 = "GET /?" + std::string(8193 - 6 - 10, 'a') + " HTTP/1.1\r";
  ASSERT_EQ(line_8192.size(), 8192u);
  struct Case {
    const char* name;
    std::string request;
    bool replied;
  };
  // Each limit is tried at its last accepted size and one byte above. The accepted requests are no
  // valid callbacks, so a 400 page is the sign that they were read whole.
  const Case cases[] = {
      {"request line of 8192 bytes", line_8192 + "\n\r\n", true},
      {"request line of 8193 bytes", line_8193 + "\n\r\n", false},
      {"header section ending at 32768", padded_to("GET /favicon.ico HTTP/1.1\r\n", 32768), true},
      {"header section ending at 32769", padded_to("GET /favicon.ico HTTP/1.1\r\n", 32769), false},
      {"no header end in 40000 bytes", "GET /favicon.ico HTTP/1.1\r\nX: " + std::string(40000, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = exchange(run.port(), c.request);
    if (c.replied) EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request");
    else EXPECT_EQ(reply, "");
  }
  // A request cut off by the client's own end of stream.
  int fd = connect_to(run.port());
  // The request line alone would be a valid callback, but the empty line that ends the headers
  // never comes. The run must not take the code from it, and the same callback sent whole
  // afterwards succeeds.
  send_text(fd, "GET /?state=" + state + "&code=C HTTP/1.1\r\n");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
  EXPECT_FALSE(run.finished_within(0ms)) << "a connection's problems never end the run";
  EXPECT_EQ(status_line(exchange(run.port(), get("/?state=" + state + "&code=C"))), "HTTP/1.1 200 OK");
  EXPECT_TRUE(run.result());
}

TEST(SignInListener, ARequestThatDoesNotArriveWholeWithinThreeSecondsIsClosed) {
  ListenerRun run;
  int fd = connect_to(run.port());
  ASSERT_GE(fd, 0);
  auto start = Clock::now();
  // A valid callback that, at 400 ms a byte, would need more than 25 s to arrive. The limit on the
  // whole request therefore ends it, and not the limit on a single receive.
  std::string request = get("/?state=" + run.state() + "&code=C");
  bool closed = false;
  // One byte every 400 ms: each receive is well within its 2000 ms time-out.
  for (size_t i = 0; i < request.size() && Clock::now() - start < 6s; ++i) {
    // Sending fails once the listener has closed the connection, which is one of the two ways the
    // close is noticed.
    if (::send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // The poll sets the pace of 400 ms a byte and at the same time watches for the close. Readable
    // data with nothing to receive is the close; an actual byte would be a reply, which fails the
    // test.
    if (::poll(&p, 1, 400) > 0) {
      char byte;
      closed = ::recv(fd, &byte, 1, 0) <= 0;
      if (closed) break;
      ADD_FAILURE() << "the slow client got a reply";
      break;
    }
  }
  auto elapsed = Clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_GE(elapsed, 2900ms);
  // Stays below the loop's own end at 6 s, so a loop that merely ran out cannot pass.
  EXPECT_LT(elapsed, 5500ms);
  EXPECT_FALSE(run.finished_within(0ms));
}

TEST(SignInListener, ACancellationWhileWaitingEndsTheRunWithinThePollingInterval) {
  ListenerRun run;
  ASSERT_FALSE(run.opened().empty());
  // Gives the listener time to move from opening the browser to waiting for connections, which is
  // the phase this test cancels.
  std::this_thread::sleep_for(250ms);
  auto start = Clock::now();
  run.cancelled.store(true);
  ASSERT_TRUE(run.finished_within(1s));
  auto took = Clock::now() - start;
  auto result = run.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Import cancelled.");
  EXPECT_LT(took, 250ms);
  EXPECT_EQ(connect_to(run.port()), -1);
}

TEST(SignInListener, EndsWithTheTimeOutEvenWhenACancellationCameToo) {
  {
    // No client connects, so only the deadline can end this run.
    ListenerRun run(300ms);
    auto result = run.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Microsoft sign-in timed out. Try again.");
  }
  {
    // Cancelled before the first pass, with the deadline already gone: the time-out wins.
    ListenerRun run(0ms);
    // It does not matter whether the thread has already started: with a deadline of 0 ms the time
    // is up at the first look, before or after this store.
    run.cancelled.store(true);
    auto result = run.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Microsoft sign-in timed out. Try again.");
  }
}

TEST(SignInListener, ACancellationDuringPreparationStillOpensTheBrowser) {
  // Set before the call, so the run is cancelled from its first moment. The one opened address
  // shows that the flag is not acted on until the browser has been opened.
  std::atomic<bool> cancelled{true};
  std::vector<std::string> opened;
  auto result = run_sign_in_listener(
      {kAuthorize, kClientId, kGraph, 60s},
      [&](const std::string& url) -> std::expected<void, std::string> {
        opened.push_back(url);
        return {};
      },
      cancelled);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Import cancelled.");
  EXPECT_EQ(opened.size(), 1u);
}

TEST(SignInListener, PreparationFailuresHaveTheirMessages) {
  {
    ListenerRun run(60s, /*opener_fails=*/true);
    auto result = run.result();
    ASSERT_FALSE(result);
    // The opener's own text "no browser" does not reach the caller; this fixed message takes its
    // place.
    EXPECT_EQ(result.error(), "Could not open your default browser.");
    EXPECT_EQ(run.open_count(), 1u);
    EXPECT_EQ(connect_to(run.port()), -1);
  }
  {
    std::atomic<bool> cancelled{false};
    bool opened = false;
    auto result = run_sign_in_listener(
        {"://no scheme", kClientId, kGraph, 60s},
        [&](const std::string&) -> std::expected<void, std::string> {
          opened = true;
          return {};
        },
        cancelled);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Invalid sign-in configuration.");
    // The address is built before the opener is called, so a bad configuration never sends the
    // browser anywhere.
    EXPECT_FALSE(opened);
  }
}

}  // namespace
}  // namespace kelvory::microsoft
