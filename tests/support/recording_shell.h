/*
 * A Shell that is also its own EventSink and LinkOpener and has no window for any name. Each
 * emitted event and each opened URL is stored in call order under one mutex. A test can therefore
 * read copies through emitted() and opened() while other threads keep emitting.
 */
#pragma once
// A shell without windows: the page's events and the opened links, recorded.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace oxel::test {

class RecordingShell : public Shell, public EventSink, public LinkOpener {
 public:
  EventSink& events() override { return *this; }
  LinkOpener& link_opener() override { return *this; }
  std::shared_ptr<ShellWindow> window(std::string_view) override { return nullptr; }
  Result<void> emit(std::string_view event, nlohmann::json payload) override {
    std::lock_guard lock(mutex_);
    // For example, emit("state", {"on": true}) records `state {"on":true}`.
    events_.push_back(std::string(event) + " " + payload.dump());
    return {};
  }
  Result<void> open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return {};
  }
  std::vector<std::string> emitted() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_, opened_;
};

}  // namespace oxel::test
