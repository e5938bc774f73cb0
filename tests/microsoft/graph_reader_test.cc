// The token exchange and Graph reading against the fake Microsoft services
// over real TLS (a test root made for the run, trusted through tls_roots).
#include "microsoft/graph_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_microsoft.h"
#include "microsoft/graph_items.h"

namespace kelvory::microsoft {
namespace {

using testing_support::FakeMicrosoft;

std::string str(const json::Value& v) { return json::to_string(v); }

// Each test gets its own fake and its own session. Every read within one test shares that session,
// so a cancel flag set for one read is still set for the next.
class GraphReaderTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test talks to a fake that did
  // not come up.
  void SetUp() override { ASSERT_TRUE(fake.started()) << "the fake Microsoft services did not start"; }

  // Serves `lists_json` (an array in the fake's form) and answers the lists as served.
  json::Value serve(const std::string& lists_json) {
    // The answer matters as much as the serving: the fake fills in ids that the test left out, and
    // expectations built on stable_import_id need them. The member is copied into the result
    // before the temporary answer it points into is gone.
    return *fake.command(R"({"op":"lists","lists":)" + lists_json + "}").find("lists");
  }
  // Sets how many entries the fake puts on a page for each kind of collection. Together with the
  // number served this fixes the number of requests: 3 tasks at 2 a page make 2 requests.
  void page_size(int lists, int tasks, int items) {
    fake.command(R"({"op":"pageSize","lists":)" + std::to_string(lists) + R"(,"tasks":)" + std::to_string(tasks) +
                 R"(,"checklistItems":)" + std::to_string(items) + "}");
  }
  // Both arguments are JSON text pasted in unquoted, so the caller writes whole objects. A match
  // names a request kind and may add a query; the answer takes the place of the one the fake would
  // have given.
  void script(const std::string& match, const std::string& answer) {
    fake.command(R"({"op":"script","match":)" + match + R"(,"answer":)" + answer + "}");
  }
  // Asking does not empty the log, so it can be polled while a read is running. A "reset" command
  // starts it afresh, which is why counts after a reset begin again at the token request.
  json::Array requests() { return fake.command(R"({"op":"requests"})").find("requests")->as_array(); }

  // Issues a new code on each call, along with the verifier that belongs to it. The fake redeems a
  // code once, so a result of this method serves a single successful read.
  SignInResult signed_in() {
    json::Value issued = fake.command(R"({"op":"issueCode","redirectUri":"http://localhost:50123"})");
    return {issued.find("code")->as_string(), issued.find("codeVerifier")->as_string(), "http://localhost:50123"};
  }
  std::expected<std::vector<ImportedList>, std::string> read(const Config& config) {
    // Signs in afresh for each read, so that repeated reads in one test do not fail on a spent
    // code. Tests about the code itself call read_microsoft_lists directly.
    return read_microsoft_lists(config, signed_in(), session);
  }
  std::expected<std::vector<ImportedList>, std::string> read() { return read(fake.config); }

  // A list of `tasks` tasks, each with `items` checklist items, in the fake's form.
  static std::string list_of(int tasks, int items = 0) {
    // Neither the list nor its tasks get an id here; the fake supplies them.
    std::string text = R"({"displayName":"L","tasks":[)";
    for (int t = 0; t < tasks; ++t) {
      if (t) text += ",";
      text += R"({"title":"t","checklistItems":[)";
      // The comma goes before each item but the first, so that no trailing comma spoils the JSON.
      // With two items the text is {"displayName":"s"},{"displayName":"s"}.
      for (int i = 0; i < items; ++i) text += std::string(i ? "," : "") + R"({"displayName":"s"})";
      text += "]}";
    }
    return text + "]}";
  }

  FakeMicrosoft fake;
  ImportSession session;
};

std::string header(const json::Value& request, std::string_view name) {
  for (const json::Value& pair : request.find("headers")->as_array()) {
    if (pair.as_array()[0].as_string() == name) return pair.as_array()[1].as_string();
  }
  return "<none>";
}

TEST_F(GraphReaderTest, ReadsListsTasksAndChecklistsPageByPageIntoImportedRecords) {
  // One list, two tasks or two checklist items a page: the two lists, the three tasks of Groceries
  // and the three items of Milk each need a second page, so paging is exercised at all three
  // levels.
  page_size(1, 2, 2);
  // The three tasks differ on purpose. Milk has all members set, Eggs has a fixed id with "/", "+"
  // and "=" in it, and Bread has members left out through "$omit" to show that they are optional.
  json::Value served = serve(R"([
    {"displayName":"Groceries","tasks":[
      {"title":"Milk","importance":"high","status":"completed",
       "dueDateTime":{"dateTime":"2024-05-17T00:00:00.0000000","timeZone":"UTC"},
       "body":{"content":"<p>2 l</p>","contentType":"html"},
       "checklistItems":[{"displayName":"Full fat","isChecked":true},{"displayName":"Organic"},{"displayName":"Glass"}]},
      {"id":"AQMkAD/slash+plus==","title":"Eggs","body":{"content":"Six","contentType":"text"}},
      {"title":"Bread","$omit":["body","importance","status"]}]},
    {"displayName":"Work","wellknownListName":"none","tasks":[]}])");
  auto lists = read();
  ASSERT_TRUE(lists) << lists.error();

