// The model catalogue: ListModels of Runner with its five-minute cache, and the Claude menus.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/runner/runner.h"
#include "internal/sys/process.h"

namespace brenlow::runner {

namespace {

struct AliasRow {
  std::string_view id, name;
};
constexpr AliasRow claudeAliasCatalog[] = {
    {"opus", "Opus"}, {"sonnet", "Sonnet"}, {"haiku", "Haiku"}, {"fable", "Fable"}};

constexpr std::string_view kLatestPerFamilyMarker = "latest_per_family:{";

// Bytes, not text: the executable holds anything, and the pattern is plain ASCII.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}
// The first marker in s[0, n), or null. Sixteen positions at a time: a position is compared in
// full only when the marker's first and last bytes both sit where they belong, which keeps the
// search near the speed of reading even through text full of near misses.
const char* findMarker(const char* s, size_t n) {
  const std::string_view m = kLatestPerFamilyMarker;
  size_t i = 0;
#ifdef __SSE2__
  const __m128i first = _mm_set1_epi8(m.front());
  const __m128i last = _mm_set1_epi8(m.back());
  for (; i + m.size() - 1 + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + m.size() - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    for (; mask != 0; mask &= mask - 1) {
      const char* at = s + i + __builtin_ctz(mask);
      if (std::memcmp(at + 1, m.data() + 1, m.size() - 2) == 0) return at;
    }
  }
#endif
  return static_cast<const char*>(::memmem(s + i, n - i, m.data(), m.size()));
}

const RE2 latestPerFamilyEntry("([a-z]+):\"(claude-[a-z0-9-]+)\"", latin1());

// Scanned tables by "path|size|mtime", never cleared.
struct LatestPerFamilyCache {
  std::mutex mu;
  std::map<std::string, std::map<std::string, std::string>> tables;
};
LatestPerFamilyCache& latestPerFamilyCache() {
  static LatestPerFamilyCache* cache = new LatestPerFamilyCache;
  return *cache;
}

base::Result<acp::ModelsResult> dryRunModels(const std::string& provider) {
  base::Result<acp::ModelsResult> res;
  if (provider == "codex") {
    res.value = {"gpt-5-codex", {{"gpt-5-codex", "GPT-5 Codex"}}};
  } else {
    res.value = {"claude-sonnet-4-6", {{"claude-sonnet-4-6", "Claude Sonnet 4.6"}}};
  }
  return res;
}

// Whether byte c can be part of a table entry: letters, digits, '-', ':' and '"'. No entry spans
// another byte, so the region can be matched piece by piece, cut after any other byte.
bool entryByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '"';
}

// Reads the file in large chunks into the scanner, stopping once the table's region has ended;
// false when the file cannot be read.
bool readBinaryForCatalog(const std::string& path, int64_t size, LatestPerFamilyScanner& scanner) {
  if (size <= 0 || static_cast<uint64_t>(size) > maxClaudeBinaryBytes) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  constexpr size_t kChunk = 1 << 20;
  // Page-aligned: the kernel copies file pages several times faster into a buffer that starts on
  // a page than into one that starts part-way in, as a large allocation of its own does.
  constexpr std::align_val_t kPage{4096};
  struct AlignedDelete {
    void operator()(char* p) const { ::operator delete[](p, kPage); }
  };
  std::unique_ptr<char[], AlignedDelete> buf(new (kPage) char[kChunk]);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0 || !scanner.Feed(std::string_view(buf.get(), static_cast<size_t>(n)))) break;
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string modelFromArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--model") {
      if (i + 1 < args.size()) return base::TrimSpace(args[i + 1]);
      continue;
    }
    if (args[i].starts_with("--model=")) return base::TrimSpace(args[i].substr(8));
  }
  return "";
}

std::vector<std::string> acpArgsForListModels(const std::vector<std::string>& jobArgs) {
  if (isPrintMode(jobArgs)) return {"--acp"};
  return jobArgs;
}

