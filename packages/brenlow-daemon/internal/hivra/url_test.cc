#include "internal/hivra/url.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/hivra/types.h"

namespace brenlow::hivra {
namespace {

TEST(DialURL, FormsTheJobChannelAddress) {
  struct Case {
    std::string base;
    std::vector<std::string> ids;
    std::string want, err;
  } cases[] = {
      {"https://h.example/api/",
       {"r1", "r2"},
       "wss://h.example/api/brenlow/ws?runtime_ids=r1%2Cr2"},
      {"HTTPS://h.example/api///", {"r1"}, "wss://h.example/api/brenlow/ws?runtime_ids=r1"},
      {"http://127.0.0.1:8080", {"r1"}, "ws://127.0.0.1:8080/brenlow/ws?runtime_ids=r1"},
      {"wss://h", {"a b", "c*"}, "wss://h/brenlow/ws?runtime_ids=a+b%2Cc%2A"},
      {"ws://h/x", {}, "ws://h/x/brenlow/ws?runtime_ids="},
      // The suffix lands inside a query or a fragment that the base carries.
      {"ws://h/x?token=a b&z=1", {"r1"}, "ws://h/x?runtime_ids=r1&token=a+b&z=1%2Fbrenlow%2Fws"},
      {"https://h/api#frag", {"r1"}, "wss://h/api?runtime_ids=r1#frag/brenlow/ws"},
      // Values of "runtime_ids" in the base are replaced.
      {"https://h/api?runtime_ids=old&runtime_ids=x", {"r1"}, "wss://h/api?runtime_ids=r1"},
      {"h.example/api", {"r1"}, "", "unsupported API base scheme \"\""},
      {"ftp://h/api", {"r1"}, "", "unsupported API base scheme \"ftp\""},
      {"https://h/%zz",
       {"r1"},
       "",
       "parse \"https://h/%zz/brenlow/ws\": invalid URL escape \"%zz\""},
      {"https://h:port/api",
       {"r1"},
       "",
       "parse \"https://h:port/api/brenlow/ws\": invalid port \":port\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    WSConn w;
    w.BaseURL = c.base;
    w.RuntimeIDs = c.ids;
    auto got = w.dialURL();
    EXPECT_EQ(got.err.Message(), c.err);
    EXPECT_EQ(got.value, c.want);
  }
}

TEST(RedactQuery, MasksTheTokenAndReencodesTheQuery) {
  EXPECT_EQ(redactQuery("wss://h/p?token=s3cret&runtime_ids=r1%2Cr2"),
            "wss://h/p?runtime_ids=r1%2Cr2&token=%2A%2A%2A");
  EXPECT_EQ(redactQuery("ws://h/p?runtime_ids=r1"), "ws://h/p?runtime_ids=r1");
  EXPECT_EQ(redactQuery("ws://h/p?b=2&a=1&bad=%zz"), "ws://h/p?a=1&b=2");
  EXPECT_EQ(redactQuery("ws://h:x/p?token=t"), "ws://h:x/p?token=t");  // does not parse
}

TEST(ResolveJobModel, TakesAnEmptyModelFromTheContextObject) {
  struct Case {
    std::string model, context, want;
  } cases[] = {
      {"", R"({"model":"gpt-5-codex"})", "gpt-5-codex"},
      {"", R"({"MODEL":"m2"})", "m2"},  // members match ignoring case
      {"mine", R"({"model":"gpt-5-codex"})", "mine"},
      {"", R"({"model":5})", ""},
      {"", R"("text")", ""},
      {"", "null", ""},
      {"", R"({"model":null})", ""},
      {"", "", ""},
      {"", R"({"other":1})", ""},
  };
  for (const auto& c : cases) {
    JobRequest job;
    job.Model = c.model;
    job.Context = c.context;
    resolveJobModel(job);
    EXPECT_EQ(job.Model, c.want) << c.context;
  }
}

TEST(StartKeepalive, SendsEachIntervalWhileActiveAndNothingAfterStop) {
  std::atomic<bool> active{true};
  std::atomic<int> sent{0};
  base::Event third;
  auto stop = startKeepalive(20ms, active, [&] {
    if (++sent == 3) third.Set();
  });
  ASSERT_TRUE(third.WaitFor(10s));
  stop();
  int after = sent.load();
  stop();  // a second call does nothing
  EXPECT_EQ(sent.load(), after);

  // Inactive at the tick: the thread ends without sending.
  active = false;
  std::atomic<int> later{0};
  auto stop2 = startKeepalive(5ms, active, [&] { ++later; });
  stop2();
  EXPECT_EQ(later.load(), 0);

  auto none = startKeepalive(0ms, active, [&] { ++later; });
  none();
  EXPECT_EQ(later.load(), 0);
}

TEST(WriteJSON, FailsAtOnceWithoutAConnection) {
  WSConn w;
  EXPECT_EQ(w.writeJSON(base::json::Value::Map({{"a", 1}})).Message(), "websocket not connected");
}

}  // namespace
}  // namespace brenlow::hivra
