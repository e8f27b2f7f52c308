// A child from its start to its reap, with every wait on it bounded: its input, the reading of
// its output (on the caller's thread or on a reader thread of its own), its standard error on a
// copier thread, the grace its output gets after the exit, the text kept of output that may be
// endless, and its wind-down. Every child the daemon starts goes through here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/sys/fd.h"
#include "internal/sys/process.h"
#include "internal/sys/stream.h"

namespace brenlow::sys {

// How much of a stream to keep, and which end of it (BoundedBuffer's rule). No bytes: none kept.
struct Kept {
  size_t bytes = 0;
  BoundedBuffer::Keep keep = BoundedBuffer::Keep::kFirst;
};

struct ChildOptions {
  // Once the child has exited, how long its output may stay open before reading it stops: a
  // process it left outside its group, out of reach of every kill, may hold the output open for
  // ever. Zero: no such limit; reading then ends with the output, a stop of the caller's
  // (StopOutputWhen) or the wind-down.
  base::Duration wait_delay{};
  // With wait_delay: reading stops only once standard output holds nothing more to read, so
  // that everything the child wrote before it ended is read, however slow the reader.
  bool read_all_written = false;

  // Standard error, when cmd pipes it, is read on a thread of its own: each chunk goes to
  // stderr_sink, and keep_error of it is kept (ErrorText).
  ChunkSink stderr_sink;
  Kept keep_error;
  // Standard error's reading has a stop of its own, given only at the wind-down, instead of
  // sharing standard output's.
  bool stderr_own_stop = false;

  // What Run keeps of standard output (OutputText).
  Kept keep_output;
};

class Child {
 public:
  // Makes the stop signals (standard output's, then standard error's own), starts cmd through
  // sys::Start (bound to ctx when given), takes its input when cmd pipes it, and starts the
  // error copier. Start's errors are sys::Start's; a stop signal or an input that cannot be made
  // fails as a PipeError of the stream it serves (1 for standard output's stop, 2 for standard
  // error's own, 0 for the input), so that callers name the stream either way. Nothing is left
  // behind on failure.
  static base::Result<std::unique_ptr<Child>> Start(const Command& cmd, const base::Context* ctx,
                                                    ChildOptions opts = {});

  // Stops the reading that is still going on, kills what is left of the child's group, joins
  // the threads and reaps the child (nothing when wound down already).
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Process's: the exit, and how the child ended. Not after the wind-down.
  const base::Event& Exited() const { return proc_->Exited(); }
  base::Error Wait() { return proc_->Wait(); }

  // The child's standard input, when cmd pipes it; closed by the wind-down.
  ChildInput& input() { return input_; }

  // The daemon's end of standard output, and the stop that every read of it watches.
  int output() const { return out_.get(); }
  const StopSignal* output_stop() const { return &stop_out_; }
  // Stops the reading of the output (standard error's too, when it has no stop of its own)
  // after ctx has ended, whatever is left to read.
  void StopOutputWhen(const base::Context& ctx, base::Duration after = base::Duration::zero());

  // Reads standard output on a thread of its own: read gets the descriptor and its stop and
  // returns how reading ended (no error at the output's end, ErrStopped at the stop, else the
  // error that stopped it before the end). Once.
  void StartReader(std::function<base::Error(int fd, const StopSignal* stop)> read);
  // Set once the reader has returned.
  const base::Event& ReaderDone() const { return reader_done_; }
  // Set once standard error's copying has ended (at once when it is not piped).
  const base::Event& ErrorOutputDone() const;
  // What keep_error kept of standard error.
  std::string ErrorText() const;

  // For a short program: reads standard output on this thread to its end (or its stop), each
  // chunk to sink (when given) and keep_output, then Finish.
  base::Error Run(const ChunkSink& sink = nullptr);
  // Waits for the exit and for the end of standard error's copying; how the child ended.
  base::Error Finish();
  // What Run kept of standard output.
  std::string OutputText() const;

  // Shuts the child down, each wait bounded by grace: closes its input (a write in progress gets
  // the grace), waits for the reader, kills the child's group when the reader has not finished
  // and waits once more, then stops the reading (a process outside the group may hold the output
  // open); a reader that stopped before the output's end leaves a child that may block on a full
  // pipe, so it is killed at once. Then waits for the exit (killing the group when it does not
  // come), for standard error's copying (stopping it when it does not end), and reaps the child,
  // killing what is left of its group. Once hurry is set, no wait takes a grace any more.
  // Idempotent; from one thread.
  void WindDown(base::Duration grace, const base::Event* hurry = nullptr);

 private:
  explicit Child(ChildOptions opts);
  void JoinThreads();

  ChildOptions opts_;
  std::unique_ptr<Process> proc_;  // reset once reaped
  pid_t pid_ = -1;
  ChildInput input_;
  // Declared before the stop signals: their watches look at it until they are ended.
  Fd out_;
  StopSignal stop_out_, stop_err_;
  bool has_err_ = false;
  StreamCopier err_copier_;
  base::Event no_err_;  // set: the ErrorOutputDone of a child without a standard error pipe
  std::optional<BoundedBuffer> kept_err_, kept_out_;
  std::thread reader_;
  base::Event reader_done_;
  // Written by the reader before reader_done_ is set: it stopped before the output's end.
  bool reader_failed_ = false;
  bool wound_down_ = false;
};

}  // namespace brenlow::sys
