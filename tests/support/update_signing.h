#pragma once
// A signing key made at test time, and signature files in the update form, whole
// or built from parts a test can spoil.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace oxel::test {

std::string base64(std::string_view bytes);

struct SignatureParts {
  std::string untrusted_comment = "untrusted comment: signature from the test key";
  std::string tag = "Ed";
  std::string key_id;     // 8 bytes
  std::string signature;  // 64 bytes
  std::string trusted_comment = "timestamp:1765843200\tfile:oxel";
  std::string global_signature;  // 64 bytes
};

class TestUpdateKey {
 public:
  TestUpdateKey();  // a fresh Ed25519 key pair with a random key id
  ~TestUpdateKey();
  TestUpdateKey(const TestUpdateKey&) = delete;
  TestUpdateKey& operator=(const TestUpdateKey&) = delete;

  // The public key in the form of UPDATE_PUBLIC_KEY.
  std::string public_key() const;
  const std::string& key_id() const { return key_id_; }
  void set_key_id(std::string id) { key_id_ = std::move(id); }

  // A whole signature over `package` ("ED": over its BLAKE2b-512 digest).
  SignatureParts sign_parts(std::string_view package, bool prehashed = false) const;
  std::string sign(std::string_view package, bool prehashed = false) const;
  std::string raw_sign(std::string_view message) const;

 private:
  EVP_PKEY* key_ = nullptr;
  std::string key_id_;
};

// The Base64 text of the four-line signature file.
std::string encode_signature(const SignatureParts& parts);

}  // namespace oxel::test
