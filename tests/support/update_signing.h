#pragma once
// A signing key made at test time, and signature files in the update form, whole
// or built from parts a test can spoil; and a key of the minisign tool, which
// signs as a release is signed.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace oxel::test {

std::string base64(std::string_view bytes);

struct SignatureParts {
  std::string untrusted_comment = "untrusted comment: signature from the test key";
  std::string tag = "Ed";
  std::string key_id;     // 8 bytes
  std::string signature;  // 64 bytes
  std::string trusted_comment;  // "oxel-version:" and the version signed for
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

  // A whole signature over `package` released as `version` ("ED": over its
  // BLAKE2b-512 digest).
  SignatureParts sign_parts(std::string_view package, std::string_view version, bool prehashed = false) const;
  std::string sign(std::string_view package, std::string_view version, bool prehashed = false) const;
  std::string raw_sign(std::string_view message) const;

 private:
  EVP_PKEY* key_ = nullptr;
  std::string key_id_;
};

// The Base64 text of the four-line signature file.
std::string encode_signature(const SignatureParts& parts);

// A key pair made by `minisign -G -W` (no password) in a folder of its own.
// Throws with the tool's output when it fails.
class MinisignKey {
 public:
  MinisignKey();

  // The .pub file in the form of UPDATE_PUBLIC_KEY.
  std::string public_key() const;
  // The Base64 text of the .minisig that `minisign -S -s KEY -m FILE -t
  // "oxel-version:VERSION"` writes (with -l: over the file, not its digest).
  std::string sign(std::string_view package, std::string_view version, bool legacy = false) const;

 private:
  TempDir dir_{"oxel-minisign"};
};

}  // namespace oxel::test