std::string displayNameForAlias(std::string_view fallback, std::string_view modelID) {
  constexpr std::string_view prefix = "claude-";
  if (!modelID.starts_with(prefix)) return std::string(fallback);
  auto parts = base::Split(modelID.substr(prefix.size()), "-");
  if (parts.size() < 2) return std::string(fallback);
  std::string version = base::Join(std::vector<std::string>(parts.begin() + 1, parts.end()), ".");
  for (char c : version) {
    if (!(c >= '0' && c <= '9') && c != '.') return std::string(fallback);
  }
  return std::string(fallback) + " " + version;
}

std::map<std::string, std::string> parseLatestPerFamily(std::string_view data) {
  LatestPerFamilyScanner scanner;
  scanner.Feed(data);
  return scanner.Finish();
}

void LatestPerFamilyScanner::Match(std::string_view text) {
  re2::StringPiece rest(text.data(), text.size());
  std::string family, id;
  while (RE2::FindAndConsume(&rest, latestPerFamilyEntry, &family, &id)) table_[family] = id;
}

bool LatestPerFamilyScanner::Feed(std::string_view piece) {
  if (state_ == State::kMarker) {
    // A marker that straddles the previous piece: look in the carried prefix and this piece's
    // first bytes, then in this piece alone.
    const size_t carried = carry_.size();
    carry_.append(piece.substr(0, kLatestPerFamilyMarker.size() - 1));
    size_t end;  // the marker's end in piece
    if (size_t at = carry_.find(kLatestPerFamilyMarker); at != std::string::npos) {
      end = at + kLatestPerFamilyMarker.size() - carried;
    } else if (const char* p = findMarker(piece.data(), piece.size())) {
      end = static_cast<size_t>(p - piece.data()) + kLatestPerFamilyMarker.size();
    } else {
      const size_t keep = kLatestPerFamilyMarker.size() - 1;
      if (carry_.size() > keep) carry_.erase(0, carry_.size() - keep);
      if (piece.size() >= keep) carry_.assign(piece.substr(piece.size() - keep));
      return true;
    }
    carry_.clear();
    state_ = State::kRegion;
    piece.remove_prefix(end);
  }
  if (state_ != State::kRegion) return false;
  if (const size_t close = piece.find('}'); close != std::string_view::npos) {
    carry_.append(piece.substr(0, close));
    Match(carry_);
    carry_.clear();
    state_ = State::kDone;
    return false;
  }
  // Match up to the last byte that no entry holds; the run after it waits for the next piece.
  size_t cut = piece.size();
  while (cut > 0 && entryByte(piece[cut - 1])) --cut;
  if (cut == 0) {
    carry_.append(piece);
    return true;
  }
  if (carry_.empty()) {
    Match(piece.substr(0, cut));
  } else {
    carry_.append(piece.substr(0, cut));
    Match(carry_);
  }
  carry_.assign(piece.substr(cut));
  return true;
}

std::map<std::string, std::string> LatestPerFamilyScanner::Finish() {
  if (state_ != State::kDone) return {};
  return std::move(table_);
}

std::map<std::string, std::string> claudeLatestPerFamily(const std::string& bin) {
  auto found = sys::LookPath(bin);
  std::string path = found.ok() ? found.value : bin;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
#ifdef __APPLE__
  const auto& mtime = st.st_mtimespec;
#else
  const auto& mtime = st.st_mtim;
#endif
  int64_t mtime_ns = static_cast<int64_t>(mtime.tv_sec) * 1000000000 + mtime.tv_nsec;
  std::string key = fmt::format("{}|{}|{}", path, static_cast<int64_t>(st.st_size), mtime_ns);

  auto& cache = latestPerFamilyCache();
  {
    std::lock_guard<std::mutex> lock(cache.mu);
    auto it = cache.tables.find(key);
    if (it != cache.tables.end()) return it->second;
  }
  // Scanned without the lock: callers that miss together each scan; the tables are equal.
  LatestPerFamilyScanner scanner;
  auto table = readBinaryForCatalog(path, st.st_size, scanner)
                   ? scanner.Finish()
                   : std::map<std::string, std::string>{};
  std::lock_guard<std::mutex> lock(cache.mu);
  cache.tables[key] = table;
  return table;
}

