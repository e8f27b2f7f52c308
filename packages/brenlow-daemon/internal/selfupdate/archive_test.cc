/*
 * Table tests of how program entries are recognised, of what extractBinary makes of each sample
 * archive, and of the file writeBinary leaves behind. Archives are built in memory with the
 * helpers TarGz, Tar, Gzip, Zip, RawZip and ZipWithMethod; some are then damaged byte by byte.
 * Each case is either a success, whose staged file must hold the expected bytes with mode exactly
 * 0755, or a failure checked against the error text. The mode checks run under different umasks,
 * so they only pass because the permissions are set explicitly after the copy rather than taken
 * from open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_internal.h"
#include "internal/selfupdate/selfupdate_testing.h"

namespace brenlow::selfupdate {
namespace {

using namespace testing;

const std::string kProgram = Script("echo 1.4.0");

TEST(IsBinaryEntryTest, LastElementNamesTheProgram) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"velmora", true},     {"bin/velmora", true},  {"a/b/velmora.exe", true},
      {"velmora/", true},    {"velmora//", true},    {"Velmora", false},
      {"velmora.sh", false}, {"velmorax", false},    {"bin/velmora/x", false},
      {"", false},           {"velmora.EXE", false}, {"./velmora", true},
  };
  // Only the last path element counts, after trailing slashes are dropped, so "velmora//" matches
  // but "bin/velmora/x" does not. The match is case-sensitive, so "Velmora" and "velmora.EXE" are
  // refused.
  for (const auto& c : cases) EXPECT_EQ(isBinaryEntry(c.name), c.want) << c.name;
}

// One archive, what extractBinary makes of it.
struct ExtractCase {
  std::string what;
  std::string asset;
  std::string archive;
  std::string want_content;  // when the extraction succeeds
  // A "..." ending means the message must start with the text before it and also carry something
  // after it, so a bare "read archive: " with no detail fails the check.
  std::string want_error;    // exact message, or the start of it when it ends in "..."
};

std::vector<ExtractCase> extractCases() {
  // Only the suffix of these names matters: extractBinary routes ".zip" to the zip reader and any
  // other name to the tar.gz reader.
  const std::string tgz = "velmora-cli-1.5.0-darwin-amd64.tar.gz";
  const std::string zip = "velmora-cli-1.5.0-windows-amd64.zip";
  // 200000 bytes of varying content. This is several times the 64 KiB chunk TarStream decompresses
  // per read, so the headers after such an entry arrive in later reads and the window has to be
  // trimmed past the skipped data.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  std::string damaged = TarGz({{"README", '0', big}, {"velmora", '0', kProgram}});
  // Inverts 60 bytes inside the compressed stream, past the gzip header, so the header check still
  // passes and the damage only shows as a read failure.
  for (size_t i = 200; i < 260; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  std::string truncated = TarGz({{"README", '0', big}, {"velmora", '0', kProgram}});
  truncated.resize(truncated.size() / 2);
  std::string bad_crc = Zip({{"velmora.exe", false, kProgram}});
  // 158 characters is too long for the 100-byte name field of a tar header. Only the GNU 'L'
  // record carries the full name ending in "velmora", and the header itself holds just the first
  // 100 characters.
  const std::string longName = std::string(150, 'd') + "/velmora";
  // One pax record: "<length> key=value\n", the length counting itself.
  auto pax = [](const std::string& key, const std::string& value) {
    std::string rec = " " + key + "=" + value + "\n";
    // Finds the length that counts its own digits. For key "path" and value "a/velmora", rec is 16
    // bytes long: 17 gives 2+16=18, so it moves to 18, which fits, giving "18 path=a/velmora\n".
    size_t len = rec.size() + 1;
    while (std::to_string(len).size() + rec.size() != len) ++len;
    return std::to_string(len) + rec;
  };
  // Changes one byte of the stored program text, so the zip CRC no longer matches. The fault only
  // surfaces while writeBinary pulls the data, hence the "stage binary: ..." expectation below.
  bad_crc[bad_crc.find("echo 1.4.0")] = 'E';
  // An entry whose size field (the base-256 form) claims nearly 2^63 bytes.
  std::string huge = Tar({{"README", '0', ""}, {"velmora", '0', kProgram}});
  // The first byte with its high bit set selects the base-256 size form. headerSize caps the
  // parsed value at 2^56, and libarchive then fails when the data runs out.
  huge[124] = '\x80';
  for (int i = 125; i < 136; ++i) huge[i] = i < 128 ? '\0' : i == 128 ? '\x7f' : '\xff';
  huge[135] = '\xf0';
  // The tar checksum is summed with its own 8-byte field counted as spaces, then written back as
  // six octal digits. Without this the header would be rejected as corrupt instead of reaching the
  // size check.
  std::memset(huge.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(huge[i]);
  std::snprintf(huge.data() + 148, 8, "%06o", sum);
  // Only entries with type flag '0', or NUL on a name without a trailing slash, can be taken.
  // Links ('1', '2'), contiguous files ('7') and unknown flags ('Q') are passed over even when
  // their name matches. In a zip, the first non-folder match is final even if writing it fails.
  return {
      {"plain", tgz, TarGz({{"velmora", '0', kProgram}}), kProgram, ""},
      {"in a folder", tgz, TarGz({{"dist/", '5'}, {"dist/bin/velmora", '0', kProgram}}), kProgram,
       ""},
      {"link first, file second", tgz,
       TarGz({{"velmora", '2', "", "/bin/sh"},
              {"velmora", '1', "", "other"},
              {"velmora", '0', kProgram}}),
       kProgram, ""},
      {"folder named like the program", tgz,
       TarGz({{"velmora/", '5'}, {"velmora/velmora", '0', kProgram}}), kProgram, ""},
      {"old-style type flag", tgz, TarGz({{"x/velmora/", '\0'}, {"velmora", '\0', kProgram}}),
       kProgram, ""},
      {"windows name on another OS", tgz, TarGz({{"velmora.exe", '0', kProgram}}), kProgram, ""},
      {"first match wins", tgz, TarGz({{"a/velmora", '0', kProgram}, {"b/velmora", '0', "second"}}),
       kProgram, ""},
      {"contiguous and unknown types skipped", tgz,
       TarGz({{"velmora", '7', "contiguous"},
              {"velmora", 'Q', "vendor"},
              {"velmora", '0', kProgram}}),
       kProgram, ""},
      {"behind large entries", tgz,
       TarGz({{"README", '0', big},
              {"velmora", '7', big},
              {"dir/", '5', ""},
              {"PaxHeaders/x", 'x', pax("path", "a/velmora")},
              {"x", 'Q', big},
              {"bin/velmora", '0', kProgram}}),
       kProgram, ""},
      {"GNU long name", tgz,
       TarGz({{"././@LongLink", 'L', longName + '\0'}, {longName.substr(0, 100), '0', kProgram}}),
       kProgram, ""},
      {"GNU long name of a contiguous file", tgz,
       TarGz({{"././@LongLink", 'L', longName + '\0'},
              {longName.substr(0, 100), '7', "contiguous"},
              {"velmora", '0', kProgram}}),
       kProgram, ""},
      {"pax path", tgz,
       TarGz({{"PaxHeaders/x", 'x', pax("path", "dist/bin/velmora")}, {"x", '0', kProgram}}),
       kProgram, ""},
      {"pax path of a vendor type", tgz,
       TarGz({{"PaxHeaders/x", 'x', pax("path", "velmora")},
              {"x", 'Q', "vendor"},
              {"pax global", 'g', pax("comment", "hi")},
              {"bin/velmora", '0', kProgram}}),
       kProgram, ""},
      {"no program", tgz, TarGz({{"README", '0', "hi"}, {"velmora", '2', "", "/bin/sh"}}), "",
       "archive contains no velmora binary"},
      {"empty program", tgz, TarGz({{"velmora", '0', ""}}), "",
       "archive contained an empty binary"},
      {"not gzip", tgz, Tar({{"velmora", '0', kProgram}}), "",
       "open archive: gzip: invalid header"},
      {"empty input", tgz, "", "", "open archive: EOF"},
      {"damaged gzip data", tgz, damaged, "", "read archive: ..."},
      {"early end", tgz, truncated, "", "read archive: ..."},
      {"entry claiming an enormous size", tgz, Gzip(huge), "", "read archive: ..."},
      {"gzip of something else", tgz, Gzip(std::string(5000, 'z')), "", "read archive: ..."},
      {"zip", zip, Zip({{"velmora.exe", false, kProgram}}), kProgram, ""},
      {"zip folder entry first", zip,
       Zip({{"velmora/", true}, {"velmora", true}, {"bin/velmora", false, kProgram}}), kProgram,
       ""},
      {"zip first match wins even when it fails", zip,
       Zip({{"velmora", false, ""}, {"bin/velmora", false, kProgram}}), "",
       "archive contained an empty binary"},
      {"zip folders by their attributes", zip,
       RawZip({{"velmora", 3, 040755u << 16, "unix folder"},
               {"a/velmora", 19, 040755u << 16, "macOS folder"},
               {"b/velmora", 0, 0x10, "FAT folder"},
               {"c/velmora", 11, 0x10, "NTFS folder"},
               {"d/velmora", 14, 0x30, "VFAT folder"},
               {"e/velmora", 0, 0x20, kProgram}}),
       kProgram, ""},
      {"zip folder flags of other systems mean nothing", zip,
       RawZip({{"velmora", 6, 0x10, kProgram}}), kProgram, ""},
      {"zip link entry taken as it is", zip, RawZip({{"velmora", 3, 0120777u << 16, "/bin/sh"}}),
       "/bin/sh", ""},
      {"zip duplicate names: the first", zip,
       RawZip({{"velmora", 3, 0100755u << 16, kProgram}, {"velmora", 3, 0100755u << 16, "2nd"}}),
       kProgram, ""},
      {"zip without program", zip, Zip({{"README", false, "x"}}), "",
       "archive contains no velmora binary"},
      {"zip bad CRC", zip, bad_crc, "", "stage binary: ..."},
      {"zip unsupported method", zip, ZipWithMethod(Zip({{"velmora", false, kProgram}}), 97), "",
       "read archive: ..."},
      {"zip of nothing", zip, "not a zip at all", "", "open archive: ..."},
      // The name alone decides the type.
      {"zip named tar.gz", tgz, Zip({{"velmora", false, kProgram}}), "",
       "open archive: gzip: invalid header"},
  };
}

TEST(ExtractBinaryTest, EntryRulesAndFailures) {
  for (const auto& c : extractCases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string dest = dir.path() + "/velmora";
    ::umask(022);
    base::Error err = extractBinary(c.archive, c.asset, dest);
    if (c.want_error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(ReadFile(dest), c.want_content);
      struct stat st;
      ASSERT_EQ(::stat(dest.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    } else if (c.want_error.ends_with("...")) {
      ASSERT_TRUE(err);
      const std::string prefix = c.want_error.substr(0, c.want_error.size() - 3);
      EXPECT_TRUE(err.Message().starts_with(prefix)) << err.Message();
      EXPECT_GT(err.Message().size(), prefix.size()) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want_error);
    }
  }
}

TEST(WriteBinaryTest, ModeIsExactlyExecutableWhateverTheMask) {
  TempDir dir;
  const std::string dest = dir.path() + "/velmora";
  // The existing file is longer and has mode 0600. This checks that the old contents are truncated
  // and that the mode is changed, since open's mode only applies when it creates the file.
  WriteFile(dest, "old contents that are longer", 0600);
  mode_t old = ::umask(0077);
  std::string data = "new";
  base::Error err = writeBinary(dest, [&](std::span<char> buf) {
    base::Result<std::size_t> r;
    r.value = std::min(buf.size(), data.size());
    std::copy_n(data.data(), r.value, buf.data());
    data.erase(0, r.value);
    return r;
  });
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(dest), "new");
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A stream that fails: the copy error, prefixed.
  err = writeBinary(dest, [](std::span<char>) {
    base::Result<std::size_t> r;
    r.err = base::New("unexpected EOF");
    return r;
  });
  EXPECT_EQ(err.Message(), "stage binary: unexpected EOF");
  // A destination inside a missing folder fails at open, before the stream is ever called.
  err = writeBinary(dir.path() + "/no/such/folder/velmora",
                    [](std::span<char>) { return base::Result<std::size_t>{}; });
  EXPECT_EQ(err.Message(), "stage binary: open " + dir.path() +
                               "/no/such/folder/velmora: no such file or directory");
}

}  // namespace
}  // namespace brenlow::selfupdate
