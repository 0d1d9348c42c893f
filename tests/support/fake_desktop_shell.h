/*
 * FakeDesktopShell is also its own EventSink and LinkOpener, and hands out one shared Window whose
 * operations go through window_call: the name is appended to the same `calls_` log as exit,
 * create_tray and open, and the preset result comes back. All recorded state sits behind one mutex
 * and is read through copies. run() calls setup on the caller's thread and run_on_main runs each
 * job inline, so there is no separate main thread. Answer with resolved/rejected gives comparable,
 * printable outcomes, and RecordingResponder keeps a call's first outcome for a waiting test.
 */
#pragma once
// A desktop shell in memory: one window "main", the tray icons, the events and
// the opened links, every call recorded in order; and an answer channel that
// keeps what a command answered.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace oxel::test {

class FakeDesktopShell final : public DesktopShell, public EventSink, public LinkOpener {
 public:
  class Window final : public ShellWindow {
   public:
    explicit Window(FakeDesktopShell& shell) : shell_(shell) {}
    Result<void> show() override { return shell_.window_call("show", shell_.show_result); }
    Result<void> hide() override { return shell_.window_call("hide", shell_.hide_result); }
    Result<void> minimize() override { return shell_.window_call("minimize", shell_.minimize_result); }
    Result<void> set_focus() override { return shell_.window_call("focus", shell_.focus_result); }
    std::string label() const override { return "main"; }

   private:
    FakeDesktopShell& shell_;
  };

  // What the window's operations answer; `has_window` false: no window at all.
  bool has_window = true;
  Result<void> show_result;
  Result<void> hide_result;
  Result<void> minimize_result;
  Result<void> focus_result;
  std::optional<std::string> tray_failure;  // create_tray fails with it

  // DesktopShell
  EventSink& events() override { return *this; }
  LinkOpener& link_opener() override { return *this; }
  std::shared_ptr<ShellWindow> window(std::string_view label) override {
    // Every call returns the same Window instance; any label but "main" gets null.
    if (label != "main" || !has_window) return nullptr;
    return window_;
  }
  int run(std::function<void(DesktopShell&)> setup) override {
    // setup runs before the lock is taken, so it may call exit() without deadlocking; the status
    // it sets, or 0, is returned.
    setup(*this);
    std::lock_guard lock(mutex_);
    return exit_status_.value_or(0);
  }
  void exit(int status) override {
    std::lock_guard lock(mutex_);
    exit_status_ = status;
    calls_.push_back("exit " + std::to_string(status));
  }
  void run_on_main(std::function<void()> job) override { job(); }
  // Stored without the lock; tests invoke the stored handlers directly to simulate commands and
  // window events.
  void set_command_handler(CommandHandler handler) override { command_handler = std::move(handler); }
  void set_window_event_handler(WindowEventHandler handler) override { window_handler = std::move(handler); }
  Result<void> create_tray(TraySpec spec) override {
    std::lock_guard lock(mutex_);
    // The attempt is logged even when it fails; a later spec with the same id replaces the earlier
    // one.
    calls_.push_back("create_tray " + spec.id);
    if (tray_failure) return make_error(*tray_failure);
    trays_[spec.id] = std::move(spec);
    return {};
  }
  // Not logged in `calls_`; an unknown id returns false and records nothing. `tooltips_` keeps
  // every text in order while the tray keeps only the last.
  bool set_tooltip(std::string_view id, std::string_view text) override {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(std::string(id));
    if (it == trays_.end()) return false;
    it->second.tooltip = std::string(text);
    tooltips_.emplace_back(text);
    return true;
  }

  // EventSink: recorded as "name payload"; no page listens.
  Result<void> emit(std::string_view event, nlohmann::json payload) override {
    std::lock_guard lock(mutex_);
    // Recorded with the payload as compact JSON, for example `status {"on":true}`; every emit then
    // reports failure.
    events_.push_back(std::string(event) + " " + payload.dump());
    return make_error("no page listens");
  }
  // LinkOpener
  Result<void> open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("open " + url);
    return {};
  }

  CommandHandler command_handler;
  WindowEventHandler window_handler;

  // Copies taken under the lock, so a test can inspect them while other threads keep appending.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> emitted() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> tooltips() {
    std::lock_guard lock(mutex_);
    return tooltips_;
  }
  std::optional<TraySpec> tray(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<int> exit_status() {
    std::lock_guard lock(mutex_);
    return exit_status_;
  }

 private:
  Result<void> window_call(const char* name, const Result<void>& result) {
    std::lock_guard lock(mutex_);
    calls_.push_back(name);
    return result;
  }

  std::mutex mutex_;
  std::shared_ptr<Window> window_ = std::make_shared<Window>(*this);
  std::vector<std::string> calls_;
  std::vector<std::string> events_;
  std::vector<std::string> tooltips_;
  std::map<std::string, TraySpec> trays_;
  std::optional<int> exit_status_;
};

// One call's answer: resolved with a JSON text, or rejected with an error text.
struct Answer {
  bool ok = false;
  std::string text;
  friend bool operator==(const Answer&, const Answer&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Answer& a) {
    // Prints, for example, "rejected timeout" when two answers differ.
    return out << (a.ok ? "resolved " : "rejected ") << a.text;
  }
};
inline Answer resolved(std::string json_text) { return {true, std::move(json_text)}; }
inline Answer rejected(std::string error) { return {false, std::move(error)}; }

// Keeps the first answer of a call and the thread it came from.
class RecordingResponder final : public Responder {
 public:
  // The value is dumped to compact text, so it equals a resolve_json_text answer only if the texts
  // match exactly.
  void resolve(nlohmann::json value) override { settle({true, value.dump()}); }
  void resolve_json_text(std::string json_text) override { settle({true, std::move(json_text)}); }
  void reject(std::string error) override { settle({false, std::move(error)}); }

  // Waits (bounded) for the answer; none when it did not come.
  std::optional<Answer> answer(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // On timeout nothing is returned, even if the answer arrives later.
    if (!cv_.wait_for(lock, bound, [&] { return answer_.has_value(); })) return std::nullopt;
    return answer_;
  }
  bool settled() {
    std::lock_guard lock(mutex_);
    return answer_.has_value();
  }
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  void settle(Answer answer) {
    std::lock_guard lock(mutex_);
    // Only the first settle counts; later resolves or rejects are dropped, and `thread_` stays the
    // first caller's.
    if (answer_) return;
    answer_ = std::move(answer);
    thread_ = std::this_thread::get_id();
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
  std::thread::id thread_;
};

}  // namespace oxel::test
