// Unpacking the program from a release archive held in memory, straight into the staged file.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/io.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_internal.h"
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

// The decompressed tar stream, fed to libarchive's tar reader, with the header blocks kept in
// sight: libarchive reports contiguous files and unknown type flags as regular files, while only
// "0" and the old-style NUL count here, so each entry's type flag is read from its own header.
class TarStream {
 public:
  // The gzip stream is opened on the first read, so that damaged data anywhere, the first block
  // included, is a read failure; the header was checked before.
  explicit TarStream(std::string_view data) : data_(data) {}

  static la_ssize_t Read(archive* a, void* self, const void** buf) {
    auto* s = static_cast<TarStream*>(self);
    if (!s->gz_) {
      s->gz_.reset(archive_read_new());
      archive_read_support_filter_gzip(s->gz_.get());
      archive_read_support_format_raw(s->gz_.get());
      archive_entry* entry = nullptr;
      if (archive_read_open_memory(s->gz_.get(), s->data_.data(), s->data_.size()) != ARCHIVE_OK ||
          archive_read_next_header(s->gz_.get(), &entry) != ARCHIVE_OK) {
        archive_set_error(a, -1, "%s", archive_error_string(s->gz_.get()));
        return ARCHIVE_FATAL;
      }
    }
    la_ssize_t n = archive_read_data(s->gz_.get(), s->chunk_, sizeof s->chunk_);
    if (n < 0) {
      archive_set_error(a, -1, "%s", archive_error_string(s->gz_.get()));
      return ARCHIVE_FATAL;
    }
    s->window_.append(s->chunk_, static_cast<size_t>(n));
    // Only bytes from the next header on are needed.
    if (s->keep_from_ > s->window_start_) {
      auto drop = std::min<int64_t>(s->keep_from_ - s->window_start_,
                                    static_cast<int64_t>(s->window_.size()));
      s->window_.erase(0, static_cast<size_t>(drop));
      s->window_start_ += drop;
    }
    *buf = s->chunk_;
    return n;
  }

  // The type flag of the entry whose headers begin at pos (extension headers skipped), or
  // nothing when those bytes are not in the window. Moves the window past the entry.
  std::optional<char> TypeFlag(int64_t pos) {
    for (int hops = 0; hops < 64; ++hops) {
      if (pos < window_start_ || pos + 512 > window_start_ + static_cast<int64_t>(window_.size())) {
        return std::nullopt;
      }
      const char* h = window_.data() + (pos - window_start_);
      const char flag = h[156];
      const int64_t size = headerSize(h + 124);
      const int64_t data = (size + 511) / 512 * 512;
      // pax extended and global headers, GNU long names and long link names, old Solaris pax.
      if (flag == 'x' || flag == 'g' || flag == 'L' || flag == 'K' || flag == 'X') {
        pos += 512 + data;
        continue;
      }
      // Link, folder, device and fifo headers have no data, whatever their size field says.
      const bool header_only = flag >= '1' && flag <= '6';
      keep_from_ = pos + 512 + (header_only ? 0 : data);
      return flag;
    }
    return std::nullopt;
  }

 private:
  // A size field: octal digits, or the base-256 form (high bit set) of large GNU entries. Capped
  // far below the point where the offsets computed from it would overflow; no archive of ours
  // comes near it, and libarchive fails such an entry when it reads past the end.
  static int64_t headerSize(const char* f) {
    constexpr uint64_t kMax = uint64_t{1} << 56;
    if (static_cast<unsigned char>(f[0]) & 0x80) {
      uint64_t v = 0;
      for (int i = 1; i < 12; ++i) {
        if (v >= kMax) return static_cast<int64_t>(kMax);
        v = (v << 8) | static_cast<unsigned char>(f[i]);
      }
      return static_cast<int64_t>(std::min(v, kMax));
    }
    int64_t v = 0;
    int i = 0;
    while (i < 12 && (f[i] == ' ' || f[i] == '\0')) ++i;
    for (; i < 12 && f[i] >= '0' && f[i] <= '7'; ++i) v = v * 8 + (f[i] - '0');
    return v;
  }

  std::string_view data_;
  ArchivePtr gz_;
  char chunk_[64 * 1024];
  std::string window_;
  int64_t window_start_ = 0;
  int64_t keep_from_ = 0;
};

struct ZipEntryInfo {
  std::string name;
  bool folder = false;
};

