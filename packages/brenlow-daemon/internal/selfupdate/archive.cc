// Unpacking the program from a release archive held in memory, straight into the staged file.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/selfupdate/selfupdate.h"
#include "internal/sys/fd.h"

namespace brenlow::selfupdate {

namespace {

constexpr std::string_view kBinary = "velmora";

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

base::Error archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return base::New(text && *text ? text : "unknown archive error");
}

// The entry's content as a stream. The first block is read before anything is written, so that
// an entry that cannot be read at all (an unsupported compression method) counts as unreadable
// rather than as a failed copy.
class EntryStream {
 public:
  explicit EntryStream(archive* a) : a_(a) {}

  // Reads the first block; an error here means the content cannot be opened.
  base::Error Open() { return next(); }

  base::Result<std::size_t> Read(std::span<char> buf) {
    base::Result<std::size_t> res;
    while (pending_.empty() && !eof_) {
      if (auto err = next()) {
        res.err = err;
        return res;
      }
    }
    std::size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.data(), n, buf.data());
    pending_.remove_prefix(n);
    res.value = n;
    return res;
  }

 private:
  base::Error next() {
    const void* data = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(a_, &data, &size, &offset);
    if (rc == ARCHIVE_EOF) {
      eof_ = true;
      return {};
    }
    if (rc != ARCHIVE_OK) return archiveError(a_);
    pending_ = std::string_view(static_cast<const char*>(data), size);
    return {};
  }

  archive* a_;
  std::string_view pending_;
  bool eof_ = false;
};

base::Error noBinary() { return base::Errorf("archive contains no {} binary", kBinary); }

// The gzip header as Go's reader checks it before any data is read: the magic bytes and the
// deflate method.
base::Error checkGzipHeader(std::string_view data) {
  if (data.empty()) return base::New("EOF");
  if (data.size() < 10) return base::New("unexpected EOF");
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b ||
      data[2] != 8) {
    return base::New("gzip: invalid header");
  }
  return {};
}

// Writes all of data; 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

bool isBinaryEntry(std::string_view name) {
  auto last = lastElement(name);
  return last == "velmora" || last == "velmora.exe";
}

base::Error extractBinary(std::string_view archive, std::string_view asset,
                          const std::string& dest) {
  if (asset.ends_with(".zip")) return extractZip(archive, dest);
  return extractTarGz(archive, dest);
}

base::Error extractTarGz(std::string_view data, const std::string& dest) {
  if (auto err = checkGzipHeader(data)) return base::Wrap("open archive", err);
  ArchivePtr a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return base::Wrap("read archive", archiveError(a.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return noBinary();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return base::Wrap("read archive", archiveError(a.get()));
    }
    const char* name = archive_entry_pathname(entry);
    // A regular file only: libarchive reports hard links and sparse files as regular files too,
    // and an old-style entry whose name ends in "/" as a folder.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_sparse_count(entry) > 0 || !name || !isBinaryEntry(name)) {
      continue;
    }
    EntryStream stream(a.get());
    return writeBinary(dest, [&](std::span<char> buf) { return stream.Read(buf); });
  }
}

base::Error extractZip(std::string_view data, const std::string& dest) {
  ArchivePtr a(archive_read_new());
  // The seekable reader walks the central directory, as the zip format intends.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return base::Wrap("open archive", archiveError(a.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return noBinary();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return base::Wrap("open archive", archiveError(a.get()));
    }
    const char* name = archive_entry_pathname(entry);
    std::string_view n = name ? name : "";
    // A folder by its name or by its stored attributes (libarchive reads both the Unix mode
    // and the MS-DOS folder flag into the file type).
    if (n.ends_with('/') || archive_entry_filetype(entry) == AE_IFDIR || !isBinaryEntry(n)) {
      continue;
    }
    EntryStream stream(a.get());
    if (auto err = stream.Open()) return base::Wrap("read archive", err);
    return writeBinary(dest, [&](std::span<char> buf) { return stream.Read(buf); });
  }
}

base::Error writeBinary(const std::string& dest, const ByteStream& src) {
  sys::Fd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!fd.valid()) {
    return base::Wrap("stage binary", base::Errorf("open {}: {}", dest, sys::ErrnoText(errno)));
  }
  std::size_t copied = 0;
  base::Error copy_err;
  char buf[64 * 1024];
  while (copied < maxArchiveBytes) {
    std::size_t want = std::min(sizeof buf, maxArchiveBytes - copied);
    auto got = src(std::span<char>(buf, want));
    if (!got.ok()) {
      copy_err = got.err;
      break;
    }
    if (got.value == 0) break;
    if (auto err = writeAll(fd.get(), std::string_view(buf, got.value))) {
      copy_err = base::Errorf("write {}: {}", dest, sys::ErrnoText(err));
      break;
    }
    copied += got.value;
  }
  int close_rc = ::close(fd.release());
  int close_errno = errno;
  if (copy_err) return base::Wrap("stage binary", copy_err);
  if (close_rc != 0) {
    return base::Wrap("stage binary",
                      base::Errorf("close {}: {}", dest, sys::ErrnoText(close_errno)));
  }
  if (copied == 0) return base::New("archive contained an empty binary");
  if (::chmod(dest.c_str(), 0755) != 0) {
    return base::Errorf("chmod {}: {}", dest, sys::ErrnoText(errno));
  }
  return {};
}

}  // namespace brenlow::selfupdate