acp::ModelsResult claudeCatalog(const std::string& bin) {
  auto table = claudeLatestPerFamily(bin);
  acp::ModelsResult res;
  for (const auto& row : claudeAliasCatalog) {
    std::string name(row.name);
    auto it = table.find(std::string(row.id));
    if (it != table.end()) name = displayNameForAlias(row.name, it->second);
    res.Options.push_back({std::string(row.id), name});
  }
  return res;
}

base::Result<acp::ModelsResult> Runner::claudeLiveCatalog(const base::Context& ctx,
                                                          const std::string& bin) const {
  base::Result<acp::ModelsResult> res;
  auto models = claudecli::ListModels(ctx, bin, opts_.claude_list);
  if (!models.ok()) {
    res.err = models.err;
    return res;
  }
  std::set<std::string> taken;
  for (const auto& m : models.value) {
    std::string id = base::TrimSpace(m.Value);
    if (id.empty() || id == "default" || !taken.insert(id).second) continue;
    res.value.Options.push_back({id, m.DisplayName.empty() ? id : m.DisplayName});
  }
  if (res.value.Options.empty()) {
    res.err = base::Errorf("claude {}: model menu has no selectable entries", bin);
  }
  return res;
}

void Runner::storeModelsCache(const std::string& provider, const acp::ModelsResult& res) {
  std::unique_lock lock(modelsMu);
  modelsCache[provider] = {res, now()};
}

base::Result<acp::ModelsResult> Runner::ListModels(const base::Context& ctx,
                                                   const std::string& provider) {
  base::Result<acp::ModelsResult> res;
  const std::string p = normalizeProvider(provider);
  if (p != "claude" && p != "codex") {
    res.err = base::Errorf("unsupported provider {}", base::Quote(p));
    return res;
  }
  if (Cfg.DryRun) return dryRunModels(p);
  {
    std::shared_lock lock(modelsMu);
    auto it = modelsCache.find(p);
    if (it != modelsCache.end() && now() - it->second.at < modelsCacheTTL) {
      res.value = it->second.res;
      return res;
    }
  }
  auto resolved = resolve(p);
  if (!resolved.ok()) {
    res.err = resolved.err;
    return res;
  }
  const auto& [bin, args] = resolved.value;

  if (p == "codex") {
    auto client = codexClient(bin, args);
    if (!client.ok()) {
      res.err = client.err;
      return res;
    }
    auto listed = client.value.ListModels(ctx);
    if (!listed.ok()) {
      res.err = listed.err;
      return res;
    }
    res.value = std::move(listed.value);
    storeModelsCache(p, res.value);
    return res;
  }

  if (!binaryHelpMentionsACP(bin, opts_.help_probe_timeout)) {
    auto live = claudeLiveCatalog(ctx, bin);
    if (live.ok()) {
      res.value = std::move(live.value);
      res.value.Current = modelFromArgs(args);
      storeModelsCache(p, res.value);
      return res;
    }
    base::log::Warn("claude model menu unavailable; offering aliases", {{"err", live.err}});
    // Not cached: the next request tries the live menu again.
    res.value.Current = modelFromArgs(args);
    res.value.Options = claudeCatalog(bin).Options;
    return res;
  }

  acp::Client client{.Bin = bin, .Args = acpArgsForListModels(args), .Cwd = "", .Env = {}};
  auto listed = client.ListModels(ctx);
  if (!listed.ok()) {
    res.err = listed.err;
    return res;
  }
  res.value = std::move(listed.value);
  storeModelsCache(p, res.value);
  return res;
}

}  // namespace brenlow::runner
