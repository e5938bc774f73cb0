// The invoke key and the native checks on each message of the bridge.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "json/reader.h"
#include "platform/gtk/bridge.h"

namespace kelvory::platform {
namespace {

constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

TEST(InvokeKey, Z85MatchesTheReferenceVector) {
  const std::array<uint8_t, 8> hello{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  const std::array<uint8_t, 4> zeros{0, 0, 0, 0};
  const std::array<uint8_t, 4> ones{0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(z85_encode(zeros), "00000");
  EXPECT_EQ(z85_encode(ones), "%nSc0");
}

TEST(InvokeKey, TwentyCharactersFreshAtEveryCall) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    std::string key = make_invoke_key();
    ASSERT_EQ(key.size(), 20u);
    for (char c : key) ASSERT_NE(kZ85Alphabet.find(c), std::string_view::npos) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 50u);
}

TEST(BridgeScript, IsBridgeJsOfTheSourceTreeWithTheKeyAndTheAnswersAddressInPlaceOfTheirMarkers) {
  std::ifstream in(std::filesystem::path(KELVORY_SOURCE_DIR) / "src/platform/gtk/bridge.js", std::ios::binary);
  std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(source.empty());
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"__KELVORY_INVOKE_KEY__", "0123456789abcdefghij"}, {"__KELVORY_ANSWERS__", "kelvory://ipc/answer/"}}) {
    size_t marker = source.find(name);
    ASSERT_NE(marker, std::string::npos) << name;
    EXPECT_EQ(source.find(name, marker + 1), std::string::npos) << "one " << name << " only";
    source.replace(marker, name.size(), value);
  }
  EXPECT_EQ(bridge_script("0123456789abcdefghij"), source);
}

TEST(BridgeScript, CarriesTheKeyAndDefinesOnlyTheGlobalObject) {
  std::string script = bridge_script("KEY-abc.123:+=^!/*?&");
  EXPECT_NE(script.find("var key = 'KEY-abc.123:+=^!/*?&';"), std::string::npos);
  EXPECT_NE(script.find("'__KELVORY__'"), std::string::npos);
  EXPECT_NE(script.find("handlers.kelvory"), std::string::npos);
}

TEST(AnswerStore, EachAnswerIsGivenOutOnceUnderAFreshTicket) {
  AnswerStore answers;
  std::string first = answers.put("{\"a\":1}");
  std::string second = answers.put("[2]");
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_NE(first, second);
  EXPECT_EQ(answers.take(second), "[2]");
  EXPECT_EQ(answers.take(second), std::nullopt);
  EXPECT_EQ(answers.take(""), std::nullopt);
  EXPECT_EQ(answers.take(first), "{\"a\":1}");
}

TEST(AnswerStore, KeepsOnlyTheNewestAnswersThatNobodyFetched) {
  AnswerStore answers;
  std::vector<std::string> tickets;
  for (size_t i = 0; i < AnswerStore::kKept + 3; ++i) tickets.push_back(answers.put(std::to_string(i)));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(answers.take(tickets[i]), std::nullopt) << i;
  for (size_t i = 3; i < tickets.size(); ++i) EXPECT_EQ(answers.take(tickets[i]), std::to_string(i)) << i;
}

TEST(AnswerRequest, ServesTheTicketsTextOnceToThePageOriginAndNothingElse) {
  AnswerStore answers;
  std::string big(3 << 20, 'x');  // far beyond what a reply's script value carries safely
  std::string ticket = answers.put("\"" + big + "\"");
  PageAnswer served = serve_answer_request(answers, "/answer/" + ticket);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body.size(), big.size() + 2);
  ASSERT_FALSE(served.headers.empty());
  EXPECT_EQ(served.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  auto header = [&](const std::string& name) {
    for (const auto& [n, v] : served.headers) if (n == name) return v;
    return std::string();
  };
  EXPECT_EQ(header("Access-Control-Allow-Origin"), "kelvory://app");
  EXPECT_EQ(header("Cache-Control"), "no-store");

  for (const std::string& path : std::vector<std::string>{"/answer/" + ticket, "/answer/", "/" + ticket, "/index.html"}) {
    EXPECT_EQ(serve_answer_request(answers, path).status, 404) << path;
  }
}

const std::string kKey = "0123456789abcdefghij";
const std::string kPage = "kelvory://app/index.html";

TEST(PageCall, AcceptedCallKeepsNameAndArguments) {
  auto call = check_page_call(kPage, R"({"cmd":"edit_item","args":{"kind":"task","id":null},"key":")" + kKey + "\"}", kKey);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->cmd, "edit_item");
  EXPECT_EQ(call->args, *json::parse(R"({"id":null,"kind":"task"})"));
}

TEST(PageCall, MissingArgumentsBecomeAnEmptyObjectOthersPassUnchanged) {
  auto missing = check_page_call(kPage, R"({"cmd":"get_state","key":")" + kKey + "\"}", kKey);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->args, json::Value(json::Object{}));
  // The dispatcher's convention judges arguments that are no object.
  auto array = check_page_call(kPage, R"({"cmd":"get_state","args":[1],"key":")" + kKey + "\"}", kKey);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->args, *json::parse("[1]"));
}

TEST(PageCall, RefusedWithoutTheKeyOrFromAnotherPage) {
  const std::string refused = "The call was refused: it did not come from the application's page.";
  const std::string good = R"({"cmd":"get_state","args":{},"key":")" + kKey + "\"}";
  struct Case {
    const char* name;
    std::string uri;
    std::string message;
  } cases[] = {
      {"wrong key", kPage, R"({"cmd":"get_state","args":{},"key":"0123456789abcdefghiJ"})"},
      {"key prefix", kPage, R"({"cmd":"get_state","args":{},"key":"0123456789"})"},
      {"no key", kPage, R"({"cmd":"get_state","args":{}})"},
      {"key not a string", kPage, R"({"cmd":"get_state","args":{},"key":1})"},
      {"not an object", kPage, R"(["get_state"])"},
      {"not JSON", kPage, ""},
      {"other origin", "https://example.com/index.html", good},
      {"host with the origin as prefix", "kelvory://app.example.com/index.html", good},
      {"longer host", "kelvory://apple/index.html", good},
      {"origin without a path", "kelvory://app", good},
      {"no page", "", good},
  };
  for (const Case& c : cases) {
    auto call = check_page_call(c.uri, c.message, kKey);
    ASSERT_FALSE(call) << c.name;
    EXPECT_EQ(call.error(), refused) << c.name;
  }
}

TEST(PageCall, ACallWithTheKeyButNoCommandNameIsRefused) {
  for (const std::string& message : {R"({"args":{},"key":")" + kKey + "\"}",
                                     R"({"cmd":7,"args":{},"key":")" + kKey + "\"}"}) {
    auto call = check_page_call(kPage, message, kKey);
    ASSERT_FALSE(call) << message;
    EXPECT_EQ(call.error(), "The call names no command.");
  }
}

}  // namespace
}  // namespace kelvory::platform
