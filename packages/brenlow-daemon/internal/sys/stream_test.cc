#include "internal/sys/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/sys/process.h"

namespace brenlow::sys {
namespace {

using namespace std::chrono_literals;

PipeEnds MustPipe() {
  auto p = Pipe();
  EXPECT_TRUE(p.ok()) << p.err.Message();
  return std::move(p.value);
}

// Runs fn on a thread and tells whether it returned within the bound.
class Background {
 public:
  explicit Background(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          fn();
          done_.Set();
        }) {}
  ~Background() { thread_.join(); }
  bool EndsWithin(base::Duration bound) { return done_.WaitFor(bound); }
  bool Ended() const { return done_.IsSet(); }

 private:
  base::Event done_;
  std::thread thread_;
};

// ---- StopSignal ----

TEST(StopSignal, EndsAReadThatNobodyElseWouldEnd) {
  enum class How { kStop, kContext, kAfterContext, kIdleAfterContext };
  for (How how : {How::kStop, How::kContext, How::kAfterContext, How::kIdleAfterContext}) {
    SCOPED_TRACE(static_cast<int>(how));
    PipeEnds p = MustPipe();  // the write end stays open: the read never ends by itself
    StopSignal stop;
    ASSERT_FALSE(stop.Open());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (how == How::kContext) stop.StopWhen(ctx);
    if (how == How::kAfterContext) stop.StopAfter(ctx, 100ms);
    if (how == How::kIdleAfterContext) stop.StopWhenIdleAfter(ctx, 100ms, p.read.get());
    base::Error err;
    std::string got;
    Background reader(
        [&] { err = CopyStream(p.read.get(), &stop, [&](std::string_view c) { got.append(c); }); });
    ASSERT_FALSE(WriteAll(p.write.get(), "before"));
    EXPECT_FALSE(reader.EndsWithin(50ms));
    const auto t0 = base::Clock::now();
    if (how == How::kStop) stop.Stop();
    if (how != How::kStop) cancel();
    EXPECT_TRUE(reader.EndsWithin(10s));
    if (how == How::kAfterContext || how == How::kIdleAfterContext) {
      EXPECT_GE(base::Clock::now() - t0, 100ms);
    }
    EXPECT_TRUE(stop.Stopped());
    EXPECT_EQ(err, ErrStopped);
    EXPECT_EQ(got, "before");
    cancel();
  }
}

// Bytes that wait in the stream hold the stop off for as long as nobody reads them; once they
// have been read, the stop comes.
TEST(StopSignal, WhenIdleWaitsForTheBytesToBeRead) {
  PipeEnds p = MustPipe();
  ASSERT_FALSE(WriteAll(p.write.get(), "written before the end"));
  StopSignal stop;
  ASSERT_FALSE(stop.Open());
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // the child has exited
  stop.StopWhenIdleAfter(ended, 10ms, p.read.get());
  std::this_thread::sleep_for(300ms);  // many looks past the grace
  EXPECT_FALSE(stop.Stopped());
  char buf[64];
  ASSERT_EQ(::read(p.read.get(), buf, sizeof buf), 22);
  for (int i = 0; i < 2000 && !stop.Stopped(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stop.Stopped());
}

TEST(StopSignal, GoesQuietlyWhenDestroyedBeforeItsContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  for (int i = 0; i < 50; ++i) {
    StopSignal stop;
    ASSERT_FALSE(stop.Open());
    stop.StopAfter(ctx, 1ms);
    stop.StopWhen(ctx);
  }
  cancel();  // none of the callbacks or timers of the destroyed signals may run now
  StopSignal ended;
  ASSERT_FALSE(ended.Open());
  ended.StopAfter(ctx, 0ms);  // an ended context starts the grace at once
  for (int i = 0; i < 1000 && !ended.Stopped(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended.Stopped());
}

// ---- Reading ----

TEST(SplitLines, LinesSinkStopAndLimits) {
  struct Case {
    std::string name, input;
    size_t max;
    int refuse_after;  // the sink returns false on this line (1-based); 0: never
    std::vector<std::string> lines;
    base::Error err;
  } cases[] = {
      {"plain", "a\nb\r\n\nlast", 64, 0, {"a", "b", "", "last"}, {}},
      {"sink ends it", "a\nb\nc\n", 64, 2, {"a", "b"}, {}},
      {"line fits with its newline",
       std::string(15, 'x') + "\n",
       16,
       0,
       {std::string(15, 'x')},
       {}},
      {"line too long", "ok\n" + std::string(16, 'x') + "\nafter\n", 16, 0, {"ok"}, ErrLineTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeEnds p = MustPipe();
    ASSERT_FALSE(WriteAll(p.write.get(), c.input));
    p.write.Close();
    std::vector<std::string> lines;
    base::Error err = SplitLines(
        p.read.get(), nullptr,
        [&](std::string_view line) {
          lines.emplace_back(line);
          return c.refuse_after == 0 || static_cast<int>(lines.size()) < c.refuse_after;
        },
        4, c.max);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(err, c.err) << err.Message();
    // What was not split is the caller's to throw away.
    EXPECT_FALSE(CopyStream(p.read.get(), nullptr, nullptr));
  }
}

// The lines of each read come together, as SplitLines gives them one by one, also while the
// buffer grows from a few bytes (the views of a batch stay valid until the sink returns).
TEST(SplitLineBatches, GivesSplitLinesLinesAReadAtATime) {
  struct Case {
    std::string name, input;
    size_t max;
    base::Error err;
  } cases[] = {
      {"plain", "a\nb\r\n\nlast", 64, {}},
      {"lines longer than the first buffer",
       "abcdefgh\nij\n" + std::string(40, 'k') + "\nl\n",
       64,
       {}},
      {"line too long", "ok\n" + std::string(16, 'x') + "\nafter\n", 16, ErrLineTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input in a pipe of its own for each way of splitting it.
    std::vector<std::string> want, lines;
    PipeEnds first = MustPipe(), second = MustPipe();
    for (PipeEnds* p : {&first, &second}) {
      ASSERT_FALSE(WriteAll(p->write.get(), c.input));
      p->write.Close();
    }
    const base::Error want_err = SplitLines(
        first.read.get(), nullptr,
        [&](std::string_view line) {
          want.emplace_back(line);
          return true;
        },
        4, c.max);
    const base::Error err = SplitLineBatches(
        second.read.get(), nullptr,
        [&](std::span<const std::string_view> batch) {
          EXPECT_FALSE(batch.empty());
          for (std::string_view line : batch) lines.emplace_back(line);
          return true;
        },
        4, c.max);
    EXPECT_EQ(lines, want);
    EXPECT_EQ(err, c.err) << err.Message();
    EXPECT_EQ(want_err, c.err) << want_err.Message();
  }
}

TEST(CopyStream, ReadErrorIsReported) {
  StopSignal stop;
  ASSERT_FALSE(stop.Open());
  // A folder opens for reading but cannot be read.
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  base::Error err = CopyStream(dir.get(), &stop, nullptr);
  EXPECT_EQ(err.Message(), "read |0: is a directory");
}

TEST(StreamCopier, CopiesOnItsThreadUntilTheEnd) {
  PipeEnds p = MustPipe();
  std::string got;
  {
    StreamCopier copier;
    copier.Start(std::move(p.read), nullptr, [&](std::string_view c) { got.append(c); });
    std::string big(1 << 20, 'z');
    ASSERT_FALSE(WriteAll(p.write.get(), big));
    p.write.Close();
    EXPECT_TRUE(copier.Done().WaitFor(10s));
  }
  EXPECT_EQ(got.size(), 1u << 20);
}

TEST(BoundedBuffer, KeepsTheFirstOrTheLastBytes) {
  struct Case {
    BoundedBuffer::Keep keep;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {BoundedBuffer::Keep::kFirst, {"abc", "defg", "h"}, "abcde"},
      {BoundedBuffer::Keep::kFirst, {"ab"}, "ab"},
      {BoundedBuffer::Keep::kLast, {"abc", "defg", "h"}, "defgh"},
      {BoundedBuffer::Keep::kLast, {"abcdefghij"}, "fghij"},
      {BoundedBuffer::Keep::kLast, {"ab", "c"}, "abc"},
      {BoundedBuffer::Keep::kLast, {"abcd", "efghijkl", "m"}, "ijklm"},
  };
  for (const auto& c : cases) {
    BoundedBuffer b(5, c.keep);
    for (const auto& w : c.writes) EXPECT_EQ(b.Write(w), w.size());
    EXPECT_EQ(b.String(), c.want);
  }
}

// The edges of the limit, for the last bytes (the app-server's error tail keeps them): a write
// of exactly the limit, one byte past it, and a limit of nothing.
TEST(BoundedBuffer, KeepsTheLastBytesAtTheEdgesOfTheLimit) {
  struct Case {
    size_t limit;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {4, {"abcd"}, "abcd"},     {4, {"abcd", "e"}, "bcde"}, {4, {"a", "bcde"}, "bcde"},
      {4, {"", "ab", ""}, "ab"}, {0, {"abc", "d"}, ""},
  };
  for (const auto& c : cases) {
    BoundedBuffer b(c.limit, BoundedBuffer::Keep::kLast);
    for (const auto& w : c.writes) EXPECT_EQ(b.Write(w), w.size());
    EXPECT_EQ(b.String(), c.want) << c.limit << " " << c.want;
  }
}

// ---- ChildInput ----

// A pipe whose reader never reads: writes of more than the pipe holds block.
struct StuckInput {
  PipeEnds p = MustPipe();
  ChildInput in;
  StuckInput() { EXPECT_FALSE(in.Open(std::move(p.write))); }
  // Waits until a writer has filled the pipe, and so waits for room.
  bool Full() {
    const int size = ::fcntl(p.read.get(), F_GETPIPE_SZ);
    for (int i = 0; i < 3000; ++i) {
      int queued = 0;
      if (::ioctl(p.read.get(), FIONREAD, &queued) == 0 && queued >= size) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(ChildInput, TheContextsEndFreesABlockedWriteAndAWaitForTheLock) {
  StuckInput s;
  auto [ctx1, cancel1] = base::WithCancel(base::Context::Background());
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  base::Error err1, err2;
  Background first([&, &ctx1 = ctx1] { err1 = s.in.Write(ctx1, std::string(4 << 20, 'a')); });
  ASSERT_TRUE(s.Full());
  // A second writer waits for the first one's lock; its own context frees it.
  Background second([&, &ctx2 = ctx2] { err2 = s.in.Write(ctx2, "b\n"); });
  EXPECT_FALSE(second.EndsWithin(50ms));
  cancel2();
  EXPECT_TRUE(second.EndsWithin(10s));
  EXPECT_EQ(err2, base::Canceled);
  EXPECT_FALSE(first.Ended());
  cancel1();
  EXPECT_TRUE(first.EndsWithin(10s));
  EXPECT_EQ(err1, base::Canceled);
  // A deadline frees it the same way.
  auto [deadline_ctx, cancel3] = base::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_EQ(s.in.Write(deadline_ctx, std::string(4 << 20, 'c')), base::DeadlineExceeded);
  cancel3();
}

TEST(ChildInput, BrokenPipeIsTheWriteErrorOnlyWhileTheContextLives) {
  for (bool ended : {false, true}) {
    SCOPED_TRACE(ended);
    PipeEnds p = MustPipe();
    ChildInput in;
    ASSERT_FALSE(in.Open(std::move(p.write)));
    p.read.Close();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (ended) cancel();  // as when the end of the context killed the reader
    base::Error err = in.Write(ctx, "line\n");
    if (ended) {
      EXPECT_EQ(err, base::Canceled);
    } else {
      EXPECT_EQ(err.Message(), "write |1: broken pipe");
    }
    cancel();
  }
}

TEST(ChildInput, CloseGivesAWriteInProgressItsGraceThenAbandonsIt) {
  // Finished within the grace: the reader drains while Close waits.
  {
    PipeEnds p = MustPipe();
    ChildInput in;
    ASSERT_FALSE(in.Open(std::move(p.write)));
    base::Error err;
    const std::string data(1 << 20, 'd');
    Background writer([&] { err = in.Write(base::Context::Background(), data); });
    std::string got;
    std::atomic<size_t> received{0};
    Background reader([&] {
      (void)CopyStream(p.read.get(), nullptr, [&](auto c) {
        got += c;
        received += c.size();
      });
    });
    while (received.load() == 0) std::this_thread::sleep_for(1ms);  // the write is under way
    in.Close(30s);
    EXPECT_TRUE(writer.EndsWithin(10s));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(reader.EndsWithin(10s));  // Close closed the input: the reader saw its end
    EXPECT_EQ(got, data);
  }
  // Never read: abandoned after the grace.
  {
    StuckInput s;
    base::Error err;
    Background writer(
        [&] { err = s.in.Write(base::Context::Background(), std::string(1 << 20, 'x')); });
    ASSERT_TRUE(s.Full());
    const auto t0 = base::Clock::now();
    s.in.Close(100ms);
    EXPECT_GE(base::Clock::now() - t0, 100ms);
    EXPECT_TRUE(writer.EndsWithin(10s));
    EXPECT_EQ(err.Message(), "write |1: file already closed");
    EXPECT_EQ(s.in.Write(base::Context::Background(), "x").Message(),
              "write |1: file already closed");
  }
}

TEST(ChildInput, LinesOfManyWritersNeverInterleave) {
  PipeEnds p = MustPipe();
  ChildInput in;
  ASSERT_FALSE(in.Open(std::move(p.write)));
  std::string got;
  Background reader([&] { (void)CopyStream(p.read.get(), nullptr, [&](auto c) { got += c; }); });
  constexpr int kWriters = 4, kLines = 20;
  {
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const std::string line = std::string(100000, static_cast<char>('a' + w)) + "\n";
        for (int i = 0; i < kLines; ++i) EXPECT_FALSE(in.Write(base::Context::Background(), line));
      });
    }
    for (auto& t : writers) t.join();
  }
  in.Close();
  ASSERT_TRUE(reader.EndsWithin(10s));
  size_t lines = 0;
  for (size_t at = 0; at < got.size(); ++lines) {
    size_t nl = got.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    ASSERT_EQ(nl - at, 100000u);
    EXPECT_EQ(got.find_first_not_of(got[at], at), nl) << "line " << lines << " is mixed";
    at = nl + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kWriters * kLines));
}

}  // namespace
}  // namespace brenlow::sys
