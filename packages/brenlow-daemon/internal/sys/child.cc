#include "internal/sys/child.h"

#include <utility>

namespace brenlow::sys {

Child::Child(ChildOptions opts) : opts_(std::move(opts)) {
  if (opts_.keep_error.bytes > 0) kept_err_.emplace(opts_.keep_error.bytes, opts_.keep_error.keep);
  if (opts_.keep_output.bytes > 0) {
    kept_out_.emplace(opts_.keep_output.bytes, opts_.keep_output.keep);
  }
}

base::Result<std::unique_ptr<Child>> Child::Start(const Command& cmd, const base::Context* ctx,
                                                  ChildOptions opts) {
  std::unique_ptr<Child> c(new Child(std::move(opts)));
  // The stop signals are made before the child, so that a failure leaves no child behind.
  if (cmd.stdout_mode == Stdio::Pipe) {
    if (base::Error err = c->stop_out_.Open()) {
      return {nullptr, base::MakeError<PipeError>(1, err.Message())};
    }
  }
  const bool err_pipe = cmd.stderr_mode == Stdio::Pipe;
  if (err_pipe && c->opts_.stderr_own_stop) {
    if (base::Error err = c->stop_err_.Open()) {
      return {nullptr, base::MakeError<PipeError>(2, err.Message())};
    }
  }

  auto started = sys::Start(cmd, ctx);
  if (!started.ok()) return {nullptr, started.err};
  c->proc_ = std::move(started.value);
  c->pid_ = c->proc_->pid();
  if (c->proc_->stdin_pipe.valid()) {
    if (base::Error err = c->input_.Open(std::move(c->proc_->stdin_pipe))) {
      c->proc_.reset();  // kills and reaps the child
      return {nullptr, base::MakeError<PipeError>(0, err.Message())};
    }
  }
  c->out_ = std::move(c->proc_->stdout_pipe);
  if (c->opts_.wait_delay > base::Duration::zero() && c->out_.valid()) {
    // A child that has exited writes nothing more: what stays open after the delay is held by a
    // process it left behind.
    if (c->opts_.read_all_written) {
      c->stop_out_.StopWhenIdleAfter(c->proc_->ExitContext(), c->opts_.wait_delay, c->out_.get());
    } else {
      c->stop_out_.StopAfter(c->proc_->ExitContext(), c->opts_.wait_delay);
    }
  }
  if (err_pipe) {
    c->has_err_ = true;
    Child* self = c.get();
    c->err_copier_.Start(std::move(c->proc_->stderr_pipe),
                         c->opts_.stderr_own_stop ? &c->stop_err_ : &c->stop_out_,
                         [self](std::string_view chunk) {
                           if (self->kept_err_) self->kept_err_->Write(chunk);
                           if (self->opts_.stderr_sink) self->opts_.stderr_sink(chunk);
                         });
  } else {
    c->no_err_.Set();
  }
  return {std::move(c), {}};
}

Child::~Child() {
  if (!wound_down_) {
    // Whatever still reads gives up now; the child's group goes with the Process.
    stop_out_.Stop();
    stop_err_.Stop();
    JoinThreads();
  }
  stop_out_.EndWatches();
  stop_err_.EndWatches();
  proc_.reset();
}

void Child::JoinThreads() {
  if (reader_.joinable()) reader_.join();
  err_copier_.Join();
}

void Child::StopOutputWhen(const base::Context& ctx, base::Duration after) {
  if (after == base::Duration::zero()) {
    stop_out_.StopWhen(ctx);
  } else {
    stop_out_.StopAfter(ctx, after);
  }
}

void Child::StartReader(std::function<base::Error(int fd, const StopSignal* stop)> read) {
  reader_ = std::thread([this, read = std::move(read)] {
    base::Error err = read(out_.get(), &stop_out_);
    reader_failed_ = err && err != ErrStopped;
    reader_done_.Set();
  });
}

const base::Event& Child::ErrorOutputDone() const {
  return has_err_ ? err_copier_.Done() : no_err_;
}

std::string Child::ErrorText() const { return kept_err_ ? kept_err_->String() : ""; }

std::string Child::OutputText() const { return kept_out_ ? kept_out_->String() : ""; }

base::Error Child::Run(const ChunkSink& sink) {
  (void)CopyStream(out_.get(), &stop_out_, [&](std::string_view chunk) {
    if (kept_out_) kept_out_->Write(chunk);
    if (sink) sink(chunk);
  });
  return Finish();
}

base::Error Child::Finish() {
  base::Error err = proc_->Wait();
  err_copier_.Join();
  return err;
}

void Child::WindDown(base::Duration grace, const base::Event* hurry) {
  if (wound_down_ || !proc_) return;
  wound_down_ = true;
  // True when e is set within the grace; once hurried, false at once.
  auto settled = [&](const base::Event& e) {
    if (!hurry) return e.WaitFor(grace);
    return base::WaitAny({&e, hurry}, base::Clock::now() + grace) == 0;
  };

  // A write blocked on a child that never reads (or on a tool of it that holds the input) is
  // abandoned after the grace.
  input_.Close(grace);

  if (reader_.joinable()) {
    if (!settled(reader_done_)) {
      proc_->Kill();
      // The kill reaches the child's whole group; a process that left the group may still hold
      // the output open, so the reader is told to stop rather than waited for without end.
      if (!settled(reader_done_)) stop_out_.Stop();
    } else if (reader_failed_) {
      // Nobody reads the output any more; a child still writing would block for ever.
      proc_->Kill();
    }
    reader_.join();
  }

  // The output may have ended while the child lives on; it is not waited for without end.
  if (!settled(proc_->Exited())) proc_->Kill();
  (void)proc_->Wait();
  if (has_err_) {
    if (!settled(err_copier_.Done())) (opts_.stderr_own_stop ? stop_err_ : stop_out_).Stop();
    err_copier_.Join();
  }
  stop_out_.EndWatches();  // they look at the output until then
  stop_err_.EndWatches();
  // Nothing of the child's group outlives the wind-down; the child is reaped before it returns.
  proc_.reset();
  out_.Close();
}

}  // namespace brenlow::sys