  // The expected ids come from what was served, since the test gave none for the lists. A task's
  // import id is made from the list's id and the task's id together.
  const std::string groceries = served.as_array()[0].find("id")->as_string();
  const json::Array& tasks = served.as_array()[0].find("tasks")->as_array();
  ASSERT_EQ(lists->size(), 2u);
  const ImportedList& first = (*lists)[0];
  EXPECT_EQ(first.id, stable_import_id("list", {groceries}));
  EXPECT_EQ(first.title, "Groceries");
  ASSERT_EQ(first.tasks.size(), 3u);
  // Shows the conversions in one record: the due time is cut to its date, an HTML body is kept as
  // source under a heading line, a checked item gets the prefix "[x] ", and "high" and "completed"
  // become the two flags.
  EXPECT_EQ(first.tasks[0], (ImportedTask{stable_import_id("task", {groceries, tasks[0].find("id")->as_string()}),
                                          "Milk", "2024-05-17", "Original Microsoft note (HTML source):\n<p>2 l</p>",
                                          {"[x] Full fat", "Organic", "Glass"}, true, true}));
  // A plain text body is taken over without the heading that an HTML body gets, and a missing due
  // date becomes an empty string.
  EXPECT_EQ(first.tasks[1],
            (ImportedTask{stable_import_id("task", {groceries, "AQMkAD/slash+plus=="}), "Eggs", "", "Six", {}, false,
                          false}));
  EXPECT_EQ(first.tasks[2].title, "Bread");
  EXPECT_EQ(first.tasks[2].notes, "");
  EXPECT_EQ((*lists)[1].title, "Work");
  EXPECT_TRUE((*lists)[1].tasks.empty());

