// The model catalogue's scan of a large agent executable, beside reading the same file in chunks.
// The file (315 MB, the size of a current agent executable) is written once to TMPDIR; the table
// sits near its end, so the scan reads nearly all of it. cold:0 reads the file from the page cache;
// cold:1 drops it from the cache before each round (all caches where the system lets this
// process, else the file's own pages), so that the disk is read; resident_before is the share of
// the file's pages in the cache when a round starts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/runner/runner.h"

namespace {

constexpr size_t kFileBytes = 315u << 20;

std::string self_path;  // this program, started again for a scan in a fresh process
long scan_round = 0;    // across benchmarks and repetitions: each scan sees a new time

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

// Drops the file from the page cache: every cache when /proc/sys/vm/drop_caches may be written,
// else the file's own clean pages.
void DropFromCache(const std::string& path) {
  ::sync();
  std::ofstream drop("/proc/sys/vm/drop_caches");
  if (drop && (drop << "3").flush()) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The share of the file's pages in the page cache, from mincore.
double ResidentShare(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  void* map = ::mmap(nullptr, kFileBytes, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return -1;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((kFileBytes + page - 1) / page);
  size_t resident = 0;
  if (::mincore(map, kFileBytes, in.data()) == 0) {
    for (unsigned char c : in) resident += c & 1;
  }
  ::munmap(map, kFileBytes);
  return static_cast<double>(resident) / static_cast<double>(in.size());
}

// Before each timed round: the cache as the benchmark's cold argument asks, and its measure.
struct CacheState {
  double resident = 0;
  int rounds = 0;
  void Prepare(benchmark::State& state, const std::string& path) {
    if (state.range(0) != 0) DropFromCache(path);
    resident += ResidentShare(path);
    ++rounds;
  }
  void Report(benchmark::State& state) const {
    state.counters["resident_before"] = rounds ? resident / rounds : 0;
  }
};

void ReportPeakMemory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = usage.ru_maxrss / 1024.0;
}

// The baseline: every byte read in 1 MiB chunks, as cat does, into a buffer that starts offset
// bytes past a page. offset:16 is where the allocator puts the first large new char[] of a process
// (a mapping of its own behind a 16-byte header); on some machines the kernel copies into such a
// buffer several times slower than into one on a 32-byte boundary, which makes the same read
// cost anything from one to five times as much.
void BM_ReadFile(benchmark::State& state) {
  const std::string& path = BenchFile();
  const size_t offset = static_cast<size_t>(state.range(1));
  std::unique_ptr<char, decltype(&std::free)> mem(
      static_cast<char*>(std::aligned_alloc(4096, (1 << 20) + 4096)), &std::free);
  char* const buf = mem.get() + offset;
  CacheState cache;
  for (auto _ : state) {
    state.PauseTiming();
    cache.Prepare(state, path);
    state.ResumeTiming();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf, 1 << 20)) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  cache.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  ReportPeakMemory(state);
}

// The scan as the catalogue runs it; a new modification time each round defeats its memo.
void BM_LatestPerFamily(benchmark::State& state) {
  const std::string& path = BenchFile();
  size_t entries = 0;
  CacheState cache;
  for (auto _ : state) {
    state.PauseTiming();
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++scan_round, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    cache.Prepare(state, path);
    state.ResumeTiming();
    entries = brenlow::runner::claudeLatestPerFamily(path).size();
  }
  if (entries != 4) state.SkipWithError("the table was not found");
  cache.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  ReportPeakMemory(state);
}

// The scan as a fresh process runs it, where its chunk buffer is the first large allocation:
// this program started again with --scan-once, which prints the scan's time in nanoseconds.
void BM_LatestPerFamily_FreshProcess(benchmark::State& state) {
  const std::string& path = BenchFile();
  CacheState cache;
  for (auto _ : state) {
    state.PauseTiming();
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++scan_round, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    cache.Prepare(state, path);
    const std::string command = self_path + " --scan-once " + path;
    std::FILE* p = ::popen(command.c_str(), "r");
    double ns = 0;
    if (p == nullptr || std::fscanf(p, "%lf", &ns) != 1 || ::pclose(p) != 0 || ns <= 0) {
      state.SkipWithError("the scan in a fresh process failed");
      break;
    }
    state.SetIterationTime(ns / 1e9);
    state.ResumeTiming();
  }
  cache.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

}  // namespace

// Real time: on a cold cache the time goes to waiting for the disk, which processor time misses.
BENCHMARK(BM_ReadFile)
    ->ArgNames({"cold", "offset"})
    ->ArgsProduct({{0, 1}, {0, 16}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_LatestPerFamily)
    ->ArgName("cold")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

BENCHMARK(BM_LatestPerFamily_FreshProcess)
    ->ArgName("cold")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--scan-once") == 0) {
    const auto t0 = std::chrono::steady_clock::now();
    const size_t entries = brenlow::runner::claudeLatestPerFamily(argv[2]).size();
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0);
    std::printf("%.0f\n", ns.count());
    return entries == 4 ? 0 : 1;
  }
  char resolved[PATH_MAX];
  if (::realpath(argv[0], resolved) == nullptr) return 1;
  self_path = resolved;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
