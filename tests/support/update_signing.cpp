/*
 * Makes public keys and signatures in minisign's layout for update tests, either in-process from
 * an OpenSSL Ed25519 key (TestUpdateKey) or by running the minisign tool (MinisignKey).
 * TestUpdateKey builds the key file and signature file text itself and returns each base64-encoded
 * as a whole file. Its sign_parts exposes the pieces, so a test can change them before
 * encode_signature joins them. MinisignKey keeps its keys and the package in its temporary
 * directory and returns the .minisig file base64-encoded.
 */
#include "support/update_signing.h"

#include <openssl/rand.h>

#include <fstream>
#include <stdexcept>

#include "support/process.h"

namespace oxel::test {

std::string base64(std::string_view bytes) {
  // Sized as 4 characters per 3 bytes plus the NUL; the 42-byte key block ("Ed", 8-byte id,
  // 32-byte key) needs 57 and is resized to 56.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The key id is 8 random bytes.
TestUpdateKey::TestUpdateKey() : key_id_(8, '\0') {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(key_id_.data()), 8) != 1) {
    // EVP_PKEY_CTX_free accepts null, so the same cleanup also works when creating the context
    // failed.
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("cannot make an Ed25519 key");
  }
  EVP_PKEY_CTX_free(ctx);
}

TestUpdateKey::~TestUpdateKey() { EVP_PKEY_free(key_); }

std::string TestUpdateKey::public_key() const {
  std::string raw(32, '\0');
  std::size_t length = raw.size();
  EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &length);
  static const char* kHex = "0123456789ABCDEF";
  std::string id_hex;
  // Reads the id bytes from last to first, so the uppercase hex shows them as a little-endian
  // number.
  for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) {
    id_hex += kHex[static_cast<unsigned char>(*it) >> 4];
    id_hex += kHex[static_cast<unsigned char>(*it) & 15];
  }
  const std::string file =
      "untrusted comment: OXEL update key, id: " + id_hex + "\n" + base64("Ed" + key_id_ + raw) + "\n";
  return base64(file);
}

std::string TestUpdateKey::raw_sign(std::string_view message) const {
  // Ed25519 signatures are 64 bytes. With no digest given, Ed25519 signs in one EVP_DigestSign
  // call over the whole message.
  std::string sig(64, '\0');
  std::size_t length = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &length,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

SignatureParts TestUpdateKey::sign_parts(std::string_view package, std::string_view version, bool prehashed) const {
  SignatureParts parts;
  parts.key_id = key_id_;
  parts.trusted_comment = "oxel-version:" + std::string(version);
  // Prehashed signing uses tag "ED" and signs the BLAKE2b-512 digest of the package; otherwise the
  // tag keeps its default and the package itself is signed.
  if (prehashed) {
    parts.tag = "ED";
    std::string digest(64, '\0');
    unsigned int length = 0;
    EVP_Digest(package.data(), package.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
               EVP_blake2b512(), nullptr);
    parts.signature = raw_sign(digest);
  } else {
    parts.signature = raw_sign(package);
  }
  // The global signature covers the signature followed by the trusted comment, which binds the
  // version string to the package signature.
  parts.global_signature = raw_sign(parts.signature + parts.trusted_comment);
  return parts;
}

std::string TestUpdateKey::sign(std::string_view package, std::string_view version, bool prehashed) const {
  return encode_signature(sign_parts(package, version, prehashed));
}

std::string encode_signature(const SignatureParts& p) {
  // Four lines: the untrusted comment, base64 of tag, id and signature, the "trusted comment: "
  // line, and base64 of the global signature. The whole text is then base64-encoded.
  return base64(p.untrusted_comment + "\n" + base64(p.tag + p.key_id + p.signature) + "\n" + "trusted comment: " +
                p.trusted_comment + "\n" + base64(p.global_signature) + "\n");
}

namespace {

void run_minisign(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"minisign"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string output;
  // A nonzero exit throws with minisign's output.
  if (run_command(argv, &output) != 0) throw std::runtime_error("minisign failed (is it installed?): " + output);
}

}  // namespace

MinisignKey::MinisignKey() {
  // -W makes a secret key without a password, so signing later needs no input.
  run_minisign({"-G", "-W", "-p", (dir_.path() / "oxel.pub").string(), "-s", (dir_.path() / "oxel.key").string()});
}

std::string MinisignKey::public_key() const { return base64(read_file(dir_.path() / "oxel.pub")); }

std::string MinisignKey::sign(std::string_view package, std::string_view version, bool legacy) const {
  const auto file = dir_.path() / "package";
  // minisign signs files, so the package is written out first; truncating replaces a previous
  // package.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(package.data(), static_cast<std::streamsize>(package.size()));
  std::vector<std::string> argv = {"-S", "-s", (dir_.path() / "oxel.key").string(), "-m", file.string(),
                                   "-t", "oxel-version:" + std::string(version)};
  // -l asks for a legacy signature over the package itself instead of a prehashed one.
  if (legacy) argv.push_back("-l");
  run_minisign(argv);
  // minisign writes the signature beside the file, as package.minisig.
  return base64(read_file(file.string() + ".minisig"));
}

}  // namespace oxel::test
