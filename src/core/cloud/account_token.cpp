/*
 * Encrypts the account token before it reaches the settings table and decrypts it on the way back.
 * Writing goes through `protect_token`, which loads or creates the key file, derives the key,
 * seals the token and encodes the result as base64; `unprotect_token` undoes this. The two
 * directions treat an unusable key file differently: writing reports an error, while reading falls
 * back to the stored text. Both must agree on layout, context string and key material, or stored
 * tokens no longer open.
 */
#include "core/cloud/account_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include <sodium.h>

#include "core/data_dir.h"
#include "core/settings.h"
#include "platform/blake3/blake3.h"
#include "platform/error/io_error.h"

namespace core::cloud {
namespace {

namespace fs = std::filesystem;
using platform::error::unexpected;

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeyFileLength = 32;
// Part of the key derivation: another text gives another key, and tokens already stored would no
// longer decrypt.
constexpr std::string_view kContext = "kestrune account token v1";
constexpr const char* kSetting = "cloud_token";

using Key = std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

// Wipes the key when it goes out of scope.
struct KeyHolder {
  // Returning a holder copies the key, and each copy is wiped by its own destructor.
  // `sodium_memzero` is used because a plain `memset` before the end of a lifetime may be
  // optimised away.
  Key key{};
  ~KeyHolder() { sodium_memzero(key.data(), key.size()); }
};

bool sodium_ready() {
  // `sodium_init` returns 1 when the library was already initialised, so only a negative result is
  // a failure. The outcome is kept for the life of the process.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::vector<std::uint8_t> machine_id() {
  // Taken byte for byte, with any trailing newline, so the key depends on the file's exact
  // content.
  std::ifstream in("/etc/machine-id", std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void derive(const std::array<std::uint8_t, kKeyFileLength>& file_bytes, Key& out) {
  std::vector<std::uint8_t> material(file_bytes.begin(), file_bytes.end());
  const auto id = machine_id();
  // The order is part of the format: bytes 0 to 31 are the key file, the rest the machine's ID.
  material.insert(material.end(), id.begin(), id.end());
  const auto digest = platform::blake3::derive_key(kContext, material);
  sodium_memzero(material.data(), material.size());
  // `std::copy` does not check the room in `out`, so the sizes are compared at compile time.
  static_assert(sizeof(digest) == sizeof(Key));
  std::copy(digest.begin(), digest.end(), out.begin());
}

// Reads exactly the key file's bytes: 0 on success, ENOENT when missing, EINVAL for a wrong size,
// else the errno of the failure.
int read_key_file(const fs::path& path, std::array<std::uint8_t, kKeyFileLength>& out) {
  // With `O_NOFOLLOW` a symbolic link in place of the key file fails to open instead of being
  // followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  // The extra byte exposes a file that is too long: one of 40 bytes stops at 33 and is refused,
  // where a 32-byte buffer would look exactly full.
  std::uint8_t buf[kKeyFileLength + 1];
  std::size_t got = 0;
  int err = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      // A signal may interrupt the read before any byte arrives; that is a retry, not a failure.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err == 0 && got != kKeyFileLength) err = EINVAL;
  // `out` is written only after a complete read, so on failure the caller's bytes stay unchanged.
  if (err == 0) std::copy(buf, buf + kKeyFileLength, out.begin());
  sodium_memzero(buf, sizeof buf);
  return err;
}

CoreError key_error(std::string what, int err) {
  return platform::error::with_cause(CoreError(CoreKind::Io, std::move(what)),
                                     platform::error::IoError::from_errno(err, ""));
}

// The key of this data directory, creating `token.key` when `create` and it is missing.
CoreResult<std::optional<KeyHolder>> load_key(bool create) {
  auto db = create ? history_db_path() : data_dir();
  if (!db) return unexpected(db.error());
  const fs::path dir = create ? db->parent_path() : *db;
  const fs::path path = dir / "token.key";
  std::array<std::uint8_t, kKeyFileLength> bytes{};
  int err = read_key_file(path, bytes);
  // Only a missing file leads to a new key. One that is unreadable or of the wrong size is left in
  // place and reported.
  if (err == ENOENT && create) {
    randombytes_buf(bytes.data(), bytes.size());
    err = core::detail::publish_private_file(dir, path, bytes);
    if (err == EEXIST) err = read_key_file(path, bytes);  // another process made it first: use its key
  }
  // When only reading, each failure of the key file counts as having no key, not as an error.
  if (err == ENOENT && !create) return std::optional<KeyHolder>();
  if (err == EINVAL) {
    sodium_memzero(bytes.data(), bytes.size());
    if (!create) return std::optional<KeyHolder>();
    return unexpected(CoreError(CoreKind::IdentityCorrupt, "token.key is corrupted (wrong size)"));
  }
  if (err != 0) {
    if (!create) return std::optional<KeyHolder>();
    return unexpected(key_error("writing token.key", err));
  }
  std::optional<KeyHolder> key(std::in_place);
  derive(bytes, key->key);
  sodium_memzero(bytes.data(), bytes.size());
  return key;
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  // The length libsodium gives includes a terminating NUL: 3 bytes need 5, cut to 4 below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Rounded up so that every input length fits: 8 characters get 9 bytes of room and decode to 6
  // at most.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot decode without calling
  // that an error, hence the comparison with the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace

namespace detail {

CoreResult<std::string> protect_token(std::string_view token) {
  if (!sodium_ready()) return unexpected(CoreError(CoreKind::Io, "the cryptography library did not start"));
  auto key = load_key(/*create=*/true);
  if (!key) return unexpected(key.error());
  constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  // Version, nonce, ciphertext, then a 16-byte tag: a 10-character token takes 1 + 24 + 10 + 16 =
  // 51 bytes, or 68 characters of base64.
  std::vector<std::uint8_t> out(1 + kNonce + token.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  out[0] = kVersion;
  randombytes_buf(out.data() + 1, kNonce);
  unsigned long long written = 0;
  // The version byte goes in as additional data, so it is authenticated though not encrypted. The
  // nonce is new on each call, so the same token gives a different text each time.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 1 + kNonce, &written,
                                             reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                                             out.data(), 1, nullptr, out.data() + 1, (*key)->key.data());
  out.resize(1 + kNonce + written);
  return base64_encode(out);
}

std::optional<std::string> unprotect_token(std::string_view stored) {
  constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (!sodium_ready()) return std::nullopt;
  auto raw = base64_decode(stored);
  // At least 41 bytes are required, which keeps the subtractions below from wrapping; exactly 41
  // is an empty token. Text in another form is turned away before the key file is read.
  if (!raw || raw->size() < 1 + kNonce + kTag || (*raw)[0] != kVersion) return std::nullopt;
  auto key = load_key(/*create=*/false);
  if (!key || !*key) return std::nullopt;
  std::string token(raw->size() - 1 - kNonce - kTag, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(token.data()), &len, nullptr,
                                                 raw->data() + 1 + kNonce, raw->size() - 1 - kNonce,
                                                 raw->data(), 1, raw->data() + 1, (**key).key.data()) != 0) {
    return std::nullopt;
  }
  token.resize(len);
  return token;
}

}  // namespace detail

CoreResult<std::optional<std::string>> read_account_token() {
  auto stored = get_setting(kSetting);
  if (!stored) return unexpected(stored.error());
  if (!*stored) return std::optional<std::string>();
  if (auto token = detail::unprotect_token(**stored)) return std::optional<std::string>(std::move(*token));
  return stored;
}

CoreResult<void> write_account_token(std::string_view token) {
  // Protection is finished before the setting is touched, so a failure here leaves the stored
  // token in place.
  auto text = detail::protect_token(token);
  if (!text) return unexpected(text.error());
  return put_setting(kSetting, *text);
}

}  // namespace core::cloud
