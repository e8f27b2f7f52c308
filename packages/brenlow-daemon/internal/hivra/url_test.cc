#include <gtest/gtest.h>

#include <atomic>

#include "internal/hivra/types.h"
#include "internal/hivra/types_internal.h"
#include "internal/testsupport/process.h"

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

using testsupport::ThreadCount;

TEST(Keepalives, SendsEachIntervalWhileActiveAndNothingAfterStop) {
  Keepalives k;
  std::atomic<bool> active{true};
  std::atomic<int> sent{0};
  base::Event third;
  auto stop = k.Start(20ms, active, [&] {
    if (++sent == 3) third.Set();
  });
  ASSERT_TRUE(third.WaitFor(10s));
  stop();
  int after = sent.load();
  stop();  // a second call does nothing
  EXPECT_EQ(sent.load(), after);

  // Inactive at the tick: nothing is sent, then or later.
  active = false;
  std::atomic<int> later{0};
  auto stop2 = k.Start(5ms, active, [&] { ++later; });
  auto none = k.Start(0ms, active, [&] { ++later; });
  none();
  auto probe_active = std::atomic<bool>{true};
  base::Event probed;
  auto probe = k.Start(30ms, probe_active, [&] { probed.Set(); });  // a tick well after stop2's
  ASSERT_TRUE(probed.WaitFor(10s));
  probe();
  stop2();
  EXPECT_EQ(later.load(), 0);
}

// Many jobs at once share the one timer and one sender thread. Stopped at random points, some of
// them while their call is under way, none has a call running or made once its stop returned.
TEST(Keepalives, ManyJobsShareOneThreadAndStopWaitsForTheCallUnderWay) {
  constexpr int kJobs = 100;
  {
    auto t = base::AfterFunc(1ms, [] {});  // the shared timer thread lives for the process
  }
  const int threads = ThreadCount();
  Keepalives k;
  struct Job {
    std::atomic<bool> active{true};
    std::atomic<int> sent{0};
    std::atomic<int> inside{0};
    std::function<void()> stop;
  };
  std::vector<Job> jobs(kJobs);
  std::atomic<int> reached{0};
  base::Event all;
  for (auto& j : jobs) {
    j.stop = k.Start(2ms, j.active, [&] {
      ++j.inside;
      // A write that takes a while, as one behind a busy socket does.
      for (auto until = base::Clock::now() + 200us; base::Clock::now() < until;) {
      }
      if (++j.sent == 2 && ++reached == kJobs) all.Set();
      --j.inside;
    });
  }
  ASSERT_TRUE(all.WaitFor(30s));
  EXPECT_LE(ThreadCount(), threads + 1);
  for (auto& j : jobs) {
    j.stop();
    EXPECT_EQ(j.inside.load(), 0);
    j.active = false;
  }
  std::vector<int> counts;
  for (auto& j : jobs) counts.push_back(j.sent.load());
  // Ticks still pending when the stops came would have fallen before a probe's second one.
  std::atomic<bool> probe_active{true};
  std::atomic<int> probed{0};
  base::Event twice;
  auto probe = k.Start(2ms, probe_active, [&] {
    if (++probed == 2) twice.Set();
  });
  ASSERT_TRUE(twice.WaitFor(10s));
  probe();
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(jobs[i].sent.load(), counts[i]) << i;
}

TEST(WriteJSON, FailsAtOnceWithoutAConnection) {
  WSConn w;
  EXPECT_EQ(w.writeJSON(base::json::Value::Map({{"a", 1}})).Message(), "websocket not connected");
}

}  // namespace
}  // namespace brenlow::hivra
