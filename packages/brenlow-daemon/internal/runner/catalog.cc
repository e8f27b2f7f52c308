// The model catalogue: ListModels of Runner with its five-minute cache, and the Claude menus.
#include <re2/re2.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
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

acp::ModelsResult toACPModels(const appserver::ModelsResult& in) {
  acp::ModelsResult out;
  out.Current = in.Current;
  for (const auto& o : in.Options) out.Options.push_back({o.ID, o.Name});
  return out;
}

std::optional<std::string> readBinaryForCatalog(const std::string& path, int64_t size) {
  if (size <= 0 || static_cast<uint64_t>(size) > maxClaudeBinaryBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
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
  std::map<std::string, std::string> table;
  size_t start = data.find(kLatestPerFamilyMarker);
  if (start == std::string_view::npos) return table;
  start += kLatestPerFamilyMarker.size();
  size_t end = data.find('}', start);
  if (end == std::string_view::npos) return table;
  re2::StringPiece region(data.data() + start, end - start);
  std::string family, id;
  while (RE2::FindAndConsume(&region, latestPerFamilyEntry, &family, &id)) table[family] = id;
  return table;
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
  auto data = readBinaryForCatalog(path, st.st_size);
  auto table = data ? parseLatestPerFamily(*data) : std::map<std::string, std::string>{};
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
    res.value = toACPModels(listed.value);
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
