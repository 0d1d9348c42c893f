// A tool call pressed through the real XTest injector arrives at a focused X window
// as the expected key events. Starts its own Xvfb.
#include "platform/linux/xtest_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/key_actions.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_display.h"


namespace oxel {
namespace {

using nlohmann::ordered_json;
using test::ChildProcess;
using test::wait_until;

using test::KeyEvent;
using test::KeyRecorder;
using test::Xvfb;

class XTestKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::have_program("Xvfb")) << "Xvfb is missing: run scripts/setup";
    ASSERT_TRUE(server_.start()) << "Xvfb did not start";
    setenv("DISPLAY", server_.display.c_str(), 1);
    recorder_.emplace(server_.display);
    ASSERT_TRUE(recorder_->ready()) << "the recording window did not get the focus";
  }
  void TearDown() override { recorder_.reset(); }

  Xvfb server_;
  std::optional<KeyRecorder> recorder_;
  XTestKeyInjector keys_;
  const Keybindings bindings_ = parse_keybindings(DEFAULT_KEYBINDINGS);
};

TEST_F(XTestKeysTest, ChordArrivesAsScanCodesPlusEightInOrder) {
  EXPECT_EQ(press_tool_call("set_shields", ordered_json{{"preset", "max_front"}}, bindings_, keys_),
            "set_shields \u2713");
  // Left shift is scan 0x2A, numpad 8 scan 0x48.
  EXPECT_EQ(recorder_->wait_for(4),
            (std::vector<KeyEvent>{{50, true}, {80, true}, {80, false}, {50, false}}));

  recorder_->clear();
  EXPECT_EQ(press_tool_call("scan_area", ordered_json(), bindings_, keys_), "scan_area \u2713");
  EXPECT_EQ(recorder_->wait_for(2), (std::vector<KeyEvent>{{0x2F + 8, true}, {0x2F + 8, false}}));
}

TEST_F(XTestKeysTest, BatchWithAnUnsendableRecordSendsNothing) {
  auto bad = key_records({0x2A, 300});  // 300 + 8 is beyond the X keycode range
  EXPECT_FALSE(keys_.send(bad));
  auto extended = key_records({0x1D});
  extended[0].ki.dwFlags |= 0x0001;  // KEYEVENTF_EXTENDEDKEY
  EXPECT_FALSE(keys_.send(extended));
  auto by_virtual_key = key_records({0x1D});
  by_virtual_key[1].ki.dwFlags = 0x0002;
  EXPECT_FALSE(keys_.send(by_virtual_key));

  // The next events to arrive are those of a good batch.
  ASSERT_TRUE(keys_.send(key_records({0x13})));
  EXPECT_EQ(recorder_->wait_for(2), (std::vector<KeyEvent>{{0x13 + 8, true}, {0x13 + 8, false}}));
}

struct LayoutCase {
  const char* key;
  unsigned fr_keycode;  // where the key labelled so sits on a French keymap
  unsigned us_keycode;
};

// Character keys follow the active keymap; the others, and the French digits (typed
// with shift), keep the table's positions.
TEST_F(XTestKeysTest, CharacterKeysFollowTheActiveKeymap) {
  ASSERT_TRUE(test::have_program("setxkbmap")) << "setxkbmap is missing: run scripts/setup";
  const LayoutCase cases[] = {
      {"a", 24, 38}, {"q", 38, 24}, {"z", 25, 52}, {"w", 52, 25}, {"m", 47, 58},
      {"1", 10, 10}, {"f1", 67, 67}, {"numpad8", 80, 80}, {"space", 65, 65}, {"lshift", 50, 50},
  };
  // One injector across both switches: the second keymap must hold from the next press.
  for (const char* layout : {"fr", "us"}) {
    std::string output;
    ASSERT_EQ(test::run_command({"setxkbmap", "-display", server_.display, layout}, &output), 0) << output;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(layout) + " " + c.key);
      const unsigned keycode = std::string(layout) == "fr" ? c.fr_keycode : c.us_keycode;
      recorder_->clear();
      EXPECT_EQ(press_binding(c.key, keys_), "\u2713");
      EXPECT_EQ(recorder_->wait_for(2), (std::vector<KeyEvent>{{keycode, true}, {keycode, false}}));
    }
  }
}

TEST(XTestKeys, NoDisplayIsAClearFailure) {
  const char* saved = std::getenv("DISPLAY");
  const std::string restore = saved ? saved : "";
  XTestKeyInjector keys;
  const auto records = key_records({0x2F});

  unsetenv("DISPLAY");
  auto result = keys.send(records);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.message(), "no X display: DISPLAY is not set");

  setenv("DISPLAY", ":65000", 1);
  result = keys.send(records);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.message(), "cannot open X display :65000");

  // Without a display the character keys keep the table.
  EXPECT_EQ(keys.scan_code('A'), 0x1E);

  // The loop's mark does not depend on the injector.
  EXPECT_EQ(press_binding("v", keys), "\u2713");

  if (saved) {
    setenv("DISPLAY", restore.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace oxel