  json::Array sent = requests();
  // token, 2 list pages, tasks (2 pages), 3 checklists (the first over 2 pages), tasks of Work.
  ASSERT_EQ(sent.size(), 10u);
  const json::Value& token = sent[0];
  EXPECT_EQ(token.find("kind")->as_string(), "token");
  EXPECT_EQ(token.find("method")->as_string(), "POST");
  EXPECT_EQ(header(token, "Content-Type"), "application/x-www-form-urlencoded");
  std::vector<std::string> names;
  // The form is logged as an array of name and value pairs in the order sent, so this checks the
  // order of the fields as well as their presence.
  for (const json::Value& pair : token.find("form")->as_array()) names.push_back(pair.as_array()[0].as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "grant_type", "code", "code_verifier", "redirect_uri", "scope"}));
  EXPECT_EQ(str(token.find("form")->as_array()[4]), R"(["redirect_uri","http://localhost:50123"])");
  // The scope is built from the Graph base address, so a run with another base asks for another
  // scope.
  EXPECT_EQ(str(token.find("form")->as_array()[5]), "[\"scope\",\"" + fake.origin + "/Tasks.Read\"]");
  EXPECT_EQ(header(token, "User-Agent"), "<none>");

  std::vector<std::string> kinds;
  for (const json::Value& r : sent) kinds.push_back(r.find("kind")->as_string());
  // The order shows how the reader walks: all list pages first, then for one list all its task
  // pages, then the checklist of each of its tasks, and only then the next list.
  EXPECT_EQ(kinds, (std::vector<std::string>{"token", "lists", "lists", "tasks", "tasks", "checklistItems",
                                             "checklistItems", "checklistItems", "checklistItems", "tasks"}));
  // Starts at 1 because request 0 is the token exchange, which carries none of the Graph headers.
  for (size_t i = 1; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].find("url")->as_string());
    EXPECT_EQ(sent[i].find("method")->as_string(), "GET");
    EXPECT_EQ(header(sent[i], "Prefer"), "outlook.body-content-type=\"text\"");
    // rfind with position 0 can match only at the start, so a result of 0 means that the value
    // begins with this text.
    EXPECT_EQ(header(sent[i], "Authorization").rfind("Bearer eyJ", 0), 0u);
    EXPECT_EQ(header(sent[i], "Accept"), "<none>");
  }
  EXPECT_EQ(sent[1].find("url")->as_string(), "/v1.0/me/todo/lists");
  // The second list page is reached through the link in the first page's answer, so its address
  // carries the fake's skip token.
  EXPECT_NE(sent[2].find("url")->as_string().find("?$skiptoken="), std::string::npos);
  // A Graph id with "/" stays one segment; "+" and "=" are not encoded.
  EXPECT_EQ(sent[7].find("url")->as_string(), "/v1.0/me/todo/lists/" + groceries.substr(0, groceries.find('/')) +
                                                  "%2F" + groceries.substr(groceries.find('/') + 1) +
                                                  "/tasks/AQMkAD%2Fslash+plus==/checklistItems");
}

TEST_F(GraphReaderTest, AUserWithNoListsNeedsTwoRequests) {
  serve("[]");
  auto lists = read();
  ASSERT_TRUE(lists) << lists.error();
  EXPECT_TRUE(lists->empty());
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(GraphReaderTest, StatusesOfTheTokenRequestAndOfGraphHaveTheirMessages) {
  struct Case {
    const char* kind;
    int status;
    const char* message;
  };
  // Status 401 and 403 share the message about consent, 429 has its own, and the others put their
  // number into the general one. The same rules hold for the token request and for Graph.
  const Case cases[] = {
      {"token", 302, "Microsoft request failed (HTTP 302). No tasks were imported."},
      {"token", 400, "Microsoft request failed (HTTP 400). No tasks were imported."},
      {"token", 401, "Microsoft did not authorize read access. Check account consent or organizational policy."},
      {"lists", 302, "Microsoft request failed (HTTP 302). No tasks were imported."},
      {"lists", 403, "Microsoft did not authorize read access. Check account consent or organizational policy."},
      {"tasks", 429, "Microsoft is limiting requests. Please try again later."},
      {"tasks", 500, "Microsoft request failed (HTTP 500). No tasks were imported."},
      {"checklistItems", 503, "Microsoft request failed (HTTP 503). No tasks were imported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.status));
    // Clears the previous case's script and request log; otherwise sent.back() could show a
    // request of an earlier case.
    fake.command(R"({"op":"reset"})");
    // One task is needed so that the run gets as far as a checklist request, which the last case
    // scripts.
    serve("[" + list_of(1) + "]");
    // A 302 names a place that would answer: it is not followed.
    script(std::string(R"({"kind":")") + c.kind + "\"}",
           R"({"status":)" + std::to_string(c.status) + R"(,"headers":{"Location":")" + fake.origin +
               R"(/v1.0/me/todo/lists","Retry-After":"1"},"json":{"error":{"code":"x","message":"y"}}})");
    auto lists = read();
    ASSERT_FALSE(lists);
    EXPECT_EQ(lists.error(), c.message);
    json::Array sent = requests();
    EXPECT_EQ(sent.back().find("kind")->as_string(), c.kind) << "nothing is sent after a refused answer";
  }
}

