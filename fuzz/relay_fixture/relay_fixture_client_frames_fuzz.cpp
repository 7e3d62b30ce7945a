// What a client under test sends the relay fixture: its client-frame decoder, its challenge-answer
// parser and its client-auth header parser take any bytes; accepted datagram contents lie inside
// the message and are never empty, a batch's segment size is never 0.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <variant>
#include <array>

#include "relay_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace relay_fixture;
  const std::span<const std::uint8_t> message(data, size);
  auto decoded = decode_client_frame(message);
  if (const auto* f = std::get_if<ClientFrame>(&decoded); f && f->kind == ClientFrame::Kind::Datagrams) {
    if (f->contents.empty() || f->contents.data() < data || f->contents.data() + f->contents.size() > data + size)
      std::abort();
    if (f->segment_size && *f->segment_size == 0) std::abort();
  }
  auto answer = parse_challenge_answer(message);
  if (std::holds_alternative<ChallengeAnswer>(answer) && size != 98) std::abort();
  auto header = parse_client_auth_header(std::string_view(reinterpret_cast<const char*>(data), size));
  if (const auto* h = std::get_if<HeaderAuth>(&header)) {
    std::array<std::uint8_t, 32> exported{};
    (void)check_header_auth(*h, exported);
  }
  return 0;
}
