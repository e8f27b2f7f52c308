/*
 * Checks the structured logger from three sides: the text FormatRecord builds (quoting, each Attr
 * value type, each level word), the lines a test sink receives, and the bytes that reach standard
 * error when no sink is set. The sink tests use LogSinkTest. Its SetUp installs a sink that
 * collects lines under a mutex, and its TearDown passes a null sink so later tests write to
 * standard error again. WithoutPrefix checks and strips the time stamp so the rest of each line
 * can be compared exactly. The threaded tests check that lines arrive whole, never overlap, and
 * keep each thread's own order.
 */
#include "internal/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenlow::base::log {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The line without its "2026/12/16 12:55:47 " prefix, which must have that shape; "?" when not.
std::string WithoutPrefix(const std::string& line) {
  // Each d stands for one ASCII digit and every other character must match exactly, so a short or
  // differently punctuated stamp yields "?" and the following comparison fails visibly.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return "?";
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    if (!ok) return "?";
  }
  return line.substr(kShape.size());
}

// Each case is a single attribute value, and want is what follows "k=". A bare value equals its
// input, while a quoted one shows the escape form; for example, a NUL byte becomes \x00 and DEL
// becomes \x7f.
TEST(FormatRecordTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string value;
    std::string want;  // as written after "k="
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {R"(C:\dir\x)", R"(C:\dir\x)"},   // a backslash alone stays bare
      {"del\x7f", R"("del\x7f")"},      // DEL is a control character too
      {"csi\u009b", R"("csi\u009b")"},  // and so are the C1 controls
      {"https://h/p?a=1", R"("https://h/p?a=1")"},
      {"caf\u00e9-\u4e16\u754c", "caf\u00e9-\u4e16\u754c"},
      {"\u00a0", R"("\u00a0")"},
      {"x\u3000", R"("x\u3000")"},
      {"\u200b", R"("\u200b")"},
      {"\xff", R"("\xff")"},
      {"\ufffd", "\"\ufffd\""},  // U+FFFD reads like invalid UTF-8 and is quoted, though kept
  };
  for (const auto& c : cases) {
    // The value is streamed after a failure so the failing case can be identified.
    EXPECT_EQ(FormatRecord(Level::Info, "m", {{"k", c.value}}), "INFO m k=" + c.want) << c.value;
  }
  // Keys follow the same rule; the message is never quoted.
  EXPECT_EQ(FormatRecord(Level::Warn, "websocket disconnected; reconnecting a=b \"q\"",
                         {{"my key", "v"}, {"", "v"}}),
            R"(WARN websocket disconnected; reconnecting a=b "q" "my key"=v ""=v)");
}

// One record exercises every Attr constructor, so a change to any overload's printing fails here.
// A list of two items contains a blank and is therefore quoted, while a one-item list and an empty
// list stay bare. The chrono values show FormatDuration's forms: 1500 ns becomes 1.5 with the
// micro sign, and six hours keeps zero minutes and seconds.
TEST(FormatRecordTest, PrintsEveryValueType) {
  const std::vector<std::string> providers{"claude", "codex"};
  const std::vector<std::string> one{"claude"};
  const std::vector<std::string> none;
  const std::string owned = "abc";
  EXPECT_EQ(FormatRecord(Level::Info, "job started",
                         {{"job_id", owned},
                          {"provider", "claude"},
                          {"view", std::string_view("sv")},
                          {"n", 42},
                          {"neg", -7},
                          {"long", 1234567890123L},
                          {"min", std::numeric_limits<long long>::min()},
                          {"u", 7u},
                          {"size", std::numeric_limits<size_t>::max()},
                          {"ok", true},
                          {"dry", false},
                          {"uptime", Duration(seconds(90))},
                          {"tiny", nanoseconds(1500)},
                          {"interval", hours(6)},
                          {"providers", providers},
                          {"one", one},
                          {"none", none},
                          {"error", New("dial: connection refused")},
                          {"bare", New("boom")},
                          {"nil", Error()}}),
            "INFO job started job_id=abc provider=claude view=sv n=42 neg=-7 long=1234567890123 "
            "min=-9223372036854775808 u=7 size=18446744073709551615 ok=true dry=false "
            "uptime=1m30s tiny=1.5\u00b5s interval=6h0m0s providers=\"[claude codex]\" "
            "one=[claude] none=[] error=\"dial: connection refused\" bare=boom nil=<nil>");
}

TEST(FormatRecordTest, LevelWords) {
  // FormatRecord still formats DEBUG; only Log drops records below INFO, which the sink tests
  // check.
  EXPECT_EQ(FormatRecord(Level::Debug, "m", {}), "DEBUG m");
  EXPECT_EQ(FormatRecord(Level::Info, "m", {}), "INFO m");
  EXPECT_EQ(FormatRecord(Level::Warn, "m", {}), "WARN m");
  EXPECT_EQ(FormatRecord(Level::Error, "m", {}), "ERROR m");
}

