// The reading side of an update: options and their defaults, the running executable's path, the
// published version, downloads and the checksum check.
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/base/text.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_internal.h"
#include "internal/sys/fd.h"
#include "internal/sys/https.h"
#include "internal/sys/url.h"
#include "internal/version/version.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#ifndef BRENLOW_DEFAULT_RELEASE_BASE
#error "BRENLOW_DEFAULT_RELEASE_BASE must be set by the build"
#endif

namespace brenlow::selfupdate {

namespace {

// Sent as the User-Agent of every fetch.
std::string userAgent() { return "velmora-cli/" + version::Version; }

// The folder the process started in, for an executable path that the system gives relative to
// it (macOS does so when the program was started by a relative path).
[[maybe_unused]] const std::string& startFolder() {
  // Computed once, on first call. When getcwd fails it holds an empty string.
  static const std::string dir = [] {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
  }();
  return dir;
}
// Taken while the process starts, before anything can change the working folder.
[[maybe_unused]] const bool start_folder_taken = (startFolder(), true);

base::Result<std::string> executablePath() {
  base::Result<std::string> res;
#ifdef __APPLE__
  uint32_t size = 0;
  // The first call, with no buffer, only reports the size needed in size. The second call fills
  // the buffer, and the resize then drops the NUL and anything after it.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0) {
    res.err = base::New("executable path not available");
    return res;
  }
  buf.resize(std::strlen(buf.c_str()));
  res.value = buf;
#else
  std::string buf(PATH_MAX, '\0');
  // readlink writes no terminating NUL, so the buffer is cut to the n bytes it returned.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) {
    res.err = base::Errorf("readlink /proc/self/exe: {}", sys::ErrnoText(errno));
    return res;
  }
  buf.resize(static_cast<size_t>(n));
  // The kernel marks an executable that was renamed over or removed since it started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  res.value = buf;
#endif
  // An empty path is an error on both platforms. This lets CurrentExecutable index path[0] without
  // a length check.
  if (res.value.empty()) res.err = base::New("executable path not available");
  return res;
}

}  // namespace

const base::Error ErrNotWritable = base::New("install directory is not writable");
const base::Error ErrUnsupportedTarget =
    base::New("running binary is not a released velmora install");

const std::string& DefaultReleaseBase() {
  static const std::string base = BRENLOW_DEFAULT_RELEASE_BASE;
  return base;
}

// Used by AssetName: on macOS with x86_64 the asset for 1.5.0 is
// "velmora-cli-1.5.0-darwin-amd64.tar.gz".
std::string RuntimeOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string RuntimeArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// Starts from a copy and fills only the fields left empty, so values the caller set are kept. The
// new HTTPS client takes its timeout from limits.Download. Trailing slashes are trimmed so that
// later joins like ReleaseBase + "/version.txt" never double a slash. The https check comes last
// and leaves the filled value in place alongside its error, so callers must test err.
base::Result<Options> Options::normalize() const {
  base::Result<Options> res;
  Options& o = res.value;
  o = *this;
  o.ReleaseBase = std::string(
      base::TrimTrailingSlashes(o.ReleaseBase.empty() ? DefaultReleaseBase() : o.ReleaseBase));
  if (o.Current.empty()) o.Current = version::Version;
  if (o.OS.empty()) o.OS = RuntimeOS();
  if (o.Arch.empty()) o.Arch = RuntimeArch();
  if (!o.HTTPClient) {
    auto client = std::make_shared<HTTPSClient>();
    client->Timeout = o.limits.Download;
    o.HTTPClient = std::move(client);
  }
  if (o.ExecPath.empty()) {
    auto exe = CurrentExecutable();
    if (!exe.ok()) {
      res.err = exe.err;
      return res;
    }
    o.ExecPath = exe.value;
  }
  if (!sys::IsHttps(o.ReleaseBase, /*need_authority=*/true)) {
    res.err = base::Errorf("release base {} refused: releases are fetched over https only",
                           base::Quote(sys::ShownAddress(o.ReleaseBase)));
  }
  return res;
}

// A relative path is joined to the start folder, for example "./bin/velmora" from "/home/u"
// becomes "/home/u/bin/velmora". realpath then resolves symlinks, and its failure is reported
// under "lstat".
base::Result<std::string> CurrentExecutable() {
  base::Result<std::string> res;
  auto exe = executablePath();
  if (!exe.ok()) {
    res.err = base::Wrap("resolve executable", exe.err);
    return res;
  }
  std::string path = exe.value;
  if (path[0] != '/') {
    if (path.starts_with("./")) path = path.substr(2);
    path = startFolder() + "/" + path;
  }
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    res.err =
        base::Wrap("resolve executable", base::Errorf("lstat {}: {}", path, sys::ErrnoText(errno)));
    return res;
  }
  res.value = resolved;
  return res;
}

