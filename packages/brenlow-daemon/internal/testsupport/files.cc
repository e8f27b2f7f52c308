/*
 * Test file helpers: a temporary folder removed on destruction, and whole-file reads and writes.
 */
#include "internal/testsupport/files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace brenlow::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "brenlow-test-XXXXXX").string();
  // mkdtemp fills in the XXXXX in place through data(); on failure path_ stays empty.
  if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // A test may have taken the write permission away from the folder to see a write fail.
  std::error_code ignored;
  // Adding owner permissions lets remove_all enter and delete; errors are ignored so the
  // destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::string TempDir::Sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open yields no characters, so an unreadable file reads as "".
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the data is on disk before
  // chmod.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

void WriteFile(const std::string& path, std::string_view data, fs::perms mode) {
  // std::filesystem::perms values match POSIX mode bits, so the cast keeps the mode.
  WriteFile(path, data, static_cast<mode_t>(mode));
}

}  // namespace brenlow::testsupport
