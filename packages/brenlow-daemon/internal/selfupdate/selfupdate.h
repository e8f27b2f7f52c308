// Keeping the daemon current from its release channel: read the published version, download the
// archive for this OS and architecture, check it against the published SHA-256 sums, unpack the
// program, smoke-test it, rename it over the running executable in one step, and re-execute.
//
// Releases are only ever fetched over https, redirects included: the daemon runs what it
// downloads, and the sums prove nothing unless the place they come from is authenticated.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace brenlow::selfupdate {

inline constexpr base::Duration metaTimeout = std::chrono::seconds(30);
inline constexpr base::Duration downloadTimeout = std::chrono::seconds(300);
inline constexpr base::Duration smokeTimeout = std::chrono::seconds(20);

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

// Absolute path of the running executable with every link resolved.
// Error: "resolve executable: %w".
base::Result<std::string> CurrentExecutable();

base::Result<Release> Check(const base::Context& ctx, const Options& opts);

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

}  // namespace brenlow::selfupdate