uint64_t le(std::string_view d, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

// The entries of a zip archive's central directory, in its order. A folder is an entry whose name
// ends in "/" or whose stored attributes say so: the Unix mode for archives made on Unix or macOS,
// the MS-DOS folder flag for those made on FAT, NTFS or VFAT. libarchive reads the MS-DOS flag of
// FAT archives only, hence this reading of our own.
base::Result<std::vector<ZipEntryInfo>> zipDirectory(std::string_view d) {
  base::Result<std::vector<ZipEntryInfo>> res;
  const base::Error invalid = base::New("zip: not a valid zip file");
  // The end record: the last signature whose comment fits in what follows it.
  size_t end = std::string_view::npos;
  for (size_t i = d.size() >= 22 ? d.size() - 22 : std::string_view::npos;
       i != std::string_view::npos && d.size() - i <= 22 + 65535; --i) {
    if (d.compare(i, 4, "PK\x05\x06") == 0 && i + 22 + le(d, i + 20, 2) <= d.size()) {
      end = i;
      break;
    }
    if (i == 0) break;
  }
  if (end == std::string_view::npos) {
    res.err = invalid;
    return res;
  }
  uint64_t count = le(d, end + 10, 2), offset = le(d, end + 16, 4);
  if (count == 0xffff || offset == 0xffffffff || le(d, end + 12, 4) == 0xffffffff) {
    // Zip64: the locator just before the end record points at the larger record.
    if (end < 20 || d.compare(end - 20, 4, "PK\x06\x07") != 0) {
      res.err = invalid;
      return res;
    }
    uint64_t at = le(d, end - 20 + 8, 8);
    if (at > d.size() || d.size() - at < 56 || d.compare(at, 4, "PK\x06\x06") != 0) {
      res.err = invalid;
      return res;
    }
    count = le(d, at + 32, 8);
    offset = le(d, at + 48, 8);
  }
  uint64_t p = offset;
  for (uint64_t k = 0; k < count; ++k) {
    if (p > d.size() || d.size() - p < 46 || d.compare(p, 4, "PK\x01\x02") != 0) {
      res.err = invalid;
      return res;
    }
    const unsigned system = static_cast<unsigned>(le(d, p + 5, 1));
    const uint64_t name_len = le(d, p + 28, 2), extra = le(d, p + 30, 2),
                   comment = le(d, p + 32, 2);
    const uint64_t attrs = le(d, p + 38, 4);
    if (d.size() - p - 46 < name_len + extra + comment) {
      res.err = invalid;
      return res;
    }
    ZipEntryInfo e;
    e.name = std::string(d.substr(p + 46, name_len));
    e.folder = e.name.ends_with('/');
    if (system == 3 || system == 19) {  // Unix, macOS
      e.folder |= ((attrs >> 16) & S_IFMT) == S_IFDIR;
    } else if (system == 0 || system == 11 || system == 14) {  // FAT, NTFS, VFAT
      e.folder |= (attrs & 0x10) != 0;
    }
    res.value.push_back(std::move(e));
    p += 46 + name_len + extra + comment;
  }
  return res;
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
  TarStream stream(data);
  ArchivePtr a(archive_read_new());
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &stream, nullptr, TarStream::Read, nullptr) != ARCHIVE_OK) {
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
    std::string_view n = name ? name : "";
    bool regular;
    if (auto flag = stream.TypeFlag(archive_read_header_position(a.get()))) {
      // '0', or the old-style NUL on a name that does not end in "/".
      regular = *flag == '0' || (*flag == '\0' && !n.ends_with('/'));
    } else {
      // Headers out of sight (an unusual layout): libarchive's own view, which also counts
      // contiguous files and unknown types as regular files.
      regular = archive_entry_filetype(entry) == AE_IFREG &&
                archive_entry_hardlink(entry) == nullptr && archive_entry_sparse_count(entry) == 0;
    }
    if (!regular || !isBinaryEntry(n)) continue;
    EntryStream content(a.get());
    return writeBinary(dest, [&](std::span<char> buf) { return content.Read(buf); });
  }
}

base::Error extractZip(std::string_view data, const std::string& dest) {
  auto dir = zipDirectory(data);
  if (!dir.ok()) return base::Wrap("open archive", dir.err);
  ArchivePtr a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return base::Wrap("open archive", archiveError(a.get()));
  }
  // The choice is made on the central directory, in its order; libarchive then reads that entry.
  const ZipEntryInfo* target = nullptr;
  int same_name_before = 0;
  for (const auto& e : dir.value) {
    if (e.folder || !isBinaryEntry(e.name)) continue;
    target = &e;
    break;
  }
  if (!target) return noBinary();
  for (const auto& e : dir.value) {
    if (&e == target) break;
    same_name_before += e.name == target->name;
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return base::Wrap("read archive", base::New("zip: entry not found"));
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return base::Wrap("read archive", archiveError(a.get()));
    }
    const char* name = archive_entry_pathname(entry);
    if (!name || target->name != name || same_name_before-- > 0) continue;
    if (archive_entry_filetype(entry) == AE_IFLNK && archive_entry_symlink(entry)) {
      // A link entry is taken too; its stored content is the link's target, which libarchive
      // hands over as the link rather than as data.
      std::string_view target_text = archive_entry_symlink(entry);
      return writeBinary(dest, [&](std::span<char> buf) {
        base::Result<std::size_t> r;
        r.value = std::min(buf.size(), target_text.size());
        std::copy_n(target_text.data(), r.value, buf.data());
        target_text.remove_prefix(r.value);
        return r;
      });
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
    if (const int err = base::WriteFull(fd.get(), std::string_view(buf, got.value))) {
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
