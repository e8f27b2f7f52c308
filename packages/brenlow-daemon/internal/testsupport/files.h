// Files for tests: a throw-away folder, and whole files read and written.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace brenlow::testsupport {

// A fresh folder under the system's temporary folder ("brenlow-test-" and six random characters),
// removed with everything in it when the TempDir goes, also when the test took its write
// permission away. path() is empty when the folder could not be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of rel (a file or folder, which need not exist) inside the folder.
  std::string Sub(std::string_view rel) const;

 private:
  std::string path_;
};

// The bytes of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Writes a file whole, making the folders above it, and gives it the mode.
void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
void WriteFile(const std::string& path, std::string_view data, std::filesystem::perms mode);

}  // namespace brenlow::testsupport
