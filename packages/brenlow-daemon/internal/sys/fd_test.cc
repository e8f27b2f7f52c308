#include "internal/sys/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace brenlow::sys {
namespace {

TEST(Pipe, BothEndsAreCloseOnExecAndConnected) {
  auto p = Pipe();
  ASSERT_TRUE(p.ok()) << p.err.Message();
  for (int fd : {p.value.read.get(), p.value.write.get()}) {
    int flags = fcntl(fd, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd;
  }
  ASSERT_FALSE(WriteAll(p.value.write.get(), "hi"));
  char buf[2];
  ASSERT_EQ(read(p.value.read.get(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
}

TEST(Fd, MoveTransfersOwnershipAndClosesTheOldDescriptor) {
  auto p = Pipe();
  ASSERT_TRUE(p.ok());
  int r = p.value.read.get();
  Fd a = std::move(p.value.read);
  EXPECT_FALSE(p.value.read.valid());
  EXPECT_EQ(a.get(), r);
  auto q = Pipe();
  ASSERT_TRUE(q.ok());
  a = std::move(q.value.read);  // r is closed here
  EXPECT_EQ(fcntl(r, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  a.Close();
  EXPECT_FALSE(a.valid());
}

TEST(WriteAll, LargeWriteIsCompleteAcrossShortWrites) {
  auto p = Pipe();
  ASSERT_TRUE(p.ok());
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(p.value.read.get(), buf, sizeof buf)) > 0) got.append(buf, n);
  });
  base::Error err = WriteAll(p.value.write.get(), data);
  p.value.write.Close();
  reader.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(WriteAll, ClosedReaderIsAnErrorNotASignal) {
  auto p = Pipe();
  ASSERT_TRUE(p.ok());
  p.value.read.Close();
  // Without SIGPIPE ignored this would end the test process.
  base::Error err = WriteAll(p.value.write.get(), "x");
  EXPECT_EQ(err.Message(), "write |1: broken pipe");
  EXPECT_EQ(WriteAll(-1, "x").Message(), "write |1: bad file descriptor");
}

TEST(ErrnoText, LowerCaseAsGoPrintsIt) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
}

struct LineCase {
  const char* name;
  std::string input;
  size_t initial, max;
  size_t chunk;  // the writer feeds the pipe in pieces of this size
  std::vector<std::string> want;
  bool too_long;
};

std::vector<LineCase> LineCases() {
  const std::string m15(15, 'm'), m16(16, 'm');
  return {
      {"lf", "a\nbc\n", 64, 1024, 3, {"a", "bc"}, false},
      {"crlf", "a\r\nbc\r\n", 64, 1024, 1, {"a", "bc"}, false},
      {"only one cr dropped", "a\r\r\nb\rc\n", 64, 1024, 2, {"a\r", "b\rc"}, false},
      {"last line without lf", "a\nlast", 64, 1024, 2, {"a", "last"}, false},
      {"last line cr", "a\nlast\r", 64, 1024, 2, {"a", "last"}, false},
      {"empty lines kept", "\n\nx\n\n", 64, 1024, 1, {"", "", "x", ""}, false},
      {"empty input", "", 64, 1024, 1, {}, false},
      // max 16: a line of 15 bytes with its "\n" fits; 16 bytes do not.
      {"max-1 bytes fit", m15 + "\nz\n", 4, 16, 3, {m15, "z"}, false},
      {"max-1 bytes at end", "y\n" + m15, 4, 16, 3, {"y", m15}, false},
      {"max bytes too long", "y\n" + m16 + "\nz\n", 4, 16, 3, {"y"}, true},
      {"max bytes at end too long", "y\n" + m16, 4, 16, 5, {"y"}, true},
      {"crlf line at the limit",
       std::string(14, 'c') + "\r\n",
       4,
       16,
       1,
       {std::string(14, 'c')},
       false},
  };
}

class LineReaderTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReaderTest, Lines) {
  const LineCase& c = GetParam();
  auto p = Pipe();
  ASSERT_TRUE(p.ok());
  std::thread writer([&] {
    // Small separate writes so that lines straddle reads and the buffer has to grow and shift.
    for (size_t i = 0; i < c.input.size(); i += c.chunk) {
      ASSERT_FALSE(WriteAll(p.value.write.get(), std::string_view(c.input).substr(i, c.chunk)));
    }
    p.value.write.Close();
  });
  LineReader r(p.value.read.get(), c.initial, c.max);
  std::vector<std::string> got;
  while (auto line = r.Next()) got.push_back(*line);
  // Drain so the writer never blocks after a too-long line ended reading.
  char buf[256];
  while (read(p.value.read.get(), buf, sizeof buf) > 0) {
  }
  writer.join();
  EXPECT_EQ(got, c.want);
  if (c.too_long) {
    EXPECT_EQ(r.err(), ErrLineTooLong);
    EXPECT_EQ(r.err().Message(), "bufio.Scanner: token too long");
  } else {
    EXPECT_FALSE(r.err()) << r.err().Message();
  }
  EXPECT_FALSE(r.Next());  // stays ended
}

INSTANTIATE_TEST_SUITE_P(Table, LineReaderTest, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(LineReader, DefaultLimitsGrowPastTheInitialBuffer) {
  // A 1 MiB line is far beyond the 64 KiB start and well within 10 MiB.
  auto p = Pipe();
  ASSERT_TRUE(p.ok());
  std::string big(1 << 20, 'q');
  std::thread writer([&] {
    ASSERT_FALSE(WriteAll(p.value.write.get(), "s\n" + big + "\r\nt"));
    p.value.write.Close();
  });
  LineReader r(p.value.read.get());
  std::vector<std::string> got;
  while (auto line = r.Next()) got.push_back(std::move(*line));
  writer.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "s");
  EXPECT_TRUE(got[1] == big);
  EXPECT_EQ(got[2], "t");
  EXPECT_FALSE(r.err());
}

// A writer that never closes its end must not pin the reader: the stop pipe ends the wait, and
// what was read before it still comes out.
TEST(LineReader, StopDescriptorEndsABlockedRead) {
  auto data = Pipe();
  auto stop = Pipe();
  ASSERT_TRUE(data.ok() && stop.ok());
  ASSERT_FALSE(WriteAll(data.value.write.get(), "first\npartial"));
  LineReader reader(data.value.read.get(), 16, 1024, stop.value.read.get());
  EXPECT_EQ(reader.Next(), std::optional<std::string>("first"));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(WriteAll(stop.value.write.get(), "x"));
  });
  // As at the end of input: the last line read without its "\n" comes out.
  EXPECT_EQ(reader.Next(), std::optional<std::string>("partial"));
  EXPECT_EQ(reader.Next(), std::nullopt);
  EXPECT_EQ(reader.err(), ErrStopped);
  stopper.join();
}

TEST(LineReader, ReadErrorIsReported) {
  LineReader r(-1);
  EXPECT_FALSE(r.Next());
  EXPECT_EQ(r.err().Message(), "read |0: bad file descriptor");
}

}  // namespace
}  // namespace brenlow::sys
