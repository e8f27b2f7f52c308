/*
 * Tests the installing half of self-update: Run and Apply against a release served by the test
 * server, ensureWritable, smokeTest, Unrecoverable, and Restart through a separate probe program.
 * InstallTest extends the release-channel fixture with an install folder that holds an old script
 * named velmora. PublishRelease publishes version.txt, the archive and its checksum together, so a
 * test can break one piece afterwards. The failure table runs Apply once per row on a fresh
 * folder. It checks the message, whether the error is unrecoverable, whether the asset was
 * fetched, and that the folder listing and the old program are unchanged.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "internal/base/text.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_internal.h"
#include "internal/selfupdate/selfupdate_testing.h"
#include "internal/sys/process.h"

namespace brenlow::selfupdate {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The two scripts print different lines, so a successful install shows in the file's content.
const std::string kOld = Script("echo 1.4.0 old");
const std::string kNew = Script("echo 1.4.0");

// An installed program in a folder of its own, served a release by the test server.
class InstallTest : public ReleaseChannelTest {
 public:
  void SetUp() override { Fresh(); }
  // A new release folder and a new install folder.
  void Fresh() {
    // Re-running the base SetUp gives each call a new release folder, so rows of the failure table
    // cannot see each other's published files.
    ReleaseChannelTest::SetUp();
    install_ = std::make_unique<TempDir>();
    exec_ = install_->path() + "/velmora";
    WriteFile(exec_, kOld, 0755);
  }
  // Publishes version.txt, the archive under the asset name and its sum in checksums.txt.
  std::string PublishRelease(const std::string& archive, const std::string& os = "linux",
                             const std::string& version = "1.5.0") {
    // The architecture is always amd64, and os chooses between .zip and .tar.gz through AssetName.
    const std::string asset = AssetName(version, os, "amd64");
    Publish("version.txt", version + "\n");
    Publish(asset, archive);
    Publish("checksums.txt", sha256Hex(archive) + "  " + asset + "\n");
    return asset;
  }
  Options Opts(const std::string& os = "linux") const {
    Options o = ReleaseChannelTest::Opts();
    o.OS = os;
    o.ExecPath = exec_;
    o.limits.Smoke = 10s;
    return o;
  }
  Release ReleaseOf(const std::string& asset, const std::string& version = "1.5.0") const {
    // The release Check would return for that asset, with Newer set so Apply is not skipped.
    return Release{version, asset, base_ + "/" + asset, true};
  }
  // True when the server saw a request for the asset (or an address that begins with it).
  bool Downloaded(const std::string& asset) const {
    // Matches a substring, so a request for the asset with ".missing" appended also counts as a
    // download.
    for (const auto& line : Requests()) {
      if (line.find("/" + asset) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<TempDir> install_;
  std::string exec_;
};

TEST_F(InstallTest, RunInstallsANewerReleaseInPlace) {
  // The program sits under bin/ behind another entry, so extraction must find it by name inside
  // the folder.
  const std::string asset =
      PublishRelease(TarGz({{"README", '0', "x"}, {"bin/velmora", '0', kNew}}));
  RunResult res = selfupdate::Run(base::Context::Background(), Opts());
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_TRUE(res.updated);
  EXPECT_EQ(res.release.Version, "1.5.0");
  EXPECT_EQ(res.release.Asset, asset);
  EXPECT_EQ(ReadFile(exec_), kNew);
  struct stat st;
  ASSERT_EQ(::stat(exec_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // After the rename only velmora remains: no staging folder, no write probe. Its mode is the 0755
  // that replaceExecutable sets before renaming.
  EXPECT_EQ(Listing(install_->path()), std::set<std::string>{"velmora"});

  // Nothing newer: the release, no install, no download.
  WriteFile(exec_, kOld, 0755);
  // A current version equal to the published one makes Newer false, so Run returns right after
  // Check.
  Options same = Opts();
  same.Current = "1.5.0";
  res = selfupdate::Run(base::Context::Background(), same);
  EXPECT_FALSE(res.err) << res.err.Message();
  EXPECT_FALSE(res.updated);
  EXPECT_EQ(res.release.Version, "1.5.0");
  EXPECT_EQ(ReadFile(exec_), kOld);
  // The space after the name matches only whole-asset request lines. The single count therefore
  // comes from the first Run.
  int downloads = 0;
  for (const auto& line : Requests())
    downloads += line.find("/" + asset + " ") != std::string::npos;
  EXPECT_EQ(downloads, 1);
}

TEST_F(InstallTest, WindowsNamesInstallFromAZip) {
  const std::string exe = install_->path() + "/velmora.exe";
  WriteFile(exe, kOld, 0755);
  ::unlink(exec_.c_str());
  const std::string asset =
      PublishRelease(Zip({{"velmora/", true}, {"velmora.exe", false, kNew}}), "windows");
  EXPECT_TRUE(asset.ends_with(".zip"));
  Options o = Opts("windows");
  o.ExecPath = exe;
  RunResult res = selfupdate::Run(base::Context::Background(), o);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_TRUE(res.updated);
  EXPECT_EQ(ReadFile(exe), kNew);
  EXPECT_EQ(Listing(install_->path()), std::set<std::string>{"velmora.exe"});
}

// Every way an install can fail leaves the folder as it was: the executable byte for byte, no
// write probe, no staging folder.
TEST_F(InstallTest, FailuresLeaveTheFolderAsItWas) {
  struct Row {
    std::string what;
    std::string archive;  // published under the asset name
    std::string os = "linux";
    // Adjusts the setup after publishing: options, release, folder.
    std::function<void(InstallTest&, Options&, Release&)> tweak = nullptr;
    std::string error;  // "{asset}", "{base}", "{exec}", "{dir}" are filled in; "..." at the end
                        // means "starts with"
    bool unrecoverable = false;
    // False for rows that Apply refuses before it fetches anything.
    bool downloads = true;
  };
  const std::string good = TarGz({{"velmora", '0', kNew}});
  std::vector<Row> rows = {
      {"no address", good, "linux", [](InstallTest&, Options&, Release& r) { r.URL.clear(); },
       "release has no download url", false, false},
      {"no asset", good, "linux", [](InstallTest&, Options&, Release& r) { r.Asset.clear(); },
       "release has no download url", false, false},
      {"another file name", good, "linux",
       [](InstallTest& t, Options& o, Release&) {
         // Moves the install to a name other than velmora and updates exec_, so the checks after
         // Apply read the moved file.
         o.ExecPath = t.install_->path() + "/brenlow";
         WriteFile(o.ExecPath, kOld, 0755);
         ::unlink(t.exec_.c_str());
         t.exec_ = o.ExecPath;
       },
       "running binary is not a released velmora install: {dir}/brenlow (the release channel "
       "only ships velmora)",
       true, false},
      {"windows name on another OS", good, "linux",
       [](InstallTest& t, Options& o, Release&) {
         // A velmora.exe name while the options say linux, where only velmora is shipped.
         o.ExecPath = t.install_->path() + "/velmora.exe";
         WriteFile(o.ExecPath, kOld, 0755);
         ::unlink(t.exec_.c_str());
         t.exec_ = o.ExecPath;
       },
       "running binary is not a released velmora install: {dir}/velmora.exe (the release "
       "channel only ships velmora)",
       true, false},
      {"archive missing", good, "linux",
       [](InstallTest&, Options&, Release& r) { r.URL += ".missing"; },
       "download {asset}: GET {base}/{asset}.missing: 404 Not Found"},
      {"no checksums", good, "linux",
       [](InstallTest& t, Options&, Release&) {
         // The archive still downloads, but the checksum file is gone when verification asks for
         // it.
         fs::remove(t.root_->path() + "/" + t.name_ + "/checksums.txt");
       },
       "download checksums.txt: GET {base}/checksums.txt: 404 Not Found"},
      {"no entry", good, "linux",
       [](InstallTest& t, Options&, Release&) { t.Publish("checksums.txt", "abc other\n"); },
       "checksums.txt has no entry for {asset}"},
      {"mismatch", good, "linux",
       [](InstallTest& t, Options&, Release& r) {
         // The published hash appears in the error exactly as written.
         t.Publish("checksums.txt", "ABC123 " + r.Asset + "\n");
       },
       "checksum mismatch for {asset}: want ABC123, got ..."},
      {"not an archive", "plain text", "linux", nullptr, "open archive: gzip: invalid header"},
      {"damaged", TarGz({{"README", '0', std::string(100000, 'r')}}).substr(0, 60), "linux",
       nullptr, "read archive: ..."},
      {"no program", TarGz({{"velmora", '2', "", "/bin/sh"}}), "linux", nullptr,
       "archive contains no velmora binary"},
      {"empty program", TarGz({{"velmora", '0', ""}}), "linux", nullptr,
       "archive contained an empty binary"},
      {"bad CRC", "", "windows", nullptr, "stage binary: ..."},
      {"program fails", TarGz({{"velmora", '0', Script("echo broken build >&2; exit 1")}}), "linux",
       nullptr, "downloaded binary failed `version` smoke test: exit status 1 (broken build)"},
      {"program silent", TarGz({{"velmora", '0', Script("exit 0")}}), "linux", nullptr,
       "downloaded binary printed no version"},
      {"rename fails", good, "linux",
       [](InstallTest& t, Options&, Release&) {
         ::unlink(t.exec_.c_str());
         // A non-empty folder at the program's path makes the final rename fail after every
         // earlier step has passed.
         fs::create_directories(t.exec_ + "/inside");
       },
       "install {exec}: rename ..."},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fresh();
    std::string archive = row.archive;
    // A zip whose stored program has one byte changed. The checksum published for it matches, so
    // the failure comes from the entry's own CRC at staging. find relies on the program text
    // appearing unchanged in the zip.
    if (row.what == "bad CRC") {
      archive = Zip({{"velmora.exe", false, kNew}});
      archive[archive.find("echo 1.4.0")] = 'E';
    }
    // Windows rows move the install to velmora.exe before publishing, so the name check passes.
    if (row.os == "windows") {
      ::unlink(exec_.c_str());
      exec_ = install_->path() + "/velmora.exe";
      WriteFile(exec_, kOld, 0755);
    }
    const std::string asset = PublishRelease(archive, row.os);
    Options o = Opts(row.os);
    o.ExecPath = exec_;
    Release rel = ReleaseOf(asset);
    if (row.tweak) row.tweak(*this, o, rel);
    // A snapshot taken before Apply. exec_is_file is false only in the rename row, where a folder
    // stands at exec_.
    const auto before = Listing(install_->path());
    const bool exec_is_file = fs::is_regular_file(exec_);

    base::Error err = Apply(base::Context::Background(), o, rel);

    std::string want = row.error;
    // Replaces every occurrence of the placeholder, not just the first.
    auto fill = [&](const std::string& key, const std::string& value) {
      for (auto at = want.find(key); at != std::string::npos; at = want.find(key)) {
        want.replace(at, key.size(), value);
      }
    };
    fill("{asset}", asset);
    fill("{base}", base_);
    fill("{exec}", exec_);
    fill("{dir}", install_->path());
    ASSERT_TRUE(err);
    // A trailing "..." turns the check into a prefix match for messages whose tails vary.
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(err.Message().starts_with(want)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), want);
    }
    EXPECT_EQ(Unrecoverable(err), row.unrecoverable);
    EXPECT_EQ(Downloaded(asset), row.downloads);
    EXPECT_EQ(Listing(install_->path()), before);
    if (exec_is_file) {
      EXPECT_EQ(ReadFile(exec_), kOld);
    }
  }
}

TEST(UnrecoverableTest, OnlyTheTwoValuesThroughAnyWrapping) {
  EXPECT_TRUE(Unrecoverable(ErrNotWritable));
  EXPECT_TRUE(Unrecoverable(ErrUnsupportedTarget));
  EXPECT_TRUE(Unrecoverable(base::Wrap("outer", base::Wrap("inner", ErrNotWritable))));
  EXPECT_FALSE(Unrecoverable(base::New(ErrNotWritable.Message())));  // the same text is not it
  EXPECT_FALSE(Unrecoverable(base::New("download x: EOF")));
  // An empty error is not unrecoverable.
  EXPECT_FALSE(Unrecoverable(base::Error()));
}

// Runs the probe's Apply on an executable in a folder that refuses new files: as an
// unprivileged user when this runs as root (which ignores permission bits), else directly.
TEST(EnsureWritableTest, AFolderThatRefusesNewFilesIsUnrecoverable) {
  TempDir dir;
  const std::string folder = dir.path() + "/install";
  fs::create_directories(folder);
  const std::string exec = folder + "/velmora";
  WriteFile(exec, kOld, 0755);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0555);

  // The parent folder is left at 0755 so the other user can reach the probe copied beside the
  // folder. The folder itself is 0555: it can be read and entered, but no entry can be created in
  // it.
  auto pipe = sys::Pipe();
  ASSERT_TRUE(pipe.ok());
  // A copy beside the folder, so that the other user can run it wherever the build lies.
  const std::string probe = dir.path() + "/probe";
  fs::copy_file(BRENLOW_SELFUPDATE_PROBE, probe);
  std::vector<char*> argv = {const_cast<char*>(probe.c_str()), const_cast<char*>("apply"),
                             const_cast<char*>(exec.c_str()), nullptr};
  // Root ignores permission bits, so the child drops to uid and gid 65534 with no extra groups.
  // Exit 120 means that switch failed; 121 means the exec failed.
  const bool root = ::geteuid() == 0;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    ::dup2(pipe.value.write.get(), 1);
    if (root) {
      const uid_t nobody = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
          ::setresuid(nobody, nobody, nobody) != 0) {
        ::_exit(120);
      }
    }
    ::execv(argv[0], argv.data());
    ::_exit(121);
  }
  // The parent's write end is closed so read sees end of file once the child's copy closes.
  pipe.value.write.Close();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe.value.read.get(), buf, sizeof buf)) > 0) out.append(buf, n);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The probe exits 0 even when Apply fails, reporting the error as lines of text instead.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << out;

  const std::string prefix = "error=install directory is not writable: " + folder + " (open " +
                             folder + "/.velmora-write-probe-";
  EXPECT_TRUE(out.starts_with(prefix)) << out;
  EXPECT_NE(out.find(": permission denied)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("unrecoverable=1\nnot_writable=1\n"), std::string::npos) << out;
  // No write probe was left behind and the program is untouched.
  EXPECT_EQ(Listing(folder), std::set<std::string>{"velmora"});
  EXPECT_EQ(ReadFile(exec), kOld);
  ::chmod(folder.c_str(), 0755);
}

TEST(EnsureWritableTest, LeavesNoProbeBehind) {
  TempDir dir;
  // A writable folder gives no error and keeps no probe file. A missing folder is classed as not
  // writable, with the open error in its message.
  EXPECT_FALSE(ensureWritable(dir.path() + "/velmora"));
  EXPECT_TRUE(Listing(dir.path()).empty());
  base::Error err = ensureWritable(dir.path() + "/missing/velmora");
  EXPECT_TRUE(base::Is(err, ErrNotWritable));
  EXPECT_NE(err.Message().find("no such file or directory)"), std::string::npos) << err.Message();
}

bool processGone(pid_t pid) {
  // Up to 500 polls at 10ms, about five seconds. An empty stat read means /proc has no entry for
  // the pid.
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A zombie that init has not reaped yet counts as gone.
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty() || stat.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SmokeTestTest, ProgramsThatPassFailAndHang) {
  TempDir dir;
  Limits limits;
  limits.Smoke = 10s;
  struct Case {
    std::string what, script, error;
  } cases[] = {
      {"unrelated version", "printf '%s\\n' \"$#:$1\" > " + dir.path() + "/args; echo 9.9.9", ""},
      {"on standard error", "echo 1.4.0 >&2", ""},
      {"fails", "echo starting; echo 'no config found' >&2; exit 1",
       "downloaded binary failed `version` smoke test: exit status 1 (starting\nno config found)"},
      {"silent", "echo '  '", "downloaded binary printed no version"},
  };
  // Any non-empty output passes, whatever version it names. Standard error counts because both
  // streams share one pipe. A failure's message carries the trimmed output, keeping line breaks.
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/velmora";
    WriteFile(path, Script(c.script), 0755);
    base::Error err = smokeTest(base::Context::Background(), path, limits);
    EXPECT_EQ(err.Message(), c.error) << c.what;
  }
  // Written by the first case: smokeTest passes exactly one argument, version.
  EXPECT_EQ(ReadFile(dir.path() + "/args"), "1:version\n");

  // A missing program fails at start, and its empty output shows as "()".
  base::Error err = smokeTest(base::Context::Background(), dir.path() + "/absent", limits);
  EXPECT_EQ(err.Message(), "downloaded binary failed `version` smoke test: fork/exec " +
                               dir.path() + "/absent: no such file or directory ()");
}

TEST(SmokeTestTest, AHangingProgramIsKilledWithItsGroup) {
  TempDir dir;
  const std::string path = dir.path() + "/velmora";
  const std::string pidfile = dir.path() + "/child.pid";
  // Starts a background sleep in the same process group, records its pid, prints, then replaces
  // itself with another sleep. That sleep also holds the output pipe, so killing only the direct
  // child would leave reading blocked.
  WriteFile(path, Script("sleep 600 & echo $! > " + pidfile + "; echo waiting; exec sleep 600"),
            0755);
  Limits limits;
  limits.Smoke = 300ms;
  auto start = std::chrono::steady_clock::now();
  base::Error err = smokeTest(base::Context::Background(), path, limits);
  // Well under 5s shows the group kill closed every holder of the pipe soon after the 300ms
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(err.Message(),
            "downloaded binary failed `version` smoke test: signal: killed (waiting)");
  const std::string child = base::TrimSpace(ReadFile(pidfile));
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(processGone(std::stoi(child)));

  // The caller's context ends the smoke test the same way.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  // The smoke limit is an hour, so only the caller's 300ms context can end the run.
  limits.Smoke = 1h;
  err = smokeTest(ctx, path, limits);
  cancel();
  EXPECT_EQ(err.Message(),
            "downloaded binary failed `version` smoke test: signal: killed (waiting)");
}

// Runs the probe and returns what the re-executed image wrote, line by line.
std::vector<std::string> runRestartProbe(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::string& out, std::string* stdout_text) {
  sys::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.stdout_mode = sys::Stdio::Pipe;
  auto started = sys::Start(cmd);
  EXPECT_TRUE(started.ok()) << started.err.Message();
  if (!started.ok()) return {};
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(started.value->stdout_pipe.get(), buf, sizeof buf)) > 0) text.append(buf, n);
  base::Error err = started.value->Wait();
  // The wait error's message, such as "exit status 3", is appended to the printed text for the
  // assertions.
  if (stdout_text) *stdout_text = text + (err ? err.Message() : "");
  // The re-executed image writes its report to out, one item per line.
  return base::Split(ReadFile(out), "\n");
}

TEST(RestartTest, ReExecutesWithThePathTheArgumentsAndTheEnvironment) {
  TempDir dir;
  const std::string real = dir.path() + "/velmora";
  fs::copy_file(BRENLOW_SELFUPDATE_PROBE, real);
  fs::create_symlink(real, dir.path() + "/link");
  const std::string out = dir.path() + "/out";
  const std::string path_before = sys::Getenv("PATH").value_or("");

  // Started through a link, with an empty path: the path is resolved first.
  std::string printed;
  // Started through the link and restarted with an empty path, so Restart must resolve the
  // executable to the real file first.
  auto lines = runRestartProbe(dir.path() + "/link", {"restart", out, "--dry-run", "two words"},
                               out, &printed);
  char resolved[PATH_MAX];
  ASSERT_TRUE(::realpath(real.c_str(), resolved));
  ASSERT_GE(lines.size(), 6u) << printed;
  EXPECT_EQ(lines[0], std::string("argv0=") + resolved);
  EXPECT_EQ(lines[1], "arg=--dry-run");
  EXPECT_EQ(lines[2], "arg=two words");
  // The probe prepends /widened/by/probe to PATH before exec. Seeing it here shows the environment
  // carries over.
  EXPECT_EQ(lines[3], "PATH=/widened/by/probe:" + path_before);
  // No signal blocked, SIGPIPE (bit 13) not ignored in the new image.
  EXPECT_EQ(lines[4], "SigBlk=0000000000000000");
  // lines[5] holds a seven-character label and then a hex mask. A clear SIGPIPE bit means the
  // signal is no longer ignored.
  EXPECT_EQ(std::stoull(lines[5].substr(7), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << lines[5];
}

TEST(RestartTest, AGivenPathIsUsedAsItIsAndAFailureComesBack) {
  TempDir dir;
  const std::string out = dir.path() + "/out";
  const std::string link = dir.path() + "/link";
  fs::create_symlink(BRENLOW_SELFUPDATE_PROBE, link);
  std::string printed;
  auto lines = runRestartProbe(BRENLOW_SELFUPDATE_PROBE, {"restart-to", link, out}, out, &printed);
  ASSERT_FALSE(lines.empty()) << printed;
  // A given path becomes argv0 unresolved, and PATH is unchanged.
  EXPECT_EQ(lines[0], "argv0=" + link);
  EXPECT_EQ(lines[1], "PATH=" + sys::Getenv("PATH").value_or(""));

  // execv fails for a missing path, so Restart returns its error. The probe prints the error and
  // exits with status 3.
  lines = runRestartProbe(BRENLOW_SELFUPDATE_PROBE,
                          {"restart-to", dir.path() + "/absent", out, "x"}, out, &printed);
  EXPECT_EQ(printed, "result=0 error=exec " + dir.path() +
                         "/absent: no such file or directory\nexit status 3");
}

}  // namespace
}  // namespace brenlow::selfupdate
