// The job runner: turns one prompt job into one run of a local coding agent (the Claude program in
// print mode, an Agent Client Protocol agent, or the Codex app-server) and answers model-menu
// requests from a five-minute cache. One Runner serves every job and model request of the daemon.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acp/client.h"
#include "internal/appserver/client.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/claudecli/claudecli.h"
#include "internal/config/config.h"
#include "internal/runner/chunked_text.h"
#include "internal/sys/stream.h"

namespace brenlow::runner {

using StreamFunc = acp::StreamFunc;
// Takes several pieces of the answer at once, in order, each what onDelta would get alone: the
// lines that one read of a print-mode program's output completed.
using PiecesFunc = std::function<void(std::span<const std::string_view> pieces)>;

inline constexpr base::Duration helpProbeTimeout = std::chrono::seconds(8);
// How long a print-mode program's output may stay open after the program has ended.
inline constexpr base::Duration printOutputGrace = std::chrono::seconds(5);
// How much of the end of a print-mode program's standard error is kept for its error text.
inline constexpr size_t printStderrTailBytes = 256 << 10;
inline constexpr base::Duration modelsCacheTTL = std::chrono::minutes(5);
inline constexpr size_t maxClaudeBinaryBytes = 512u << 20;

// Knobs for tests; the daemon uses the defaults.
struct Options {
  base::Duration help_probe_timeout = helpProbeTimeout;
  base::Duration print_output_grace = printOutputGrace;
  // The clock of the model cache; empty means base::Clock::now.
  std::function<base::Clock::time_point()> now;
  // Limits of the Claude model-menu query.
  claudecli::ListOptions claude_list;
};

struct modelsCacheEntry {
  acp::ModelsResult res;
  base::Clock::time_point at;
};

struct Resolved {
  std::string bin;
  std::vector<std::string> args;  // a fresh copy of the configured arguments
};

struct PickedMode {
  std::string mode;  // "print" or "acp"
  std::vector<std::string> args;
};

class Runner {
 public:
  explicit Runner(config::Config cfg, Options opts = {});

  // The answer of one job. After a failure in print mode the answer collected so far comes back
  // beside the error. With onPieces, print mode hands the pieces of each read to it together
  // instead of one by one to onDelta. Safe from many threads at once.
  base::Result<std::string> Run(const base::Context& ctx, const std::string& provider,
                                const std::string& prompt, const std::string& model,
                                const StreamFunc& onDelta,
                                const PiecesFunc& onPieces = nullptr) const;

  // One provider's model menu. Safe from many threads at once.
  base::Result<acp::ModelsResult> ListModels(const base::Context& ctx, const std::string& provider);

  const config::Config Cfg;

  // Steps of Run and ListModels, visible for tests.
  base::Result<Resolved> resolve(const std::string& provider) const;
  base::Result<appserver::Client> codexClient(const std::string& bin,
                                              const std::vector<std::string>& args) const;
  base::Result<std::string> codexCwd() const;
  PickedMode pickMode(const std::string& provider, const std::string& bin,
                      const std::vector<std::string>& args) const;
  void storeModelsCache(const std::string& provider, const acp::ModelsResult& res);
  base::Result<acp::ModelsResult> claudeLiveCatalog(const base::Context& ctx,
                                                    const std::string& bin) const;

 private:
  base::Clock::time_point now() const;

  Options opts_;
  std::shared_mutex modelsMu;
  std::map<std::string, modelsCacheEntry> modelsCache;
};

// The shared job workspace inside the state folder, created.
base::Result<std::string> jobWorkspace();
// dir, created with its missing parents (0755).
base::Result<std::string> ensureWorkspace(const std::string& dir);

// Whether bin's help output mentions "--acp". Runs "bin --help" once per program text for the
// life of the process; concurrent callers wait for that one run.
bool binaryHelpMentionsACP(const std::string& bin, base::Duration timeout = helpProbeTimeout);

// One print-mode run: bin with args and the prompt last, output read line by line. Once the
// program has ended, its output gets output_grace to close before reading stops.
base::Result<std::string> runPrint(const base::Context& ctx, const std::string& bin,
                                   const std::vector<std::string>& args, const std::string& cwd,
                                   const std::string& prompt, const StreamFunc& onDelta,
                                   base::Duration output_grace = printOutputGrace,
                                   const PiecesFunc& onPieces = nullptr);
// Reads fd line by line; each line plus "\n" goes to collector and then to onDelta, or, with
// onPieces, the pieces of the lines that one read completed go to onPieces together once they are
// all in collector. Reading also ends, with sys::ErrStopped, once stop (may be null) has stopped.
base::Error scanLinesStreaming(int fd, ChunkedText& collector, const StreamFunc& onDelta,
                               const sys::StopSignal* stop = nullptr,
                               const PiecesFunc& onPieces = nullptr);

// The provider as the runner and the catalogue compare it: trimmed, lower-cased.
std::string normalizeProvider(const std::string& provider);
// Some argument is exactly "-p" or "--print".
bool isPrintMode(const std::vector<std::string>& args);

// The model catalogue's pure rules.
std::string modelFromArgs(const std::vector<std::string>& args);
std::vector<std::string> acpArgsForListModels(const std::vector<std::string>& jobArgs);
std::string displayNameForAlias(std::string_view fallback, std::string_view modelID);
std::map<std::string, std::string> parseLatestPerFamily(std::string_view data);
// parseLatestPerFamily over bytes that arrive in pieces (an executable read in chunks): the same
// table, holding no more than the bytes of the current run that a table entry could still span.
class LatestPerFamilyScanner {
 public:
  // Takes the next piece; false once the table's region has ended and the rest is not needed.
  bool Feed(std::string_view piece);
  // The table after the last piece: empty when the marker or the closing brace never came.
  std::map<std::string, std::string> Finish();

 private:
  void Match(std::string_view text);
  enum class State { kMarker, kRegion, kDone } state_ = State::kMarker;
  // Looking for the marker: its longest proper prefix that may end the bytes so far. In the
  // region: the bytes after the last one that no entry can hold.
  std::string carry_;
  std::map<std::string, std::string> table_;
};
std::map<std::string, std::string> claudeLatestPerFamily(const std::string& bin);
acp::ModelsResult claudeCatalog(const std::string& bin);

}  // namespace brenlow::runner
