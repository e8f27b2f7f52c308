// The answer relay inside the agent clients, each beside the bare line split of the same bytes
// from the same kind of child in the same run:
//   - ACP answer pieces (200,000 of ~29 B) through acp::Client to the delta callback, and the
//     same lines through a Node relay (readline + JSON.parse, relay_lines_node.js);
//   - app-server answer deltas, the same count, through appserver::Client;
//   - Claude print mode: 100 MiB in 1.5 M lines through runPrint, with its peak memory.
// The agent is this program itself started again in an agent mode: it answers the handshake and
// copies a prepared file to its output, so the agent's own cost is a plain copy. The files are
// written once to TMPDIR.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/acp/client.h"
#include "internal/appserver/client.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/runner/runner.h"
#include "internal/sys/fd.h"
#include "internal/sys/process.h"
#include "internal/sys/stream.h"

namespace {

namespace json = brenlow::base::json;
namespace sys = brenlow::sys;

constexpr size_t kPieces = 200000;
constexpr size_t kPrintLines = 1500000;
constexpr size_t kPrintBytes = 100u << 20;

std::string self_path;  // this program, started again as the agent

std::string TempPath(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/relay_agents_bench_" + name;
}

// Answer text as a model streams it: words, now and then a line break, a quote or a letter
// outside ASCII. Pieces of 20 to 38 bytes, 29 on average.
std::string Piece(std::mt19937& rng, size_t len) {
  static const char* kWords[] = {"the",     "answer", "is",   "a",          "function",  "that",
                                 "returns", "value",  "when", "\"quoted\"", "caf\u00e9", "\n",
                                 "-",       "list",   "of",   "items",      "`code`",    "and"};
  std::string s;
  while (s.size() < len) {
    s += kWords[rng() % std::size(kWords)];
    s += ' ';
  }
  // Cut on a character boundary.
  size_t cut = len;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

// The lines of one flood, written once. line(text) gives the whole line for one piece.
template <typename LineFn>
std::string FloodFile(const std::string& name, LineFn line, size_t* piece_bytes) {
  const std::string path = TempPath(name);
  std::mt19937 rng(7);
  std::string out;
  size_t bytes = 0;
  for (size_t i = 0; i < kPieces; ++i) {
    std::string piece = Piece(rng, 20 + rng() % 19);
    bytes += piece.size();
    out += line(piece);
    out += '\n';
  }
  *piece_bytes = bytes;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
  return path;
}

struct Flood {
  std::string path;
  size_t piece_bytes = 0;
};

const Flood& AcpFlood() {
  static const Flood f = [] {
    Flood f;
    f.path = FloodFile(
        "acp.jsonl",
        [](const std::string& text) {
          return json::Encode(json::Value::Record(
              {{"jsonrpc", "2.0"},
               {"method", "session/update"},
               {"params",
                json::Value::Record(
                    {{"sessionId", "s1"},
                     {"update", json::Value::Record(
                                    {{"sessionUpdate", "agent_message_chunk"},
                                     {"content", json::Value::Record(
                                                     {{"type", "text"}, {"text", text}})}})}})}}));
        },
        &f.piece_bytes);
    return f;
  }();
  return f;
}

const Flood& AppServerFlood() {
  static const Flood f = [] {
    Flood f;
    f.path = FloodFile(
        "appserver.jsonl",
        [](const std::string& text) {
          return json::Encode(json::Value::Record(
              {{"jsonrpc", "2.0"},
               {"method", "item/agentMessage/delta"},
               {"params",
                json::Value::Record(
                    {{"threadId", "t1"}, {"turnId", "u1"}, {"itemId", "i1"}, {"delta", text}})}}));
        },
        &f.piece_bytes);
    return f;
  }();
  return f;
}

// Print mode's output: 1.5 M lines of prose, 100 MiB in all.
const std::string& PrintFile() {
  static const std::string path = [] {
    std::string p = TempPath("print.txt");
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kPrintBytes) return p;
    std::mt19937 rng(11);
    std::string out;
    out.reserve(kPrintBytes);
    const size_t mean = kPrintBytes / kPrintLines;  // 69 bytes and the line feed
    for (size_t i = 0; i < kPrintLines; ++i) {
      std::string line = Piece(rng, mean - 30 + rng() % 60);
      for (char& c : line) {
        if (c == '\n') c = ' ';
      }
      out += line;
      out += '\n';
    }
    // Exactly the size: pad or cut the last line.
    if (out.size() < kPrintBytes) {
      out.pop_back();
      out.append(kPrintBytes - out.size() - 1, 'x');
      out += '\n';
    } else {
      out.resize(kPrintBytes - 1);
      out += '\n';
    }
    std::ofstream(p, std::ios::binary | std::ios::trunc) << out;
    return p;
  }();
  return path;
}

// ---- The agent side (this program started again) ----

void CopyFileTo(const std::string& path, int out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::exit(3);
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    if (sys::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) std::exit(4);
  }
  ::close(fd);
}

