// Talking to a child over its standard streams, so that every wait ends: reading a stream into a
// sink until its end, until a stop signal (the end of a context, or a grace after the child's
// exit, for output that a process out of our reach holds open), writing to a child's input in a
// way that the end of the writer's context frees, and bounded buffers for what a child may print
// without limit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/sys/fd.h"

namespace brenlow::sys {

// A one-shot signal that reads watch beside their stream: once stopped, every read that watches
// it ends with ErrStopped, also one blocked on a stream that nobody will ever close. Stop is
// called by hand or set up to come when a context ends, or a grace after a context ends (after
// the child's exit: Process::ExitContext).
class StopSignal {
 public:
  StopSignal() = default;
  ~StopSignal() { EndWatches(); }
  // Ends every watch of a context and every timer of the signal: none of them runs any more once
  // this returns (the descriptor that StopWhenIdleAfter looks at may be closed then). Stop still
  // works. Idempotent.
  void EndWatches();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Makes the signal's pipe; the platform's "pipe: ..." error when it cannot. Call once, before
  // anything else.
  base::Error Open();

  // Stops every read that watches the signal; idempotent, from any thread.
  void Stop();
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Stop when ctx ends (at once when it has ended).
  void StopWhen(const base::Context& ctx);
  // Stop grace after ctx ends.
  void StopAfter(const base::Context& ctx, base::Duration grace);
  // For a child's output after its exit (ctx: Process::ExitContext): stop grace after ctx ends,
  // but only once fd holds no bytes to read, however long the reader takes over what the child
  // wrote. What stays open then is held by a process out of reach with nothing written; a look
  // that finds bytes waiting looks again after idleRecheck. fd must stay open while the signal
  // lives.
  static constexpr base::Duration idleRecheck = std::chrono::milliseconds(20);
  void StopWhenIdleAfter(const base::Context& ctx, base::Duration grace, int fd);

  // Readable once stopped; -1 before Open.
  int fd() const { return pipe_.read.get(); }

 private:
  PipeEnds pipe_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::vector<base::Registration> regs_;  // guarded by mu_
  std::vector<base::Timer> timers_;       // guarded by mu_
  bool closing_ = false;                  // guarded by mu_: no new timers

  void CheckIdle(int fd);
  base::Timer idle_timer_;  // guarded by mu_: the next look of StopWhenIdleAfter
};

// Whether fd holds bytes that a read would return now (its end alone does not count).
bool HasWaitingBytes(int fd);

// Where a stream's bytes go. The view is valid only during the call; nothing is copied for it.
using ChunkSink = std::function<void(std::string_view chunk)>;
// Where a stream's lines go, without their "\n" (and one "\r" before it). The view is valid only
// during the call. Returning false ends the splitting. Whoever stops reading a child's stream
// before its end decides what becomes of the rest: a child writing into a pipe that nobody reads
// blocks, so the rest is thrown away (CopyStream without a sink) or the child is ended.
using LineSink = std::function<bool(std::string_view line)>;

// Reads fd until the end of the stream and hands each chunk read to sink (none: thrown away).
// Ends with no error at the end of the stream, ErrStopped once stop (may be null) has stopped,
// or the read error ("read |0: ...").
base::Error CopyStream(int fd, const StopSignal* stop, const ChunkSink& sink);

// Reads fd as lines (LineReader's rules) and hands each to sink, until the stream's end, the
// sink's false (no error), the stop, or a read error. The buffer starts at initial bytes and grows
// up to max, which must hold a line with its "\n"; a longer line ends reading with ErrLineTooLong.
// Lines buffered beyond the one the sink refused are dropped.
base::Error SplitLines(int fd, const StopSignal* stop, const LineSink& sink,
                       size_t initial = LineReader::kInitialBuffer,
                       size_t max = LineReader::kMaxBuffer);

// Where a stream's lines go a read at a time: the lines (as LineSink has them) that one read
// completed, in order. The views are valid only during the call. Returning false ends the
// splitting.
using LineBatchSink = std::function<bool(std::span<const std::string_view> lines)>;

// As SplitLines, handing the sink every line at hand before the next read at once.
base::Error SplitLineBatches(int fd, const StopSignal* stop, const LineBatchSink& sink,
                             size_t initial = LineReader::kInitialBuffer,
                             size_t max = LineReader::kMaxBuffer);

// Runs CopyStream on a thread of its own, for a stream read beside another one (standard
// error beside standard output). The thread is joined by Join or the destructor; stop ends it
// when the stream does not end by itself.
class StreamCopier {
 public:
  StreamCopier() = default;
  ~StreamCopier() { Join(); }
  StreamCopier(const StreamCopier&) = delete;
  StreamCopier& operator=(const StreamCopier&) = delete;

  // Takes fd; stop and the sink must outlive the copier.
  void Start(Fd fd, const StopSignal* stop, ChunkSink sink);
  // Set once the copying has ended (the stream's end, the stop, a read error).
  const base::Event& Done() const { return done_; }
  void Join();

 private:
  Fd fd_;
  base::Event done_;
  std::thread thread_;
};

// Text kept from a stream that may be endless: its first or its last limit bytes. Safe from
// several threads; Write never fails, so the copying of a stream never stops for it.
class BoundedBuffer {
 public:
  enum class Keep { kFirst, kLast };
  BoundedBuffer(size_t limit, Keep keep) : limit_(limit), keep_(keep) {}
  // Always the whole length of p.
  size_t Write(std::string_view p);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t limit_;
  Keep keep_;
};

// The daemon's end of a child's standard input. Each write goes out whole while the input's
// lock is held, so writes of several threads never interleave. A write (or the wait for the lock)
// ends when the writer's context ends, whether or not the child (or whoever else holds the pipe)
// ever reads: the descriptor is non-blocking and every wait for room also watches the context.
class ChildInput {
 public:
  ChildInput() = default;
  ~ChildInput();  // closes without a grace
  ChildInput(const ChildInput&) = delete;
  ChildInput& operator=(const ChildInput&) = delete;

  // Takes the pipe's write end. The platform's "pipe: ..." error when the wake-up pipe cannot be
  // made; the input is then closed.
  base::Error Open(Fd fd);

  // Writes all of data. Fails with ctx's error when ctx ends first; a write error (a child that
  // has gone gives "write |1: broken pipe") is reported as such only while ctx is live, since the
  // end of ctx is what kills the child. After Close: "write |1: file already closed".
  base::Error Write(const base::Context& ctx, std::string_view data);

  // Closes the input. A write in progress gets up to grace to finish and is abandoned after it
  // (it fails with the closed error). Idempotent.
  void Close(base::Duration grace = base::Duration::zero());

 private:
  base::Error WriteAll(const base::Context& ctx, std::string_view data);
  void Wake();
  void DrainWake();

  std::mutex mu_;
  std::condition_variable cv_;  // busy_ cleared, closed_ set, or a writer's context ended
  bool busy_ = false;           // guarded by mu_: a write is going on, outside mu_
  bool closed_ = false;         // guarded by mu_: no new writes
  std::atomic<bool> abandon_{false};
  Fd fd_;          // closed under mu_ once no write is going on
  PipeEnds wake_;  // written to wake a writer that waits for room
};

}  // namespace brenlow::sys
