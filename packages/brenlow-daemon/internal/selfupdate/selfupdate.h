// Keeping the daemon current from its release channel: read the published version, download the
// archive for this OS and architecture, check it against the published SHA-256 sums, unpack the
// program, smoke-test it, rename it over the running executable in one step, and re-execute.
//
// Releases are only ever fetched over https, redirects included: the daemon runs what it
// downloads, and the sums prove nothing unless the place they come from is authenticated.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace brenlow::selfupdate {

inline constexpr base::Duration metaTimeout = std::chrono::seconds(30);
inline constexpr base::Duration downloadTimeout = std::chrono::seconds(300);
inline constexpr base::Duration smokeTimeout = std::chrono::seconds(20);
inline constexpr std::size_t maxMetaBytes = 1048576;
inline constexpr std::size_t maxArchiveBytes = 268435456;

// "install directory is not writable"
extern const base::Error ErrNotWritable;
// "running binary is not a released velmora install"
extern const base::Error ErrUnsupportedTarget;

// The client every request of an update goes through. It always follows redirects, keeping the
// User-Agent on each hop, and never to an address that is not https.
struct HTTPSClient {
  base::Duration Timeout = downloadTimeout;  // total limit per request; zero: none
  int MaxRedirects = 10;
};

// The time limits of an update run; tests shorten them.
struct Limits {
  base::Duration Meta = metaTimeout;
  base::Duration Download = downloadTimeout;
  base::Duration Smoke = smokeTimeout;
  // Once the smoke-tested program has ended, how long its output may stay open (held by
  // something it left running) before reading stops.
  base::Duration OutputGrace = std::chrono::seconds(2);
};

struct Options {
  std::string ReleaseBase;  // empty: the build's default release location
  std::string Current;      // empty: the build's version text
  std::string OS;           // empty: the running build's OS name ("darwin", "linux")
  std::string Arch;         // empty: the running build's architecture name ("amd64", "arm64")
  std::string ExecPath;     // empty: CurrentExecutable()
  std::shared_ptr<const HTTPSClient> HTTPClient;  // absent: a new client with the defaults
  Limits limits;

  // The completed options, and an error: CurrentExecutable's when ExecPath was empty and could
  // not be resolved (ExecPath stays empty then), or a release base that is not https.
  base::Result<Options> normalize() const;
};

struct Release {
  std::string Version;  // version.txt without surrounding white space
  std::string Asset;    // AssetName(Version, OS, Arch)
  std::string URL;      // ReleaseBase + "/" + Asset
  bool Newer = false;   // Compare(Version, Current) > 0
};

// The build's default release location, an https address (a build setting).
const std::string& DefaultReleaseBase();
// The running build's OS and architecture names.
std::string RuntimeOS();
std::string RuntimeArch();

// Absolute path of the running executable with every link resolved.
// Error: "resolve executable: %w".
base::Result<std::string> CurrentExecutable();

base::Result<Release> Check(const base::Context& ctx, const Options& opts);

// "velmora-cli-<version>-<os>-<arch>.tar.gz" (".zip" for the OS name "windows").
std::string AssetName(std::string_view version, std::string_view os, std::string_view arch);

// One GET through the client, bound to ctx. The body of a 200 answer, cut silently at limit
// bytes; any other status gives "GET <url>: 404 Not Found". Transport errors come unprefixed.
base::Result<std::string> fetch(const base::Context& ctx, const HTTPSClient& client,
                                const std::string& url, std::size_t limit);

// Checks the archive against the release's checksums.txt.
base::Error verifyChecksum(const base::Context& ctx, const Options& opts, const Release& rel,
                           std::string_view archive);

struct ChecksumEntry {
  std::string hash;
  bool found = false;
};
// The hash of the first line of checksums.txt that names the asset.
ChecksumEntry lookupChecksum(std::string_view text, std::string_view asset);

// Lower-case hexadecimal SHA-256 of data.
std::string sha256Hex(std::string_view data);

// --- installing ---

struct RunResult {
  Release release;
  bool updated = false;
  base::Error err;
};
// Check, and when a newer version is published, Apply it.
RunResult Run(const base::Context& ctx, const Options& opts);

// Installs the release over opts.ExecPath: download, verify, unpack into a staging folder beside
// the executable, smoke-test, rename over the executable. Nothing at the executable's path changes
// before the final rename, and nothing new is left in its folder on any way out.
base::Error Apply(const base::Context& ctx, const Options& opts, const Release& rel);

// True when err is or wraps ErrNotWritable or ErrUnsupportedTarget.
bool Unrecoverable(const base::Error& err);

// Replaces the process image with the program at path (CurrentExecutable() when empty), with path
// in the place of the program name, then args, and the current environment. Signals blocked in
// the calling thread and an ignored SIGPIPE are set back to the defaults first, so the new image
// starts as a freshly started program would. Returns only on failure: 0 and "exec <path>: %w".
base::Result<int> Restart(const std::string& path, const std::vector<std::string>& args);

// "velmora.exe" for the OS name "windows", "velmora" for every other.
std::string binaryName(std::string_view os);

base::Error ensureWritable(const std::string& exec_path);

// A stream of bytes: fills the buffer and returns how many bytes it gave, 0 at the end.
using ByteStream = std::function<base::Result<std::size_t>(std::span<char> buf)>;

base::Error extractBinary(std::string_view archive, std::string_view asset,
                          const std::string& dest);
base::Error extractTarGz(std::string_view archive, const std::string& dest);
base::Error extractZip(std::string_view archive, const std::string& dest);
bool isBinaryEntry(std::string_view name);
base::Error writeBinary(const std::string& dest, const ByteStream& src);

base::Error smokeTest(const base::Context& ctx, const std::string& path, const Limits& limits);
base::Error replaceExecutable(const std::string& exec_path, const std::string& staged);

// The last element of a slash-separated name after trailing slashes are removed.
std::string_view lastElement(std::string_view name);

}  // namespace brenlow::selfupdate
