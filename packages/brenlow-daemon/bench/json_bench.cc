// The JSON codec on agent notifications of about 200 and 2000 bytes, beside simdjson's DOM parser
// in the same run. Counters: MB/s, and for Parse the heap bytes the parsed tree holds ("tree_x",
// as a multiple of the text).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "internal/base/json.h"

// Live heap bytes, counted by the global allocation functions while `counting` is on (only
// around the tree measurement, so that the timed loops run at full speed).
namespace {
std::atomic<long long> live_bytes{0};
bool counting = false;
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (counting) live_bytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  if (counting) live_bytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace json = brenlow::base::json;

// An answer piece as the agent streams it (about 200 bytes), and a tool call with its output
// (about 2000 bytes).
std::string Notification(size_t size) {
  if (size < 1000) {
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_01J8Z3K4M5N6P7Q8R9S0","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Here is the next part of the answer, \"quoted\"."}}}})";
  }
  std::string output;
  while (output.size() < 1400) {
    output += "src/internal/module_" + std::to_string(output.size() % 97) +
              ".cc:12: warning: unused variable \\u2018x\\u2019\\n";
  }
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_01J8Z3K4M5N6P7Q8R9S0","update":{"sessionUpdate":"tool_call_update","toolCallId":"toolu_01ABCDEF","status":"completed","kind":"execute","title":"make -j8 all","locations":[{"path":"/home/user/project/Makefile","line":1}],"rawInput":{"command":["make","-j8","all"],"timeout":120000,"cwd":"/home/user/project"},"content":[{"type":"content","content":{"type":"text","text":")" +
         output + R"("}}]}}})";
}

void SetRate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["text_B"] = static_cast<double>(bytes);
}

void BM_Parse(benchmark::State& state) {
  const std::string text = Notification(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = json::Parse(text);
    benchmark::DoNotOptimize(v.value.IsObject());
  }
  SetRate(state, text.size());
  counting = true;
  const long long before = live_bytes;
  auto* v = new json::Value(json::Parse(text).value);
  state.counters["tree_x"] = static_cast<double>(live_bytes - before) / text.size();
  delete v;
  counting = false;
}

void BM_SimdjsonParse(benchmark::State& state) {
  const std::string text = Notification(static_cast<size_t>(state.range(0)));
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc)) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(doc.is_object());
  }
  SetRate(state, text.size());
}

void BM_Encode(benchmark::State& state) {
  const std::string text = Notification(static_cast<size_t>(state.range(0)));
  const json::Value v = json::Parse(text).value;
  size_t out = 0;
  for (auto _ : state) {
    std::string s = json::Encode(v);
    out = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  SetRate(state, out);
}

// A record built as the daemon builds its messages, nested three deep, then written.
void BM_BuildAndEncode(benchmark::State& state) {
  const std::string piece(static_cast<size_t>(state.range(0)) / 2, 'x');
  size_t out = 0;
  for (auto _ : state) {
    json::Value msg = json::Value::Record({
        {"type", "job_delta"},
        {"payload", json::Value::Record({
                        {"jobId", "job_01J8Z3K4M5N6P7Q8R9S0"},
                        {"seq", 42},
                        {"delta", json::Value::Record({{"text", piece}, {"final", false}})},
                    })},
    });
    std::string s = json::Encode(msg);
    out = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  SetRate(state, out);
}

}  // namespace

BENCHMARK(BM_Parse)->Arg(200)->Arg(2000);
BENCHMARK(BM_SimdjsonParse)->Arg(200)->Arg(2000);
BENCHMARK(BM_Encode)->Arg(200)->Arg(2000);
BENCHMARK(BM_BuildAndEncode)->Arg(200)->Arg(2000);

BENCHMARK_MAIN();