void Send(const std::string& line) { (void)sys::WriteAll(STDOUT_FILENO, line + "\n"); }

std::string Reply(const json::Value* id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id->raw()) + R"(,"result":)" + result + "}";
}

// Answers the handshake of either protocol; the prompt (ACP "session/prompt", app-server
// "turn/start") is answered with the flood.
int RunAgent(const std::string& protocol, const std::string& flood) {
  const bool acp = protocol == "acp";
  sys::LineReader in(STDIN_FILENO);
  while (auto line = in.NextView()) {
    auto parsed = json::Parse(*line);
    if (!parsed.ok()) continue;
    const json::Value* id = parsed.value.Get("id");
    const auto method =
        parsed.value.Get("method") ? parsed.value.Get("method")->GetString() : std::nullopt;
    if (id == nullptr || !method) continue;
    if (*method == "session/new") {
      Send(Reply(id, R"({"sessionId":"s1"})"));
    } else if (*method == "thread/start") {
      Send(Reply(id, R"({"thread":{"id":"t1"}})"));
    } else if (*method == "session/prompt") {
      CopyFileTo(flood, STDOUT_FILENO);
      Send(Reply(id, R"({"stopReason":"end_turn"})"));
    } else if (*method == "turn/start") {
      Send(Reply(id, R"({"turn":{"id":"u1"}})"));
      CopyFileTo(flood, STDOUT_FILENO);
      Send(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turn":{"id":"u1",)"
           R"("status":"completed","items":[]}}})");
    } else {
      Send(Reply(id, acp ? R"({"protocolVersion":1})" : "{}"));
    }
  }
  return 0;
}

// ---- Measuring ----

// The peak of resident memory since the last reset, and the reset (Linux: clear_refs 5).
size_t StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      size_t kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct MemoryProbe {
  size_t rss_before = 0;
  long faults_before = 0;
  void Start() {
    ResetPeak();
    rss_before = StatusKiB("VmRSS:");
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    faults_before = u.ru_minflt;
  }
  // Peak growth over the resident memory at Start in MiB, and the page faults taken per run
  // (a huge page counts once, as it faults once).
  void Report(benchmark::State& state, size_t answer_bytes) {
    const double peak = (static_cast<double>(StatusKiB("VmHWM:")) - rss_before) / 1024.0;
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    state.counters["peak_MiB"] = peak;
    state.counters["peak_per_answer"] = peak * (1 << 20) / static_cast<double>(answer_bytes);
    state.counters["faults"] =
        static_cast<double>(u.ru_minflt - faults_before) / static_cast<double>(state.iterations());
  }
};

