// Builders of release archives and a release channel for the self-update tests, and the steps of
// an update (selfupdate_internal.h) for the tests of the modules above.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_internal.h"
#include "internal/sys/https_testing.h"
#include "internal/testsupport/files.h"

namespace brenlow::selfupdate::testing {

namespace fs = std::filesystem;

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Names in a folder, "." entries included.
inline std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// One tar entry. type is the header's type flag: '0' file, '\0' old-style file, '1' hard link,
// '2' symbolic link, '5' folder, '7' contiguous file.
struct TarEntry {
  std::string name;
  char type = '0';
  std::string content;
  std::string link;
};

// A ustar archive built byte by byte, so that every type flag can be written as it is.
inline std::string Tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {};
    std::memcpy(h, e.name.data(), std::min<size_t>(e.name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", e.type == '5' ? 0755u : 0755u);
    std::snprintf(h + 108, 8, "%07o", 0u);
    std::snprintf(h + 116, 8, "%07o", 0u);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(e.content.size()));
    std::snprintf(h + 136, 12, "%011o", 0u);
    h[156] = e.type;
    std::memcpy(h + 157, e.link.data(), std::min<size_t>(e.link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out += e.content;
    out.append((512 - e.content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

inline la_ssize_t appendTo(archive*, void* user, const void* buf, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

inline std::string Gzip(const std::string& data) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string TarGz(const std::vector<TarEntry>& entries) { return Gzip(Tar(entries)); }

struct ZipEntry {
  std::string name;
  bool folder = false;
  std::string content;
};

// A zip archive whose entries are stored uncompressed, so tests can find and change their bytes.
inline std::string Zip(const std::vector<ZipEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_zip_set_compression_store(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  for (const auto& z : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, z.name.c_str());
    archive_entry_set_filetype(e, z.folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(z.content.size()));
    archive_write_header(a, e);
    if (!z.content.empty()) archive_write_data(a, z.content.data(), z.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A zip entry written byte by byte, with the creator system and attributes given.
struct RawZipEntry {
  std::string name;
  unsigned system;  // 0 FAT, 3 Unix, 11 NTFS, 14 VFAT, 19 macOS
  uint32_t attrs;   // external attributes: Unix mode << 16, or MS-DOS flags (0x10 folder)
  std::string content;
};

inline uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xffffffff;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// A zip archive of stored entries, central directory in the given order.
inline std::string RawZip(const std::vector<RawZipEntry>& entries) {
  auto u16 = [](std::string& o, uint32_t v) {
    o += static_cast<char>(v & 0xff);
    o += static_cast<char>((v >> 8) & 0xff);
  };
  auto u32 = [&](std::string& o, uint32_t v) {
    u16(o, v & 0xffff);
    u16(o, v >> 16);
  };
  std::string out, dir;
  for (const auto& e : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = Crc32(e.content), size = static_cast<uint32_t>(e.content.size());
    out += "PK\x03\x04";
    u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0);
    u32(out, crc), u32(out, size), u32(out, size);
    u16(out, static_cast<uint32_t>(e.name.size())), u16(out, 0);
    out += e.name + e.content;
    dir += "PK\x01\x02";
    u16(dir, (e.system << 8) | 20), u16(dir, 20), u16(dir, 0), u16(dir, 0), u16(dir, 0),
        u16(dir, 0);
    u32(dir, crc), u32(dir, size), u32(dir, size);
    u16(dir, static_cast<uint32_t>(e.name.size())), u16(dir, 0), u16(dir, 0), u16(dir, 0),
        u16(dir, 0);
    u32(dir, e.attrs), u32(dir, offset);
    dir += e.name;
  }
  const uint32_t dir_offset = static_cast<uint32_t>(out.size());
  out += dir;
  out += "PK\x05\x06";
  u16(out, 0), u16(out, 0);
  u16(out, static_cast<uint32_t>(entries.size())), u16(out, static_cast<uint32_t>(entries.size()));
  u32(out, static_cast<uint32_t>(dir.size())), u32(out, dir_offset), u16(out, 0);
  return out;
}

// Sets the compression method of every entry (local and central headers) to method.
inline std::string ZipWithMethod(std::string zip, uint16_t method) {
  auto patch = [&](const char* sig, size_t offset) {
    for (size_t at = zip.find(sig, 0, 4); at != std::string::npos; at = zip.find(sig, at + 4, 4)) {
      zip[at + offset] = static_cast<char>(method & 0xff);
      zip[at + offset + 1] = static_cast<char>(method >> 8);
    }
  };
  patch("PK\x03\x04", 8);
  patch("PK\x01\x02", 10);
  return zip;
}

// A release channel on the local test server: files under root/<name> at base.
class ReleaseChannelTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    server_ = new sys::testing::TestServer(root_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
  }
  void SetUp() override {
    static std::atomic<int> n{0};
    name_ = "rel" + std::to_string(n++);
    base_ = server_->https + "/files/" + name_;
  }
  void Publish(const std::string& file, const std::string& data) {
    WriteFile(root_->path() + "/" + name_ + "/" + file, data);
  }
  Options Opts() const {
    Options o;
    o.ReleaseBase = base_ + "/";
    o.Current = "1.4.0";
    o.OS = "darwin";
    o.Arch = "amd64";
    o.ExecPath = "/nowhere/velmora";
    return o;
  }
  // The requests the server saw below this test's folder.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (auto& line : server_->Log()) {
      if (line.find("/files/" + name_ + "/") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  inline static TempDir* root_ = nullptr;
  inline static sys::testing::TestServer* server_ = nullptr;
  std::string name_, base_;
};

// A shell script that prints text (to standard output) and exits with status 0.
inline std::string Script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

}  // namespace brenlow::selfupdate::testing