TEST_F(GraphReaderTest, A2xxBodyCutOffMidwayCannotBeRead) {
  // One body serves all three kinds: it has an access_token for the token request and a value
  // array for the pages. Its content would be acceptable, so what fails the read is the break
  // after 1000 of 4000 bytes.
  for (const char* kind : {"token", "lists", "checklistItems"}) {
    SCOPED_TRACE(kind);
    fake.command(R"({"op":"reset"})");
    serve("[" + list_of(1) + "]");
    // The answer declares its whole length, then the connection breaks.
    script(std::string(R"({"kind":")") + kind + "\"}",
           R"({"json":{"access_token":"t","value":[]},"padTo":4000,"closeAfter":1000})");
    auto lists = read();
    ASSERT_FALSE(lists);
    EXPECT_EQ(lists.error(), "Could not read the Microsoft response.");
    EXPECT_EQ(requests().back().find("kind")->as_string(), kind) << "nothing is sent after a broken answer";
  }
}

TEST_F(GraphReaderTest, TheTokenAnswerMustCarryAnAccessTokenAndBeJson) {
  struct Case {
    const char* answer;
    const char* message;
  };
  // An empty token, a token of another type and an answer that is not an object all count as a
  // missing access_token. A body that does not parse, the empty one included, is an invalid
  // response instead.
  const Case cases[] = {
      {R"({"json":{"token_type":"Bearer","access_token":""}})", "Microsoft returned an item without access_token."},
      {R"({"json":{"token_type":"Bearer","access_token":7}})", "Microsoft returned an item without access_token."},
      {R"({"json":["access_token"]})", "Microsoft returned an item without access_token."},
      {R"({"body":"<html>sign in</html>"})", "Invalid response from Microsoft."},
      {R"({"body":""})", "Invalid response from Microsoft."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // There is no reset in this loop, as each script is used up by the one token request of its
    // case. The reads after the loop rely on that: they need the fake's own token answers.
    script(R"({"kind":"token"})", c.answer);
    auto lists = read();
    ASSERT_FALSE(lists);
    EXPECT_EQ(lists.error(), c.message);
  }
  // A code the identity platform refuses (here: redeemed twice) is its 400.
  SignInResult once = signed_in();
  serve("[]");
  // The first use of the code must succeed, or the failure of the second would not show that reuse
  // is the cause.
  ASSERT_TRUE(read_microsoft_lists(fake.config, once, session));
  auto again = read_microsoft_lists(fake.config, once, session);
  EXPECT_EQ(again.error(), "Microsoft request failed (HTTP 400). No tasks were imported.");
  SignInResult wrong_verifier = signed_in();
  // The code is fresh here and only the verifier differs from the one issued with it, so the
  // refusal comes from the verifier check.
  wrong_verifier.code_verifier = std::string(64, '0');
  EXPECT_EQ(read_microsoft_lists(fake.config, wrong_verifier, session).error(),
            "Microsoft request failed (HTTP 400). No tasks were imported.");
}

TEST_F(GraphReaderTest, ConnectionAndConfigurationFailuresHaveTheirMessages) {
  // Nothing listens on 127.10.255.255 (fakes draw their last octet from 1 to 254).
  const std::string nowhere = "https://127.10.255.255";
  struct Case {
    const char* name;
    // A pointer to member lets each row replace one field of an otherwise working configuration.
    std::string Config::*member;
    std::string value;
    const char* message;
  };
  const Case cases[] = {
      {"token endpoint unreachable", &Config::ms_token_url, nowhere + "/common/oauth2/v2.0/token",
       "Could not connect to Microsoft sign-in."},
      {"token endpoint over http", &Config::ms_token_url, "http://" + fake.origin.substr(8) + "/common/oauth2/v2.0/token",
       "Could not connect to Microsoft sign-in."},
      {"token endpoint not an address", &Config::ms_token_url, "token endpoint", "Could not connect to Microsoft sign-in."},
      {"Graph unreachable", &Config::graph_base, nowhere, "Could not connect to Microsoft Graph."},
      {"Graph base not an address", &Config::graph_base, "graph", "Invalid Graph configuration."},
      // The first address passes the page-address check too: it is never requested.
      {"Graph base over http", &Config::graph_base, "http://" + fake.origin.substr(8),
       "Unexpected Microsoft pagination link."},
      {"Graph base on another port", &Config::graph_base, fake.origin + ":8443", "Unexpected Microsoft pagination link."},
      {"roots file missing", &Config::tls_roots, "/nonexistent/roots.pem", "Could not prepare Microsoft connection."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.command(R"({"op":"reset"})");
    serve("[]");
    // Another Graph base means another scope, which the fake identity platform refuses: the token is scripted.
    script(R"({"kind":"token"})", R"({"json":{"token_type":"Bearer","access_token":"t"}})");
    // Works on a copy, so that the changed field does not carry over into the next case.
    Config config = fake.config;
    config.*c.member = c.value;
    auto lists = read(config);
    ASSERT_FALSE(lists);
    EXPECT_EQ(lists.error(), c.message);
    // The string_view makes this a comparison of text; two const char pointers would be compared
    // by address.
    if (std::string_view(c.message) == "Unexpected Microsoft pagination link.") {
      EXPECT_EQ(requests().size(), 1u) << "only the token request went out";
    }
  }
  // A server whose certificate no trusted root signed is no Microsoft.
  Config untrusted = fake.config;
  // The fake's certificate is signed by the root made for this run, which tls_roots names. Without
  // it the handshake fails, so the message is the one for a failed sign-in connection.
  untrusted.tls_roots.clear();
  EXPECT_EQ(read(untrusted).error(), "Could not connect to Microsoft sign-in.");
}

TEST_F(GraphReaderTest, PageLinksAreCheckedBeforeTheyAreFollowed) {
  const std::string lists = fake.origin + "/v1.0/me/todo/lists";
  struct Case {
    std::string next;  // the first page's "@odata.nextLink", as JSON
    const char* message;  // nullptr: read on to the second page
  };
  // A link that is no string or no absolute address is "Invalid"; one that parses but leads
  // elsewhere is "Unexpected". Elsewhere means another scheme, host, port or path, and also user
  // information, a fragment or a page already read. Paths are compared after dot segments are
  // resolved, encoded ones included: x/%2e%2e/lists becomes lists and passes, while
  // lists/../lists/%2e/ keeps a trailing slash and fails. The default port 443 is dropped, so the
  // last row names the first page again.
  const Case cases[] = {
      {"null", nullptr},
      {"\"" + lists + "?$skiptoken=abc\"", nullptr},
      {"5", "Invalid Microsoft pagination link."},
      {"{}", "Invalid Microsoft pagination link."},
      {"\"/v1.0/me/todo/lists?$skiptoken=abc\"", "Invalid Microsoft pagination link."},
      {"\"https://graph.example.test/v1.0/me/todo/lists?$skiptoken=abc\"", "Unexpected Microsoft pagination link."},
      {"\"mailto:someone@example.test\"", "Unexpected Microsoft pagination link."},
      {"\"" + lists + "/../lists/%2e/?$skiptoken=abc\"", "Unexpected Microsoft pagination link."},
      {"\"" + fake.origin + "/v1.0/me/todo/x/%2e%2e/lists?$skiptoken=abc\"", nullptr},
      {"\"http://" + lists.substr(8) + "?$skiptoken=abc\"", "Unexpected Microsoft pagination link."},
      {"\"" + fake.origin + ":8443/v1.0/me/todo/lists?$skiptoken=abc\"", "Unexpected Microsoft pagination link."},
      {"\"https://user@" + lists.substr(8) + "?$skiptoken=abc\"", "Unexpected Microsoft pagination link."},
      {"\"https://:secret@" + lists.substr(8) + "?$skiptoken=abc\"", "Unexpected Microsoft pagination link."},
      {"\"" + lists + "?$skiptoken=abc#top\"", "Unexpected Microsoft pagination link."},
      {"\"" + lists + "/?$skiptoken=abc\"", "Unexpected Microsoft pagination link."},
      {"\"" + lists + "\"", "Unexpected Microsoft pagination link."},
      {"\"" + fake.origin + ":443/v1.0/me/todo/lists\"", "Unexpected Microsoft pagination link."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    fake.command(R"({"op":"reset"})");
    // Matches the first page only, by its empty query. A link that is followed therefore gets the
    // fake's own answer, which ends the reading.
    script(R"({"kind":"lists","query":""})",
           R"({"json":{"@odata.context":"x","value":[],"@odata.nextLink":)" + c.next + "}}");
    auto read_lists = read();
    json::Array sent = requests();
    if (c.message) {
      ASSERT_FALSE(read_lists);
      EXPECT_EQ(read_lists.error(), c.message);
      // The two are the token request and the first list page.
      EXPECT_EQ(sent.size(), 2u) << "the link was not requested";
    } else {
      ASSERT_TRUE(read_lists) << read_lists.error();
      // A null link counts as no link, so the first page is also the last. A followed link adds a
      // third request.
      EXPECT_EQ(sent.size(), c.next == "null" ? 2u : 3u);
    }
  }

  // A link back to a page read earlier (not the one just read) ends the reading.
  fake.command(R"({"op":"reset"})");
  script(R"({"kind":"lists","query":"p=2"})",
         R"({"json":{"value":[],"@odata.nextLink":")" + lists + R"(?p=1"}})");
  script(R"({"kind":"lists","query":"p=1"})",
         R"({"json":{"value":[],"@odata.nextLink":")" + lists + R"(?p=2"}})");
  script(R"({"kind":"lists"})", R"({"json":{"value":[],"@odata.nextLink":")" + lists + R"(?p=1"}})");
  // The pages go from the bare address to p=1, then to p=2, whose link leads back to p=1.
  // Comparing a link with the page just read would not catch this, so the reader has to remember
  // each address it has visited.
  EXPECT_EQ(read().error(), "Unexpected Microsoft pagination link.");
  // The token, the bare address, p=1 and p=2; the second visit to p=1 is never sent.
  EXPECT_EQ(requests().size(), 4u);
}

TEST_F(GraphReaderTest, ACollectionSpansAtMostAThousandPages) {
  // One checklist item per page: 1000 pages are read, a 1001st is refused.
  page_size(100, 100, 1);
  serve("[" + list_of(1, 1000) + "]");
  auto lists = read();
  ASSERT_TRUE(lists) << lists.error();
  EXPECT_EQ((*lists)[0].tasks[0].steps.size(), 1000u);

  fake.command(R"({"op":"reset"})");
  page_size(100, 100, 1);
  serve("[" + list_of(1, 1001) + "]");
  // 1001 items would also break the limit of 1000 checklist items. The page limit answers first,
  // because the link to page 1001 is refused before the item on it is fetched.
  EXPECT_EQ(read().error(), "Unexpected Microsoft pagination link.");
}

TEST_F(GraphReaderTest, PagesNeedAValueArray) {
  // A missing value, a value of another type and a bare array all parse as JSON but are no page.
  // Each script is spent by one read, so the next round can set its own without a reset.
  for (const char* page : {R"({"@odata.context":"x"})", R"({"value":{}})", R"({"value":null})", "[]"}) {
    SCOPED_TRACE(page);
    script(R"({"kind":"lists"})", std::string(R"({"json":)") + page + "}");
    EXPECT_EQ(read().error(), "Invalid Microsoft list response.");
  }
  // The closing brace is missing, so the body fails in the parser, before its shape is looked at,
  // and gets the other message.
  script(R"({"kind":"lists"})", R"({"body":"{\"value\":[]"})");
  EXPECT_EQ(read().error(), "Invalid response from Microsoft.");
}

TEST_F(GraphReaderTest, ListCeilingAtAndOverTheLimit) {
  page_size(100, 100, 100);
  std::string lists = "[";
  for (int i = 0; i < 500; ++i) lists += std::string(i ? "," : "") + R"({"displayName":"L"})";
  serve(lists + "]");
  auto read_lists = read();
  ASSERT_TRUE(read_lists) << read_lists.error();
  // Exactly 500 lists are accepted; the limit is the last allowed number.
  EXPECT_EQ(read_lists->size(), 500u);

  fake.command(R"({"op":"reset"})");
  serve(lists + R"(,{"displayName":"one too many"}])");
  EXPECT_EQ(read().error(), "Too many items to import in a single session.");
  json::Array sent = requests();
  // The 501st list arrives on the sixth page of 100. The count is checked while lists are being
  // read, so the refusal comes before the first request for tasks.
  EXPECT_EQ(sent.size(), 7u) << "token and six list pages; no tasks were asked for";
}

TEST_F(GraphReaderTest, AllListsTogetherHoldAtMostFiveThousandTasks) {
  page_size(100, 1000, 100);
  // Each list alone stays under 5000. Only the running sum over both, 6000, passes the limit.
  serve("[" + list_of(3000) + "," + list_of(3000) + "]");
  EXPECT_EQ(read().error(), "Too many items to import in a single session.");
  EXPECT_EQ(requests().back().find("kind")->as_string(), "tasks") << "refused on the second list's tasks";

  fake.command(R"({"op":"reset"})");
  page_size(100, 1000, 100);
  // The empty third list shows that a sum of exactly 5000 is no error by itself: reading goes on
  // as long as no further task turns up.
  serve("[" + list_of(4000) + "," + list_of(1000) + "," + list_of(0) + "]");
  auto lists = read();
  ASSERT_TRUE(lists) << lists.error();
  EXPECT_EQ((*lists)[0].tasks.size() + (*lists)[1].tasks.size(), 5000u);

  fake.command(R"({"op":"reset"})");
  page_size(100, 1000, 100);
  // Same sum as before, but the third list now adds one task, which makes 5001.
  serve("[" + list_of(4000) + "," + list_of(1000) + "," + list_of(1) + "]");
  EXPECT_EQ(read().error(), "Too many items to import in a single session.");
}

TEST_F(GraphReaderTest, ATaskHoldsAtMostAThousandChecklistItems) {
  // Pages of 1000 items keep the number of pages at one or two, so the item limit is what is
  // tested and not the page limit.
  page_size(100, 100, 1000);
  // All tasks together have 1000 + 2 * 3 = 1006 items and are accepted, so the limit holds for
  // each task and not for the run.
  serve("[" + list_of(1, 1000) + "," + list_of(2, 3) + "]");
  auto lists = read();
  ASSERT_TRUE(lists) << lists.error();
  EXPECT_EQ((*lists)[0].tasks[0].steps.size(), 1000u);

  fake.command(R"({"op":"reset"})");
  page_size(100, 100, 1000);
  serve("[" + list_of(2, 3) + "," + list_of(1, 1001) + "]");
  EXPECT_EQ(read().error(), "Too many items to import in a single session.");
}

TEST_F(GraphReaderTest, AllAnswersOfARunShareOne40MiBBudget) {
  // 40 * 1024 * 1024 bytes.
  constexpr int64_t kBudget = 41943040;
  struct Case {
    int64_t token, lists;
    const char* message;  // nullptr: accepted
  };
  // The first two rows lie on either side of the limit: 2000 bytes of token answer plus the rest
  // of the budget is accepted, one byte more is not. The third shows that the token answer alone
  // can use up the budget.
  const Case cases[] = {
      {2000, kBudget - 2000, nullptr},
      {2000, kBudget - 2000 + 1, "Import exceeds the 40 MB response limit."},
      {kBudget + 1, 0, "Import exceeds the 40 MB response limit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lists);
    fake.command(R"({"op":"reset"})");
    script(R"({"kind":"token"})", R"({"json":{"token_type":"Bearer","access_token":"t"},"padTo":)" +
                                      std::to_string(c.token) + "}");
    // Zero marks the row whose token answer is already too long, so no list page will be asked for
    // and none is scripted.
    if (c.lists) {
      script(R"({"kind":"lists"})", R"({"json":{"value":[]},"padTo":)" + std::to_string(c.lists) + "}");
    }
    // The scripted token is no token the fake issued: only the scripted lists page answers.
    auto lists = read();
    if (c.message) {
      ASSERT_FALSE(lists);
      EXPECT_EQ(lists.error(), c.message);
    } else {
      ASSERT_TRUE(lists) << lists.error();
    }
  }
}

TEST_F(GraphReaderTest, MissingMembersNameTheMember) {
  struct Case {
    const char* lists;
    const char* message;
  };
  // A member that is left out, empty or of the wrong type gives the same message, which names the
  // member as it is called in the Graph answer. That is why lists and checklist items report
  // displayName but tasks report title.
  const Case cases[] = {
      {R"([{"$omit":["displayName"]}])", "Microsoft returned an item without displayName."},
      {R"([{"id":""}])", "Microsoft returned an item without id."},
      {R"([{"tasks":[{"$omit":["id"]}]}])", "Microsoft returned an item without id."},
      {R"([{"tasks":[{"title":""}]}])", "Microsoft returned an item without title."},
      {R"([{"tasks":[{"title":7}]}])", "Microsoft returned an item without title."},
      {R"([{"tasks":[{"checklistItems":[{"displayName":""}]}]}])", "Microsoft returned an item without displayName."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lists);
    fake.command(R"({"op":"reset"})");
    serve(c.lists);
    EXPECT_EQ(read().error(), c.message);
  }
  // An untitled task fails after its checklist was asked for.
  fake.command(R"({"op":"reset"})");
  serve(R"([{"tasks":[{"title":""}]}])");
  ASSERT_FALSE(read());
  // The title is checked only when the task's record is put together, after its steps have been
  // read.
  EXPECT_EQ(requests().back().find("kind")->as_string(), "checklistItems");
}

TEST_F(GraphReaderTest, ACancellationTakesEffectAtTheNextCheckpoint) {
  // Two lists with two tasks each leave plenty still to be requested, so a cancel without effect
  // would show as more than three requests.
  serve("[" + list_of(2) + "," + list_of(2) + "]");
  // The first tasks page is slow; the cancel comes while it is in flight.
  script(R"({"kind":"tasks"})", R"({"json":{"value":[{"id":"a","title":"A"}]},"delayMs":600})");
  // Cancel once the slow page has been asked for (token, lists, tasks), however busy the machine.
  std::thread cancel([this] {
    // The time limit ends the loop even if the run fails before its third request; without it,
    // join would wait forever.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (requests().size() < 3 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The slow answer is held back for 600 ms and the log is polled every 10 ms, so the flag is
    // normally set well before that answer arrives.
    session.cancelled.store(true);
  });
  auto lists = read();
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  cancel.join();
  ASSERT_FALSE(lists);
  EXPECT_EQ(lists.error(), "Import cancelled.");
  json::Array sent = requests();
  EXPECT_EQ(sent.size(), 3u) << "the request in flight was answered; nothing was sent after it";

  // Cancelled before the run: the token request goes out, no Graph page does.
  fake.command(R"({"op":"reset"})");
  serve("[]");
  // The session still has its flag from the first part, and the reader does not clear it. The
  // single request shows that the first checkpoint lies after the token exchange.
  EXPECT_EQ(read().error(), "Import cancelled.");
  EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
}  // namespace kelvory::microsoft
