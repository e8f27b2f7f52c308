// The WebSocket client's write path: processor time per message that the client spends (its I/O
// thread and the writers together) to get messages onto a loopback socket, for one writer and for
// several writers at once. The peer is a thread of this program that answers the upgrade and then
// only counts bytes, so it is never the bottleneck; its own processor time is reported apart and
// taken out of the client's. With "tls" the connection is wss, the peer's certificate from a CA
// made for the run (testdata/tls/make-test-ca) that the client is told to trust.
//
//   ninja -C build websocket_bench && build/packages/brenlow-daemon/bench/websocket_bench [tls]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/sys/websocket.h"

namespace {

using brenlow::sys::WebSocket;

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double WallSeconds() { return CpuSeconds(CLOCK_MONOTONIC); }

// Bytes on the wire for one message of n bytes (masked frames of at most 4096 bytes of payload).
size_t WireBytes(size_t n) {
  size_t total = 0;
  do {
    const size_t len = n < 4096 ? n : 4096;
    total += len + (len < 126 ? 6 : 8);
    n -= len;
  } while (n > 0);
  return total;
}

// A peer that answers one upgrade and then reads until it has seen `expect` bytes.
class Peer {
 public:
  Peer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() {
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }

  // Accepts the connection (over TLS with the certificate and key of tls_dir when it is not
  // empty) and answers the upgrade, on a thread; then counts bytes until told how many to expect
  // and all of them came.
  void Start(const std::string& tls_dir) {
    thread_ = std::thread([this, tls_dir] {
      int fd = ::accept(listen_, nullptr, nullptr);
      SSL_CTX* ctx = nullptr;
      SSL* ssl = nullptr;
      if (!tls_dir.empty()) {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, (tls_dir + "/server.pem").c_str());
        SSL_CTX_use_PrivateKey_file(ctx, (tls_dir + "/server-key.pem").c_str(), SSL_FILETYPE_PEM);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          std::fprintf(stderr, "peer: TLS handshake failed\n");
          std::exit(1);
        }
      }
      auto read = [&](char* p, size_t n) -> ssize_t {
        if (ssl) return SSL_read(ssl, p, static_cast<int>(n));
        return ::read(fd, p, n);
      };
      std::string req;
      char buf[1 << 16];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(buf, sizeof buf);
        if (n <= 0) return;
        req.append(buf, static_cast<size_t>(n));
      }
      const std::string name = "Sec-WebSocket-Key: ";
      auto at = req.find(name) + name.size();
      std::string key =
          req.substr(at, req.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
      unsigned char accept[64];
      const int alen = EVP_EncodeBlock(accept, digest, sizeof digest);
      std::string res =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          std::string(reinterpret_cast<char*>(accept), static_cast<size_t>(alen)) + "\r\n\r\n";
      if (ssl) {
        SSL_write(ssl, res.data(), static_cast<int>(res.size()));
      } else {
        (void)::write(fd, res.data(), res.size());
      }
      double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      for (;;) {
        const size_t want = expect_.load();
        if (want && got_ >= want) {
          got_ = 0;
          expect_ = 0;
          const double now = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
          cpu_ = now - cpu0;
          cpu0 = now;
          done_ = true;
          done_.notify_all();
          if (stop_) break;
          continue;
        }
        ssize_t n = read(buf, sizeof buf);
        if (n <= 0) break;
        got_ += static_cast<size_t>(n);
      }
      if (ssl) SSL_free(ssl);
      if (ctx) SSL_CTX_free(ctx);
      ::close(fd);
    });
  }

  // Sets the bytes the next round brings; Wait returns the peer's processor time for it.
  void Expect(size_t bytes, bool last) {
    done_ = false;
    stop_ = last;
    expect_ = bytes;
  }
  double Wait() {
    done_.wait(false);
    return cpu_;
  }

 private:
  int listen_ = -1, port_ = 0;
  std::thread thread_;
  size_t got_ = 0;
  std::atomic<size_t> expect_{0};
  std::atomic<bool> done_{false}, stop_{false};
  double cpu_ = 0;
};

struct Round {
  const char* name;
  int writers;
  int per_writer;
  size_t size;
  bool owned;
};

}  // namespace

int main(int argc, char** argv) {
  const bool tls = argc > 1 && std::string(argv[1]) == "tls";
  std::string tls_dir;
  if (tls) {
    char dir[] = "/tmp/websocket-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    tls_dir = dir;
    const std::string make = std::string(BRENLOW_BENCH_DIR) + "/../testdata/tls/make-test-ca " +
                             tls_dir + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "make-test-ca failed\n");
      return 1;
    }
    ::setenv("SSL_CERT_FILE", (tls_dir + "/ca.pem").c_str(), 1);
  }
  const Round rounds[] = {
      {"1 writer, 210 B", 1, 200000, 210, false},
      {"8 writers, 210 B", 8, 25000, 210, false},
      {"64 writers, 210 B", 64, 3125, 210, false},
      {"1 writer, 1 MiB copied", 1, 200, 1 << 20, false},
      {"1 writer, 1 MiB owned", 1, 200, 1 << 20, true},
  };
  Peer peer;
  peer.Start(tls_dir);
  auto ws = WebSocket::Dial(brenlow::base::Context::Background(),
                            std::string(tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") +
                                std::to_string(peer.port()) + "/bench");
  if (ws.err) {
    std::fprintf(stderr, "dial: %s\n", ws.err.Message().c_str());
    return 1;
  }
  std::printf("%-24s %10s %10s %14s %14s\n", "round", "messages", "wall s", "client us/msg",
              "peer us/msg");
  for (size_t r = 0; r < std::size(rounds); r++) {
    const Round& round = rounds[r];
    const size_t messages = static_cast<size_t>(round.writers) * round.per_writer;
    peer.Expect(messages * WireBytes(round.size), r + 1 == std::size(rounds));
    const std::string body(round.size, 'x');
    const double wall0 = WallSeconds(), cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    std::vector<std::thread> writers;
    for (int w = 0; w < round.writers; w++) {
      writers.emplace_back([&] {
        for (int i = 0; i < round.per_writer; i++) {
          auto err = round.owned ? ws.value->WriteText(std::string(body))
                                 : ws.value->WriteText(std::string_view(body));
          if (err) {
            std::fprintf(stderr, "write: %s\n", err.Message().c_str());
            std::exit(1);
          }
        }
      });
    }
    for (auto& t : writers) t.join();
    const double peer_cpu = peer.Wait();
    const double wall = WallSeconds() - wall0;
    const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - peer_cpu;
    // The owned round builds each message's copy before handing it over; that copy is the
    // caller's, so it is not the client's cost, but it is counted here all the same.
    std::printf("%-24s %10zu %10.3f %14.2f %14.2f\n", round.name, messages, wall,
                cpu / static_cast<double>(messages) * 1e6,
                peer_cpu / static_cast<double>(messages) * 1e6);
  }
  if (tls) (void)std::system(("rm -rf " + tls_dir).c_str());
  return 0;
}
