// The model catalogue's scan of a large agent executable, beside reading the same file in chunks.
// The file (315 MB, the size of a current agent executable) is written once to TMPDIR; the table
// sits near its end, so the scan reads nearly all of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "internal/runner/runner.h"

namespace {

constexpr size_t kFileBytes = 315u << 20;

// Machine code is close to random bytes; the bundled script is text with many near-misses of the
// marker ("latest", "family", "claude-").
std::string FillerBlock(std::mt19937& rng, bool text) {
  std::string s;
  if (!text) {
    s.resize(64 << 10);
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }
  static const char* kWords[] = {"function", "latest", "_per",   "family",      "claude-opus",
                                 "return",   "const",  "=>",     "{",           "}",
                                 ":",        "\"",     "models", "latest_per_", "sonnet"};
  while (s.size() < (64 << 10)) {
    s += kWords[rng() % std::size(kWords)];
    s += rng() % 3 ? ' ' : '\n';
  }
  return s;
}

const std::string& BenchFile() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/catalog_bench_claude.bin";
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= kFileBytes) return p;
    std::mt19937 rng(42);
    std::FILE* f = std::fopen(p.c_str(), "wb");
    size_t written = 0;
    const std::string table =
        R"(latest_per_family:{opus:"claude-opus-4-1",sonnet:"claude-sonnet-4-5",)"
        R"(haiku:"claude-haiku-4-5",fable:"claude-fable-1-0"})";
    while (written < kFileBytes) {
      const std::string block = FillerBlock(rng, (written >> 16) % 3 == 0);
      std::fwrite(block.data(), 1, block.size(), f);
      written += block.size();
      if (written >= kFileBytes - (2 << 20) && written < kFileBytes - (2 << 20) + block.size()) {
        std::fwrite(table.data(), 1, table.size(), f);
        written += table.size();
      }
    }
    std::fclose(f);
    return p;
  }();
  return path;
}

void ReportPeakMemory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = usage.ru_maxrss / 1024.0;
}

// The baseline: every byte read in 1 MiB chunks, as cat does.
void BM_ReadFile(benchmark::State& state) {
  const std::string& path = BenchFile();
  auto buf = std::make_unique<char[]>(1 << 20);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.get(), 1 << 20)) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  ReportPeakMemory(state);
}

// The scan as the catalogue runs it; a new modification time each round defeats its memo.
void BM_LatestPerFamily(benchmark::State& state) {
  const std::string& path = BenchFile();
  static long round = 0;  // across repetitions too: each scan sees a new time
  size_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++round, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    state.ResumeTiming();
    entries = brenlow::runner::claudeLatestPerFamily(path).size();
  }
  if (entries != 4) state.SkipWithError("the table was not found");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  ReportPeakMemory(state);
}

}  // namespace

BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LatestPerFamily)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