// The ".zip" suffix for windows is what sends extractBinary down the zip path.
std::string AssetName(std::string_view version, std::string_view os, std::string_view arch) {
  return fmt::format("velmora-cli-{}-{}-{}{}", version, os, arch,
                     os == "windows" ? ".zip" : ".tar.gz");
}

base::Result<Release> Check(const base::Context& ctx, const Options& opts) {
  base::Result<Release> res;
  auto norm = opts.normalize();
  if (!norm.ok()) {
    res.err = norm.err;
    return res;
  }
  const Options& o = norm.value;
  // The Meta timeout covers only the version.txt fetch; cancel runs as soon as it returns.
  auto [mctx, cancel] = base::WithTimeout(ctx, o.limits.Meta);
  auto body = fetch(mctx, *o.HTTPClient, o.ReleaseBase + "/version.txt", maxMetaBytes);
  cancel();
  if (!body.ok()) {
    res.err = base::Wrap("read latest version", body.err);
    return res;
  }
  // Whitespace around the published version is dropped. Nothing but whitespace is an error, not an
  // empty version.
  std::string latest = base::TrimSpace(body.value);
  if (latest.empty()) {
    res.err = base::New("release channel published an empty version.txt");
    return res;
  }
  Release& rel = res.value;
  rel.Version = latest;
  rel.Asset = AssetName(latest, o.OS, o.Arch);
  rel.URL = o.ReleaseBase + "/" + rel.Asset;
  // True only when latest sorts strictly after Current, so an equal or older published version is
  // not offered.
  rel.Newer = version::Compare(latest, o.Current) > 0;
  return res;
}

base::Result<std::string> fetch(const base::Context& ctx, const HTTPSClient& client,
                                const std::string& url, std::size_t limit) {
  base::Result<std::string> res;
  sys::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", userAgent()}};
  req.timeout = client.Timeout;
  // Redirects are followed, but https_only keeps every hop on https.
  req.follow_redirects = true;
  req.max_redirects = client.MaxRedirects;
  req.https_only = true;
  req.max_body = limit;
  // An error answer's body is never needed: the transfer stops at its status.
  req.body_of_200_only = true;
  auto got = sys::HttpDo(ctx, req);
  if (!got.ok()) {
    res.err = got.err;
    return res;
  }
  // Any status but 200 is an error carrying the status text, with the address shown through
  // ShownAddress.
  if (got.value.status != 200) {
    res.err = base::Errorf("GET {}: {}", sys::ShownAddress(url), got.value.status_text);
    return res;
  }
  res.value = std::move(got.value.body);
  return res;
}

// For example "a/b/velmora//" gives "velmora", and "" stays "".
std::string_view lastElement(std::string_view name) {
  name = base::TrimTrailingSlashes(name);
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Expects lines of exactly two fields, hash then name, in sha256sum style; a leading '*' binary
// marker is dropped. Names compare by last element, so "dist/x.tar.gz" matches asset "x.tar.gz".
// The first match wins, and no match returns an entry whose found is false.
ChecksumEntry lookupChecksum(std::string_view text, std::string_view asset) {
  for (const auto& line : base::Split(text, "\n")) {
    auto fields = base::Fields(base::TrimSpace(line));
    if (fields.size() != 2) continue;
    std::string_view name = fields[1];
    if (name.starts_with('*')) name.remove_prefix(1);
    if (lastElement(name) == asset) return {fields[0], true};
  }
  return {};
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  // Two lowercase hex digits per byte, high nibble first, giving 64 characters for SHA-256.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Dereferences opts.HTTPClient, so opts must already be normalized. The fetch has no timeout of
// its own beyond ctx. The hash comparison ignores case, so published uppercase hex is accepted.
base::Error verifyChecksum(const base::Context& ctx, const Options& opts, const Release& rel,
                           std::string_view archive) {
  auto body = fetch(ctx, *opts.HTTPClient, opts.ReleaseBase + "/checksums.txt", maxMetaBytes);
  if (!body.ok()) return base::Wrap("download checksums.txt", body.err);
  auto entry = lookupChecksum(body.value, rel.Asset);
  if (!entry.found) return base::Errorf("checksums.txt has no entry for {}", rel.Asset);
  std::string got = sha256Hex(archive);
  if (!base::EqualFold(entry.hash, got)) {
    return base::Errorf("checksum mismatch for {}: want {}, got {}", rel.Asset, entry.hash, got);
  }
  return {};
}

}  // namespace brenlow::selfupdate