// Collects the lines given to the sink and restores standard error afterwards.
class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines() copies under the same mutex, so a reader never sees the vector while a sink call is
    // adding to it.
    SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Restores standard error, so a sink that captures this fixture's members is not called after
  // the fixture is gone.
  void TearDown() override { SetSink(nullptr); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogSinkTest, WritesInfoAndAboveWithLocalTimePrefix) {
  // A zone far from UTC, so that a UTC time stamp would show.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  // In POSIX TZ syntax XYZ-14 is 14 hours ahead of UTC, and tzset makes the C library's local-time
  // functions, mktime below included, use it.
  setenv("TZ", "XYZ-14", 1);
  tzset();
  // before and after bracket the records to the whole second, so every stamp read back must fall
  // between them; a stamp written in UTC would be 14 hours off and fail.
  std::time_t before = std::time(nullptr);
  // This Debug record and the one written through Log(Level::Debug) must both be dropped, which
  // leaves exactly three lines.
  Debug("hidden", {{"k", 1}});
  Info("job started", {{"job_id", "abc"}, {"provider", "claude"}});
  Warn("heartbeat auth failed");
  LogError("job failed", {{"error", New("exit status 1")}});
  Log(Level::Debug, "hidden too");
  std::time_t after = std::time(nullptr);

  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string want[] = {
      "INFO job started job_id=abc provider=claude\n",
      "WARN heartbeat auth failed\n",
      "ERROR job failed error=\"exit status 1\"\n",
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(WithoutPrefix(lines[i]), want[i]);
    std::tm tm{};
    // strptime reads only the leading date and time and ignores the rest of the line. Setting
    // tm_isdst to -1 lets mktime decide daylight saving itself.
    ASSERT_NE(strptime(lines[i].c_str(), "%Y/%m/%d %H:%M:%S", &tm), nullptr);
    tm.tm_isdst = -1;
    std::time_t stamp = std::mktime(&tm);  // read back as local time
    EXPECT_GE(stamp, before) << lines[i];
    EXPECT_LE(stamp, after) << lines[i];
  }
  // The previous TZ is put back, or removed if it was unset, so later tests see the original zone.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Sixteen threads log 200 records each through a sink that counts the calls currently inside it. A
// nonzero count on entry means two calls overlapped.
TEST_F(LogSinkTest, ConcurrentRecordsStayWholeLines) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 200;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  SetSink([&](std::string_view line) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The 100-byte pad lengthens each line, so a line that is cut or mixed with another fails
        // the exact tail comparison below.
        Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(100, 'x')}});
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_FALSE(overlapped);
  const std::string pad = " pad=" + std::string(100, 'x') + "\n";
  std::map<int, int> next;  // per thread, the next i expected: each thread's lines keep their order
  for (const std::string& line : Lines()) {
    int t = -1, i = -1, used = 0;
    std::string rest = WithoutPrefix(line);
    // %n stores how many characters the scan consumed, so the remainder after i can be compared
    // exactly with the pad and the line feed. A return value of 2 means both numbers were read.
    ASSERT_EQ(std::sscanf(rest.c_str(), "INFO tick thread=%d i=%d%n", &t, &i, &used), 2) << line;
    ASSERT_EQ(rest.substr(static_cast<size_t>(used)), pad) << line;
    // next[t]++ checks and advances in one step: thread t's first line must carry i = 0, its
    // second i = 1, and so on.
    EXPECT_EQ(i, next[t]++);
  }
  // Together with the per-thread order, these checks show that each of the 3200 records arrived
  // exactly once.
  EXPECT_EQ(next.size(), static_cast<size_t>(kThreads));
  for (const auto& [t, n] : next) EXPECT_EQ(n, kPerThread) << t;
}

// Without a sink the lines go to standard error, each in one piece even from many threads.
TEST(LogStderrTest, ManyThreadsWriteWholeLines) {
  // mkstemp replaces the six X characters with a unique name and opens the file. Unlinking it at
  // once leaves the open descriptor as the only reference, so no file stays behind.
  char path[] = "/tmp/brenlow-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  // Flushing stdio first keeps earlier buffered output from landing in the temporary file after
  // dup2 swaps the descriptor.
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // From here on, descriptor 2 refers to the temporary file until the saved duplicate restores it.
  ASSERT_GE(dup2(fd, STDERR_FILENO), 0);

  // A null sink sends lines to standard error, which is now the temporary file.
  SetSink(nullptr);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each line carries 3000 bytes of padding, and 8 threads write 100 lines each, so the
        // check below covers large lines written in parallel.
        Warn("slow",
             {{"thread", t}, {"elapsed", milliseconds(1500)}, {"pad", std::string(3000, 'y')}});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Written after all threads finish, this Debug record must not appear; the exact count at the
  // end confirms that.
  Debug("never");

  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[65536];
  // fd shares its file offset with the writes made through standard error, so it is rewound before
  // reading.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);

  // 1500 ms is at least one second, so it takes the seconds form with fraction digits: 1.5s.
  const std::string tail = " elapsed=1.5s pad=" + std::string(3000, 'y');
  size_t count = 0;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    // Every line, including the last, must end with a line feed.
    ASSERT_NE(end, std::string::npos) << "last line unterminated";
    std::string line = out.substr(start, end - start);
    int t = -1, used = 0;
    std::string rest = WithoutPrefix(line);
    ASSERT_EQ(std::sscanf(rest.c_str(), "WARN slow thread=%d%n", &t, &used), 1)
        << line.substr(0, 80);
    EXPECT_EQ(rest.substr(static_cast<size_t>(used)), tail) << line.substr(0, 80);
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kPerThread));
}

// A message that already ends with a line feed gets no second one. A line feed inside the message
// is kept raw, because the message is never quoted, and the attributes follow it.
TEST_F(LogSinkTest, MessageEndingTheLineGetsNoSecondLineFeed) {
  Info("done\n");
  Info("multi\nline", {{"k", "v"}});
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" INFO done\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" INFO multi\nline k=v\n")) << lines[1];
}

}  // namespace
}  // namespace brenlow::base::log
