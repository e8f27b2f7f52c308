/*
 * Tests the checking half of self-update: asset names, the checksum-file grammar, digests, option
 * normalization with its https-only rule, resolution of the running executable, and Check and
 * fetch against a local test server. The ReleaseChannelTest fixture provides Publish to place a
 * file in the channel's folder, Opts for options aimed at that channel, and Requests for the
 * server's log of requests. Many assertions count those log lines to show that a refused step sent
 * nothing. Some tests run a separate probe program and read its first output line, so behavior
 * that depends on how a process was started is checked in a fresh process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_internal.h"
#include "internal/selfupdate/selfupdate_testing.h"
#include "internal/sys/https_testing.h"
#include "internal/version/version.h"

namespace brenlow::selfupdate {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Only the exact lowercase "windows" gets a .zip, so "Windows" falls back to .tar.gz. The version
// goes into the name as given, with any v prefix or pre-release tag kept.
TEST(AssetNameTest, Format) {
  EXPECT_EQ(AssetName("1.4.0", "darwin", "amd64"), "velmora-cli-1.4.0-darwin-amd64.tar.gz");
  EXPECT_EQ(AssetName("v2.0.0-rc.1", "linux", "arm64"),
            "velmora-cli-v2.0.0-rc.1-linux-arm64.tar.gz");
  EXPECT_EQ(AssetName("1.4.0", "windows", "amd64"), "velmora-cli-1.4.0-windows-amd64.zip");
  EXPECT_EQ(AssetName("1.4.0", "Windows", "amd64"), "velmora-cli-1.4.0-Windows-amd64.tar.gz");
}

TEST(LookupChecksumTest, Grammar) {
  const std::string asset = "velmora-cli-1.5.0-darwin-amd64.tar.gz";
  // The cases pin the line grammar. A line needs exactly two fields: a hash, then a name with at
  // most one leading * mark. The name's last path element, after trailing slashes are dropped,
  // must equal the asset exactly and with the same case. Carriage returns and surrounding blanks
  // are ignored. Lines with one or three fields are skipped. The first matching line wins even
  // when a later one differs, and a last line without a line feed still counts.
  struct Case {
    std::string what, text;
    bool found;
    std::string hash;
  } cases[] = {
      {"plain", "abc  " + asset + "\n", true, "abc"},
      {"binary mark", "ABC *" + asset + "\n", true, "ABC"},
      {"folder in front", "h1 dist/" + asset + "\n", true, "h1"},
      {"trailing slashes", "h1 dist/" + asset + "//\n", true, "h1"},
      {"carriage returns and blanks", "\r\n  h2\t" + asset + "  \r\n", true, "h2"},
      {"three fields skipped", "h3 x " + asset + "\nh4 " + asset + "\n", true, "h4"},
      {"one field skipped", asset + "\n", false, ""},
      {"first line wins", "wrong " + asset + "\nright " + asset + "\n", true, "wrong"},
      {"case of the name counts", "h " + std::string("VELMORA") + asset.substr(7) + "\n", false,
       ""},
      {"only one mark dropped", "h **" + asset + "\n", false, ""},
      {"other asset", "h velmora-cli-1.5.0-linux-amd64.tar.gz\n", false, ""},
      {"name as a suffix only", "h x" + asset + "\n", false, ""},
      {"no final line feed", "h5 " + asset, true, "h5"},
      {"empty", "", false, ""},
  };
  // Both fields are checked, so a miss must also leave the hash empty.
  for (const auto& c : cases) {
    auto got = lookupChecksum(c.text, asset);
    EXPECT_EQ(got.found, c.found) << c.what;
    EXPECT_EQ(got.hash, c.hash) << c.what;
  }
}

// Fixed expected digests pin both the hash and its lowercase hex spelling.
TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(NormalizeTest, DefaultsAndTheHttpsRule) {
  Options given;
  given.ExecPath = "/opt/velmora/velmora";
  // With only ExecPath set, normalize fills every other field from the package defaults and from
  // the build's own version and platform.
  auto n = given.normalize();
  ASSERT_TRUE(n.ok()) << n.err.Message();
  EXPECT_EQ(n.value.ReleaseBase, DefaultReleaseBase());
  EXPECT_TRUE(DefaultReleaseBase().starts_with("https://"));
  EXPECT_FALSE(DefaultReleaseBase().ends_with("/"));
  EXPECT_EQ(n.value.Current, version::Version);
  EXPECT_EQ(n.value.OS, RuntimeOS());
  EXPECT_EQ(n.value.Arch, RuntimeArch());
  EXPECT_EQ(n.value.ExecPath, "/opt/velmora/velmora");  // used as given, not resolved
  ASSERT_TRUE(n.value.HTTPClient);
  // The client that normalize creates uses the download timeout and follows up to ten redirects.
  EXPECT_EQ(n.value.HTTPClient->Timeout, downloadTimeout);
  EXPECT_EQ(n.value.HTTPClient->MaxRedirects, 10);

  given.ReleaseBase = "https://r.example/rel///";
  given.Current = "1.2.3";
  given.OS = "windows";
  given.Arch = "arm64";
  n = given.normalize();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value.ReleaseBase, "https://r.example/rel");
  EXPECT_EQ(n.value.Current, "1.2.3");
  EXPECT_EQ(n.value.OS, "windows");
  EXPECT_EQ(n.value.Arch, "arm64");

  // The executable's path is resolved when not given.
  given.ExecPath.clear();
  n = given.normalize();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value.ExecPath, CurrentExecutable().value);

  std::pair<std::string, std::string> refused[] = {
      {"http://r.example/rel/", "http://r.example/rel"},
      {"ftp://r.example", "ftp://r.example"},
      {"r.example/rel", "r.example/rel"},
      {"https://", "https:"},
  };
  for (const auto& [bad, shown] : refused) {
    given.ReleaseBase = bad;
    n = given.normalize();
    ASSERT_FALSE(n.ok()) << bad;
    EXPECT_EQ(n.err.Message(), "release base " + base::Quote(shown) +
                                   " refused: releases are fetched over https only");
  }
  // The scheme check ignores case.
  given.ReleaseBase = "HTTPS://r.example";
  EXPECT_TRUE(given.normalize().ok());
}

// The probe's exe command prints the resolved executable path. It is reached through a file link
// that points into a folder link, so both links must be followed.
TEST(CurrentExecutableTest, ResolvesEveryLink) {
  TempDir dir;
  const std::string real = dir.path() + "/real/probe";
  fs::create_directories(dir.path() + "/real");
  fs::copy_file(BRENLOW_SELFUPDATE_PROBE, real);
  fs::create_directory_symlink(dir.path() + "/real", dir.path() + "/linkdir");
  fs::create_symlink(dir.path() + "/linkdir/probe", dir.path() + "/velmora");
  char resolved_dir[PATH_MAX];
  // The temporary folder may itself lie behind a link, so the expected path is built from its
  // realpath.
  ASSERT_TRUE(::realpath(dir.path().c_str(), resolved_dir));

  sys::Command cmd;
  cmd.path = dir.path() + "/velmora";
  cmd.args = {"exe"};
  cmd.stdout_mode = sys::Stdio::Pipe;
  // Started by a relative path from the folder it lies in.
  cmd.dir = dir.path();
  // Run once by absolute path and once by a path relative to cmd.dir, which must be resolved
  // against the working folder.
  for (std::string path : {dir.path() + "/velmora", std::string("./velmora")}) {
    cmd.path = path;
    auto started = sys::Start(cmd);
    ASSERT_TRUE(started.ok()) << started.err.Message();
    sys::LineReader lines(started.value->stdout_pipe.get());
    auto line = lines.Next();
    EXPECT_FALSE(started.value->Wait());
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, std::string(resolved_dir) + "/real/probe") << path;
  }
}

TEST_F(ReleaseChannelTest, CheckReadsTheVersionAndNamesTheAsset) {
  // Surrounding whitespace is trimmed but inner line breaks are kept, so a second line becomes
  // part of Version and of the asset name. A v prefix passes through unchanged.
  struct Case {
    std::string published;
    std::string version;
    bool newer;
  } cases[] = {
      {"  1.5.0 \n", "1.5.0", true},
      {"1.4.0", "1.4.0", false},
      {"1.3.9\n", "1.3.9", false},
      {"v1.10.0", "v1.10.0", true},
      {"1.5.0\nnotes\n", "1.5.0\nnotes", true},
  };
  for (const auto& c : cases) {
    Publish("version.txt", c.published);
    auto rel = Check(base::Context::Background(), Opts());
    ASSERT_TRUE(rel.ok()) << rel.err.Message();
    EXPECT_EQ(rel.value.Version, c.version);
    // The asset name uses the fixture's darwin/amd64 target and the version exactly as read.
    EXPECT_EQ(rel.value.Asset, AssetName(c.version, "darwin", "amd64"));
    EXPECT_EQ(rel.value.URL, base_ + "/" + rel.value.Asset);
    EXPECT_EQ(rel.value.Newer, c.newer) << c.published;
  }
  // Every request names the build in its User-Agent.
  auto log = Requests();
  // One request per Check, since only version.txt is fetched. Each log line holds the method, the
  // path and the User-Agent.
  ASSERT_EQ(log.size(), std::size(cases));
  for (const auto& line : log) {
    EXPECT_EQ(line, "GET /files/" + name_ + "/version.txt velmora-cli/" + version::Version);
  }
}

TEST_F(ReleaseChannelTest, CheckFailures) {
  // A version of only whitespace trims to nothing and gets an error of its own.
  Publish("version.txt", " \n\t ");
  auto rel = Check(base::Context::Background(), Opts());
  EXPECT_EQ(rel.err.Message(), "release channel published an empty version.txt");

  Options missing = Opts();
  missing.ReleaseBase = base_ + "/absent";
  rel = Check(base::Context::Background(), missing);
  EXPECT_EQ(rel.err.Message(),
            "read latest version: GET " + base_ + "/absent/version.txt: 404 Not Found");

  // Cut at 1 MiB without an error.
  Publish("version.txt", std::string(maxMetaBytes + 4096, '7'));
  rel = Check(base::Context::Background(), Opts());
  ASSERT_TRUE(rel.ok()) << rel.err.Message();
  // The version is the first maxMetaBytes bytes of the body, and the 4096 extra bytes are dropped
  // without notice.
  EXPECT_EQ(rel.value.Version.size(), maxMetaBytes);

  // A transport failure passes through unprefixed behind the step's own words.
  Options refused = Opts();
  // Nothing is expected to listen on port 1 of loopback, so the connection fails before any
  // request is logged.
  refused.ReleaseBase = "https://127.0.0.1:1/rel";
  rel = Check(base::Context::Background(), refused);
  EXPECT_TRUE(rel.err.Message().starts_with(
      "read latest version: Get \"https://127.0.0.1:1/rel/version.txt\": "))
      << rel.err.Message();

  // Nothing is sent for a release base that is not https.
  Options plain = Opts();
  // The fixture server's plain-http address for the same files, which normalize refuses.
  plain.ReleaseBase = server_->http + "/files/" + name_;
  rel = Check(base::Context::Background(), plain);
  EXPECT_TRUE(rel.err.Message().starts_with("release base ")) << rel.err.Message();
  // Three logged requests: the blank version, the truncated one and the 404. The refused
  // connection and the http base added none.
  EXPECT_EQ(Requests().size(), 3u);
}

// The probe's check-deleted command runs against base_. The expected lstat error on the probe's
// own path shows the executable no longer exists when resolution runs. The empty log shows Check
// stopped before any request.
TEST_F(ReleaseChannelTest, AnExecutableThatCannotBeResolvedFailsBeforeAnyRequest) {
  Publish("version.txt", "2.0.0");
  TempDir dir;
  const std::string probe = dir.path() + "/velmora";
  fs::copy_file(BRENLOW_SELFUPDATE_PROBE, probe);
  sys::Command cmd;
  cmd.path = probe;
  cmd.args = {"check-deleted", base_};
  cmd.stdout_mode = sys::Stdio::Pipe;
  auto started = sys::Start(cmd);
  ASSERT_TRUE(started.ok()) << started.err.Message();
  sys::LineReader lines(started.value->stdout_pipe.get());
  auto line = lines.Next();
  EXPECT_FALSE(started.value->Wait());
  char resolved[PATH_MAX];
  ASSERT_TRUE(::realpath(dir.path().c_str(), resolved));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "error=resolve executable: lstat " + std::string(resolved) +
                       "/velmora: no such file or directory");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ReleaseChannelTest, FetchStatusesLimitsAndRedirects) {
  HTTPSClient client;
  client.Timeout = 20s;
  const auto ctx = base::Context::Background();
  // body is checked on success. Otherwise error is a format string whose {} is replaced by the
  // full url.
  struct Case {
    std::string path;
    std::size_t limit;
    std::string body;   // on success
    std::string error;  // else
  } cases[] = {
      {"/status/404", 100, "", "GET {}: 404 Not Found"},
      {"/status/204", 100, "", "GET {}: 204 No Content"},
      {"/status/500?reason=Broken%20Here", 100, "", "GET {}: 500 Broken Here"},
      {"/bytes?n=10", 100, std::string(10, 'a'), ""},
      {"/bytes?n=1000", 100, std::string(100, 'a'), ""},
      {"/endless", 5000, std::string(5000, 'e'), ""},
  };
  // 204 is an error just like 404 and 500, and the reason phrase comes from the server. A longer
  // body, even an endless one, is cut to the limit without an error.
  for (const auto& c : cases) {
    const std::string url = server_->https + c.path;
    auto got = fetch(ctx, client, url, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.err.Message();
      EXPECT_EQ(got.value, c.body) << c.path;
    } else {
      EXPECT_EQ(got.err.Message(), fmt::format(fmt::runtime(c.error), url));
    }
  }

  // Redirects are followed on https, with the User-Agent kept, and refused off it.
  Publish("version.txt", "2.0.0");
  // Percent-encodes every byte that is not a letter or digit, so the target address survives as
  // one query value.
  auto encode = [](const std::string& s) {
    std::string out;
    for (unsigned char ch : s) out += isalnum(ch) ? std::string(1, ch) : fmt::format("%{:02X}", ch);
    return out;
  };
  Options o = Opts();
  o.ReleaseBase = server_->https + "/redirect?code=302&to=" + encode(base_);
  auto rel = Check(ctx, o);
  ASSERT_TRUE(rel.ok()) << rel.err.Message();
  EXPECT_EQ(rel.value.Version, "2.0.0");
  auto log = Requests();
  // The only logged request is version.txt under base_, reached through the 302 with the
  // User-Agent still attached.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with(" velmora-cli/" + version::Version)) << log[0];

  const std::string plain = server_->http + "/files/" + name_;
  // The redirect now points at the http address. The client refuses it before sending, so the log
  // stays at one.
  o.ReleaseBase = server_->https + "/redirect?code=302&to=" + encode(plain);
  rel = Check(ctx, o);
  EXPECT_EQ(rel.err.Message(), "read latest version: Get \"" + plain +
                                   "/version.txt\": redirect to a non-https address refused");
  EXPECT_EQ(Requests().size(), 1u);

  // Cancellation reaches a request in flight.
  auto [cctx, cancel] = base::WithCancel(ctx);
  // Cancels 100ms into the /hang request. The error is shaped like a transport failure, without
  // the status prefix.
  std::thread t([&cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto hung = fetch(cctx, client, server_->https + "/hang", 100);
  t.join();
  EXPECT_EQ(hung.err.Message(), "Get \"" + server_->https + "/hang\": context canceled");
}

TEST_F(ReleaseChannelTest, AnErrorAnswerEndsAtItsStatus) {
  // An error answer with an endless body: only its status is read, whatever the read limit.
  HTTPSClient client;
  client.Timeout = 60s;
  const std::string path = "/endless?tag=" + name_ + "&status=404";
  const std::string url = server_->https + path;
  // maxArchiveBytes is passed so that a client reading error bodies up to its limit would take in
  // far more than the bound checked below.
  auto got = fetch(base::Context::Background(), client, url, maxArchiveBytes);
  EXPECT_EQ(got.err.Message(), "GET " + url + ": 404 Not Found");

  // The server logs how much it wrote once the client has gone.
  sys::HttpRequest wait;
  // Blocks until the server logs ENDLESS-CLOSED for this request. name_ in the tag keeps other
  // tests' requests from matching, and the encoded & after it stops a longer tag from matching.
  wait.url = server_->https + "/_wait?timeout_ms=60000&match=ENDLESS-CLOSED%20%2Fendless%3Ftag%3D" +
             name_ + "%26";
  auto waited = sys::HttpDo(base::Context::Background(), wait);
  ASSERT_TRUE(waited.ok()) << waited.err.Message();
  ASSERT_EQ(waited.value.status, 200) << "the server never saw the client go";
  const std::string prefix = "ENDLESS-CLOSED " + path + " ";
  std::optional<long long> written;
  // The number after the prefix is how many bytes the server wrote. The last matching line wins.
  for (const auto& line : server_->Log()) {
    if (line.starts_with(prefix)) written = std::stoll(line.substr(prefix.size()));
  }
  ASSERT_TRUE(written.has_value());
  // What socket buffers hold, not the read limit of 256 MiB.
  EXPECT_LT(*written, 16LL << 20);
}

TEST_F(ReleaseChannelTest, VerifyChecksum) {
  const std::string archive = "archive bytes";
  const std::string sum = sha256Hex(archive);
  auto norm = Opts().normalize();
  ASSERT_TRUE(norm.ok());
  Release rel;
  rel.Asset = AssetName("1.5.0", "darwin", "amd64");
  // Cases: the right sum among other lines, an uppercase sum with a binary mark (so hex is
  // compared without regard to case), a wrong first entry that beats a later right one, no entry
  // for the asset, and no file at all.
  struct Case {
    std::optional<std::string> checksums;  // nullopt: not published
    std::string error;
  } cases[] = {
      {"x other\n" + sum + "  " + rel.Asset + "\n", ""},
      {[&] {
         std::string upper = sum;
         for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
         return upper + " *" + rel.Asset;
       }(),
       ""},
      {"deadbeef " + rel.Asset + "\n" + sum + " " + rel.Asset + "\n",
       "checksum mismatch for " + rel.Asset + ": want deadbeef, got " + sum},
      {sum + " other.tar.gz\n", "checksums.txt has no entry for " + rel.Asset},
      {std::nullopt, "download checksums.txt: GET " + base_ + "/checksums.txt: 404 Not Found"},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // Removes the previous case's file, so the nullopt case really finds none.
    fs::remove(root_->path() + "/" + name_ + "/checksums.txt", ignored);
    if (c.checksums) Publish("checksums.txt", *c.checksums);
    base::Error err = verifyChecksum(base::Context::Background(), norm.value, rel, archive);
    EXPECT_EQ(err.Message(), c.error) << c.checksums.value_or("<none>");
  }
}

}  // namespace
}  // namespace brenlow::selfupdate