void PerPiece(benchmark::State& state, size_t pieces) {
  state.counters["per_piece"] =
      benchmark::Counter(static_cast<double>(pieces) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Processor time of the calling thread. Beside the wall time, which the machine's load and the
// child's writing sway, it shows what the reading thread itself spends on each piece.
int64_t ThreadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The processor time per piece of the reader, taken in the delta callback at the first and at
// the last piece (two clock reads per run, so the measure costs nothing per piece).
struct ReaderCpu {
  int64_t first = 0, total = 0;
  size_t seen = 0;
  void Piece() {
    ++seen;
    if (seen == 1) first = ThreadCpuNs();
    if (seen == kPieces) total += ThreadCpuNs() - first;
  }
  void Report(benchmark::State& state) const {
    state.counters["cpu_per_piece_ns"] =
        static_cast<double>(total) / static_cast<double>(state.iterations()) / (kPieces - 1);
  }
};

// The baseline: the child's output split into lines, nothing else.
struct SplitResult {
  size_t lines = 0, bytes = 0;
  int64_t cpu_ns = 0;  // of the splitting thread
};
SplitResult SplitChildOutput(const std::string& path) {
  sys::Command cmd;
  cmd.path = self_path;
  cmd.args = {"--cat", path};
  cmd.stdout_mode = sys::Stdio::Pipe;
  cmd.new_process_group = true;
  auto started = sys::Start(cmd);
  SplitResult r;
  if (!started.ok()) return r;
  sys::Fd out = std::move(started.value->stdout_pipe);
  const int64_t cpu0 = ThreadCpuNs();
  (void)sys::SplitLines(out.get(), nullptr, [&](std::string_view line) {
    ++r.lines;
    r.bytes += line.size();
    return true;
  });
  r.cpu_ns = ThreadCpuNs() - cpu0;
  (void)started.value->Wait();
  return r;
}

// The bare line split of a flood, per piece.
void SplitFlood(benchmark::State& state, const Flood& f) {
  size_t lines = 0;
  int64_t cpu = 0;
  for (auto _ : state) {
    SplitResult r = SplitChildOutput(f.path);
    lines = r.lines;
    cpu += r.cpu_ns;
  }
  if (lines != kPieces) state.SkipWithError("wrong line count");
  PerPiece(state, kPieces);
  state.counters["cpu_per_piece_ns"] =
      static_cast<double>(cpu) / static_cast<double>(state.iterations()) / kPieces;
}

// A flood through an agent client to its delta callback, per piece.
template <typename Client>
void RelayFlood(benchmark::State& state, const Flood& f, Client& client) {
  size_t pieces = 0, bytes = 0, answer = 0;
  ReaderCpu cpu;
  for (auto _ : state) {
    pieces = bytes = 0;
    cpu.seen = 0;
    auto r = client.RunPrompt(brenlow::base::Context::Background(), "go", "",
                              [&](const std::string& delta) {
                                ++pieces;
                                bytes += delta.size();
                                cpu.Piece();
                              });
    if (!r.ok()) state.SkipWithError(r.err.Message().c_str());
    answer = r.value.size();
  }
  if (pieces != kPieces || bytes != f.piece_bytes || answer != f.piece_bytes) {
    state.SkipWithError("wrong pieces");
  }
  PerPiece(state, kPieces);
  cpu.Report(state);
}

void BM_SplitLines_Acp(benchmark::State& state) { SplitFlood(state, AcpFlood()); }

void BM_AcpClient(benchmark::State& state) {
  const Flood& f = AcpFlood();
  brenlow::acp::Client client{.Bin = self_path, .Args = {"--agent", "acp", f.path}};
  RelayFlood(state, f, client);
}

void BM_SplitLines_AppServer(benchmark::State& state) { SplitFlood(state, AppServerFlood()); }

void BM_AppServerClient(benchmark::State& state) {
  const Flood& f = AppServerFlood();
  brenlow::appserver::Client client;
  client.Bin = self_path;
  client.Args = {"--agent", "app-server", f.path};
  RelayFlood(state, f, client);
}

// The Node relay: readline + JSON.parse of the same lines from the same kind of child, timed
// inside node from the start of the child to its end (node's own start-up is left out). The
// script runs the relay a few times and reports the last, warmed-up run.
void BM_NodeRelay_Acp(benchmark::State& state) {
  const Flood& f = AcpFlood();
  const std::string script = BRENLOW_BENCH_DIR "/relay_lines_node.js";
  size_t pieces = 0;
  double cpu_ns = 0;
  for (auto _ : state) {
    const std::string command = "node " + script + " " + self_path + " " + f.path;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("node did not start");
      break;
    }
    double ns = 0, cpu_us = 0;
    if (std::fscanf(p, "%lf %zu %lf", &ns, &pieces, &cpu_us) != 3) ns = 0;
    cpu_ns += cpu_us * 1000;
    if (::pclose(p) != 0 || ns <= 0) {
      state.SkipWithError("node relay failed");
      break;
    }
    state.SetIterationTime(ns / 1e9);
  }
  if (pieces != kPieces) state.SkipWithError("wrong pieces");
  PerPiece(state, kPieces);
  // Node's whole process (its one JavaScript thread and its helpers) during the relay.
  state.counters["cpu_per_piece_ns"] = cpu_ns / static_cast<double>(state.iterations()) / kPieces;
}

// How much of a piece's cost is the JSON parse alone: the flood's lines parsed from memory.
void BM_ParseOnly_Acp(benchmark::State& state) {
  std::ifstream in(AcpFlood().path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  size_t ok = 0;
  for (auto _ : state) {
    ok = 0;
    for (const std::string& line : lines) ok += json::Parse(line).ok();
  }
  if (ok != kPieces) state.SkipWithError("parse failed");
  PerPiece(state, kPieces);
}

void BM_SplitLines_Print(benchmark::State& state) {
  const std::string& path = PrintFile();
  SplitResult r;
  MemoryProbe mem;
  mem.Start();
  for (auto _ : state) r = SplitChildOutput(path);
  mem.Report(state, kPrintBytes);
  if (r.lines != kPrintLines) state.SkipWithError("wrong line count");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPrintBytes));
}

