// The shared-workspace file's protection: its key in the Secret Service or a key file, AES-256-GCM.
#include "platform/workspace_protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "platform/random.h"

namespace kelvory::platform {
namespace {

// Seals the workspace's bytes into one self-describing blob and opens such a blob again.
// protect_shared_workspace checks sizes, gets the key and hands over to seal or open_blob.
// Protecting takes whichever store is in use now and records it in the header; unprotecting reads
// that header byte back to know which store to ask. Both directions build the additional data
// through the same helper, so they must agree on it byte for byte.
constexpr uint8_t kFormatVersion = 1;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kHeaderBytes = 2;
// 2 + 12 + 16 = 30 bytes that a blob has beyond its plaintext.
constexpr size_t kOverhead = kHeaderBytes + kNonceBytes + kTagBytes;

using Failure = std::unexpected<std::string>;
Failure failed() { return std::unexpected(std::string(kProtectionFailed)); }

// ---- AES-256-GCM ----

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string additional_data(std::span<const uint8_t, kHeaderBytes> header, const std::string& binding) {
  std::string aad(reinterpret_cast<const char*>(header.data()), header.size());
  aad += binding;
  return aad;
}

// The buffer is sized once and filled in place: 100 bytes of plaintext give 130, with the
// ciphertext at offset 14 and the tag at 114.
std::expected<std::string, std::string> seal(std::string_view plaintext, KeyStore store, const WorkspaceKey& key,
                                             const std::string& binding) {
  std::string out(kOverhead + plaintext.size(), '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(out.data());
  bytes[0] = kFormatVersion;
  bytes[1] = static_cast<uint8_t>(store);
  // GCM breaks down when a nonce repeats under one key, so each call draws a new one.
  random_bytes(std::span<uint8_t>(bytes + kHeaderBytes, kNonceBytes));
  std::string aad = additional_data(std::span<const uint8_t, kHeaderBytes>(bytes, kHeaderBytes), binding);

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  uint8_t* cipher = bytes + kHeaderBytes + kNonceBytes;
  // The order matters: the nonce length is set before the nonce is loaded, the additional data
  // (null output) goes in before the plaintext, and the tag exists only after the final step. The
  // int casts hold because the caller caps the size at 33,554,432.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes + kHeaderBytes) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), cipher, &length, reinterpret_cast<const uint8_t*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), cipher + length, &length) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, cipher + plaintext.size()) == 1;
  if (!ok) return failed();
  return out;
}

// The blob must be longer than kOverhead, which the caller checks; a shorter one would make the
// subtraction below wrap around.
std::expected<std::string, std::string> open_blob(std::string_view blob, const WorkspaceKey& key, const std::string& binding) {
  auto* bytes = reinterpret_cast<const uint8_t*>(blob.data());
  size_t cipher_length = blob.size() - kOverhead;
  const uint8_t* cipher = bytes + kHeaderBytes + kNonceBytes;
  std::string aad = additional_data(std::span<const uint8_t, kHeaderBytes>(bytes, kHeaderBytes), binding);
  std::string plain(cipher_length, '\0');
  auto* out = reinterpret_cast<uint8_t*>(plain.data());

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  std::array<uint8_t, kTagBytes> tag{};
  std::copy(cipher + cipher_length, cipher + cipher_length + kTagBytes, tag.begin());
  // The tag is compared only in the final step, so until that succeeds `plain` holds
  // unauthenticated bytes that must not be returned.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes + kHeaderBytes) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &length, cipher, static_cast<int>(cipher_length)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + length, &length) == 1;
  if (!ok) {
    // Wipes whatever was decrypted before the failure.
    OPENSSL_cleanse(plain.data(), plain.size());
    return failed();
  }
  return plain;
}


}  // namespace

std::expected<std::string, std::string> protect_shared_workspace(std::string_view bytes, Protection direction,
                                                                 const WorkspaceKeys& keys,
                                                                 const std::function<bool()>& may_make_key) {
  if (bytes.empty() || bytes.size() > kMaxWorkspaceBytes) {
    return std::unexpected(std::string("Shared storage size limit reached."));
  }
  // Its destructor wipes the key on every return path below.
  WorkspaceKey key;
  std::expected<std::string, std::string> result;
  if (direction == Protection::Protect) {
    std::optional<KeyStore> store = key_for_protecting(keys, may_make_key, key);
    if (!store) return failed();
    result = seal(bytes, *store, key, keys.binding);
  } else {
    // A blob of exactly 30 bytes would hold no ciphertext, so 31 is the shortest accepted. This
    // also makes reading bytes 0 and 1 valid.
    if (bytes.size() <= kOverhead || static_cast<uint8_t>(bytes[0]) != kFormatVersion) return failed();
    auto store = static_cast<KeyStore>(static_cast<uint8_t>(bytes[1]));
    // The cast accepts any byte value, so numbers other than the two known stores are turned away
    // here.
    if (store != KeyStore::SecretService && store != KeyStore::KeyFile) return failed();
    if (!key_for_unprotecting(store, keys, key)) return failed();
    result = open_blob(bytes, key, keys.binding);
  }
  // Holds the output to the input's limit, so a blob written can be read back: 33,554,402 bytes is
  // the largest plaintext that still fits with its 30 extra bytes.
  if (result && (result->empty() || result->size() > kMaxWorkspaceBytes)) return failed();
  return result;
}

}  // namespace kelvory::platform
