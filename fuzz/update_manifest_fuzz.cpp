// The release manifest and the signature file are read from the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/updates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = oxel::decode_manifest(text);
  if (manifest) (void)oxel::decode_signature(manifest->signature);
  if (auto signature = oxel::decode_signature(text)) (void)oxel::signed_version(signature->trusted_comment);
  return 0;
}
