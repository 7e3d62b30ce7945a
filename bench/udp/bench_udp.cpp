// The datagram path below QUIC on one core: packet protection (seal and open of full-size packets per
// cipher suite, header protection included) and UDP over loopback with and without segmentation
// offload. Prints one line per figure.

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/quic/crypto/packet_protector.h"
#include "platform/udp/udp_socket.h"

namespace {

using namespace platform::quic::crypto;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Seals in place over one buffer, so each round encrypts the previous round's ciphertext; the open
// loop then works on whatever that buffer holds last.
void bench_protect(CipherSuite suite, const char* name, std::size_t payload) {
  const Secret secret(std::vector<std::uint8_t>(secret_size(suite), 0x42));
  auto tx = PacketProtector::from_secret(suite, secret);
  auto rx = PacketProtector::from_secret(suite, secret);
  std::vector<std::uint8_t> header(14, 0x41);
  std::vector<std::uint8_t> packet(payload + kTagSize);
  // Rounds down: 1200-byte payloads give 1,789,569 packets, so the rates below use n * payload
  // rather than 2 GiB.
  const std::uint64_t n = (std::uint64_t{2} << 30) / payload;  // 2 GiB of payload
  // Reads the buffer's current bytes at each call, so in the first loop it must come after the
  // seal that writes them.
  auto sample = [&] { return std::span<const std::uint8_t, kSampleSize>(packet.data() + 3, kSampleSize); };
  auto t0 = Clock::now();
  for (std::uint64_t pn = 0; pn < n; ++pn) {
    tx.seal(pn, header, std::span(packet).first(payload), std::span<std::uint8_t, kTagSize>(packet.data() + payload, kTagSize));
    // Only the low five bits of the first header byte change, and the next packet is sealed with
    // that changed header.
    header[0] ^= tx.header_mask(sample())[0] & 0x1f;
  }
  const double seal = seconds_since(t0);
  std::size_t opened = 0;
  std::size_t plain = 0;
  t0 = Clock::now();
  for (std::uint64_t pn = 0; pn < n; ++pn) {
    header[0] ^= rx.header_mask(sample())[0] & 0x1f;
    opened += rx.open(pn, header, packet, plain) ? 1 : 0;  // fails (wrong tag): costs the same work
  }
  const double open = seconds_since(t0);
  std::printf("protect %s %zu-byte packets: seal %.2f GB/s, open %.2f GB/s\n", name, payload,
              double(n * payload) / seal / 1e9, double(n * payload) / open / 1e9);
  (void)opened;
}

void bench_loopback(bool segmented) {
  using platform::udp::Endpoint;
  using platform::udp::UdpSocket;
  // Port 0 lets the kernel pick a free port, which is why the destination is read back from the
  // bound socket.
  const Endpoint lo(boost::asio::ip::make_address("127.0.0.1"), 0);
  auto a = UdpSocket::bind(lo).value();
  auto b = UdpSocket::bind(lo).value();
  const auto dest = b->local_addr().value();
  constexpr std::size_t kSeg = 1452;
  const std::size_t per_send = segmented ? a->max_transmit_segments() : 1;
  // One send's worth of datagrams back to back: 4 segments would make 5,808 bytes.
  std::vector<std::uint8_t> out(kSeg * per_send, 7);
  // A single receive may return several datagrams joined together, so there is room for the
  // largest batch.
  std::vector<std::uint8_t> in(kSeg * UdpSocket::kMaxSegments);
  const std::size_t total = std::size_t{1} << 30;
  std::size_t sent = 0;
  std::size_t received = 0;
  auto t0 = Clock::now();
  // Send and drain in turns so the receive buffer never overflows.
  while (received < total && seconds_since(t0) < 30) {
    // Tested before sending, so the bytes in flight can pass 4 MiB by up to one send.
    if (sent - received < 4 * 1024 * 1024 && sent < total) {
      auto r = a->try_send({dest, std::nullopt, out, per_send > 1 ? std::optional<std::uint16_t>(kSeg) : std::nullopt,
                            std::nullopt});
      // A failed send adds nothing and is tried again on the next turn, after draining.
      if (r) sent += out.size();
    }
    for (;;) {
      auto r = b->try_recv(in);
      if (!r) break;
      received += r->len;
    }
    if (sent >= total) {
      pollfd p{b->native_handle(), POLLIN, 0};
      // Once all is sent, 100 ms without data ends the run, and what is still missing shows as a
      // share below 100%.
      if (::poll(&p, 1, 100) != 1) break;
    }
  }
  const double s = seconds_since(t0);
  std::printf("udp loopback %s (%zu datagrams per send, %zu per receive): %.2f GB/s received, %.1f%% of sent\n",
              segmented ? "with GSO/GRO" : "one datagram per call", per_send, b->max_receive_segments(),
              double(received) / s / 1e9, sent ? 100.0 * double(received) / double(sent) : 0.0);
}

}  // namespace

// Prints six protection lines, then two loopback lines.
int main() {
  for (std::size_t size : {std::size_t{1200}, std::size_t{1452}}) {
    bench_protect(CipherSuite::Aes128GcmSha256, "AES-128-GCM", size);
    bench_protect(CipherSuite::Aes256GcmSha384, "AES-256-GCM", size);
    bench_protect(CipherSuite::ChaCha20Poly1305Sha256, "ChaCha20-Poly1305", size);
  }
  bench_loopback(false);
  bench_loopback(true);
}
