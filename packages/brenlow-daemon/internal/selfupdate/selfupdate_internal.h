// The steps of an update that the module's files share (check.cc, install.cc, archive.cc) and its
// tests drive one by one. Only this module's files and tests include it; the daemon goes through
// selfupdate.h.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/selfupdate/selfupdate.h"

namespace brenlow::selfupdate {

// The most read of version.txt and checksums.txt, and of an archive.
inline constexpr std::size_t maxMetaBytes = 1048576;
inline constexpr std::size_t maxArchiveBytes = 268435456;

// --- checking ---

// The build's default release location, an https address (a build setting).
const std::string& DefaultReleaseBase();
// The running build's OS and architecture names.
std::string RuntimeOS();
std::string RuntimeArch();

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