// What holding the answer costs at the least: the same lines appended from memory into one string
// reserved at the answer's size, so that each byte is written once into memory never used before.
// Where first touching fresh memory is dear (some virtual machines), this dominates. huge:0 writes
// into small pages, as any string does; huge:1 asks for huge pages (where the system gives them on
// request) as print mode does for a large answer, which cuts the page faults 512-fold.
void BM_HoldAnswer_Print(benchmark::State& state) {
  std::ifstream in(PrintFile(), std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  MemoryProbe mem;
  mem.Start();
  for (auto _ : state) {
    std::string answer;
    answer.reserve(text.size());
#ifdef MADV_HUGEPAGE
    if (state.range(0) != 0) {
      constexpr uintptr_t kHuge = brenlow::runner::ChunkedText::kHugePageBytes;
      const auto at = reinterpret_cast<uintptr_t>(answer.data());
      const uintptr_t first = (at + kHuge - 1) / kHuge * kHuge;
      const uintptr_t last = (at + text.size()) / kHuge * kHuge;
      ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    for (std::string_view rest(text); !rest.empty();) {
      const size_t nl = rest.find('\n');
      answer.append(rest.substr(0, nl + 1));
      rest.remove_prefix(nl + 1);
    }
    benchmark::DoNotOptimize(answer.data());
  }
  mem.Report(state, kPrintBytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPrintBytes));
}

void BM_PrintMode(benchmark::State& state) {
  const std::string& path = PrintFile();
  size_t pieces = 0, answer = 0;
  MemoryProbe mem;
  mem.Start();
  for (auto _ : state) {
    pieces = 0;
    auto r =
        brenlow::runner::runPrint(brenlow::base::Context::Background(), self_path, {"--cat", path},
                                  "", "go", [&](const std::string&) { ++pieces; });
    if (!r.ok()) state.SkipWithError(r.err.Message().c_str());
    answer = r.value.size();
    benchmark::DoNotOptimize(r.value.data());
  }
  mem.Report(state, kPrintBytes);
  // The answer is trimmed: the last line feed goes.
  if (pieces != kPrintLines || answer != kPrintBytes - 1) state.SkipWithError("wrong answer");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPrintBytes));
}

}  // namespace

BENCHMARK(BM_SplitLines_Acp)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_AcpClient)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_NodeRelay_Acp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_ParseOnly_Acp)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_SplitLines_AppServer)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_AppServerClient)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_SplitLines_Print)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_HoldAnswer_Print)
    ->ArgName("huge")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_PrintMode)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

int main(int argc, char** argv) {
  // The agent modes: "--cat FILE [...]" copies the file (print mode's prompt comes last and is
  // ignored); "--agent acp|app-server FILE" speaks the protocol.
  if (argc >= 3 && std::strcmp(argv[1], "--cat") == 0) {
    CopyFileTo(argv[2], STDOUT_FILENO);
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--agent") == 0) return RunAgent(argv[2], argv[3]);

  char resolved[PATH_MAX];
  if (::realpath(argv[0], resolved) == nullptr) return 1;
  self_path = resolved;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
