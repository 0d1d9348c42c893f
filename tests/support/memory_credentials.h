/*
 * Implements CredentialStore over a map keyed by key alone: the service name is checked in entry()
 * and then dropped. Each call takes one mutex and records "<method> <key>" in calls before
 * anything can fail. It then fails when the key is in that method's failure set, so a test sees
 * the order of calls, failed ones included. read() and remove() of a key with no secret return the
 * store's no-entry text.
 */
#pragma once
// A credential store in memory, with failures that tests switch on per key.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/credentials.h"

namespace oxel::test {

class MemoryCredentials final : public CredentialStore {
 public:
  std::map<std::string, std::string> secrets;  // by key; the service must be "OXEL"
  std::set<std::string> unaddressable;         // entry() fails
  std::set<std::string> unwritable;            // write() fails
  std::set<std::string> unreadable;            // read() fails
  std::vector<std::string> calls;              // "entry api_token", "write email", ...

  static inline const std::string kAddressText = "Attribute key is invalid: test";
  static inline const std::string kWriteText = "Platform secure storage failure: test";
  static inline const std::string kReadText = "Platform secure storage failure: unreadable";

  Result<CredentialEntry> entry(std::string_view service, std::string_view key) override {
    std::lock_guard lock(mutex_);
    calls.push_back("entry " + std::string(key));
    // A service other than "OXEL" gets the same kAddressText as an unaddressable key.
    if (service != "OXEL" || unaddressable.count(std::string(key))) return make_error(kAddressText);
    return CredentialEntry{std::string(service), std::string(key)};
  }
  Result<void> write(const CredentialEntry& e, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    calls.push_back("write " + e.key);
    if (unwritable.count(e.key)) return make_error(kWriteText);
    // Replaces any earlier secret stored under the same key.
    secrets[e.key] = std::string(secret);
    return {};
  }
  Result<std::string> read(const CredentialEntry& e) override {
    std::lock_guard lock(mutex_);
    calls.push_back("read " + e.key);
    if (unreadable.count(e.key)) return make_error(kReadText);
    auto it = secrets.find(e.key);
    if (it == secrets.end()) return make_error(std::string(kNoEntryText));
    return it->second;
  }
  Result<void> remove(const CredentialEntry& e) override {
    std::lock_guard lock(mutex_);
    calls.push_back("remove " + e.key);
    // erase returns how many entries it removed, 0 or 1 for a map, so only a missing key makes
    // remove() fail.
    if (!secrets.erase(e.key)) return make_error(std::string(kNoEntryText));
    return {};
  }

 private:
  std::mutex mutex_;
};

}  // namespace oxel::test
