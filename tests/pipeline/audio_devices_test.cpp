/*
 * Checks how get_audio_devices builds its JSON report from a FakeHost and how set_audio_device
 * stores the chosen input in the app state. The helper named() makes a fake device whose name
 * lookup either succeeds or fails, so each test can script the names that the enumeration, the
 * default input and the default output expose.
 */
#include "pipeline/audio_devices.h"

#include <gtest/gtest.h>

#include "support/fake_audio.h"

namespace oxel {
namespace {

using test::FakeDevice;
using test::FakeDeviceScript;
using test::FakeHost;

std::shared_ptr<FakeDevice> named(Result<std::string> name) {
  FakeDeviceScript s;
  s.name = std::move(name);
  return std::make_shared<FakeDevice>(s);
}

TEST(AudioDevices, UnreadableNamesAreLeftOutAndDuplicatesKept) {
  FakeHost host;
  host.devices = {named(std::string("Casque")), named(make_error("gone")), named(std::string("Casque")),
                  named(std::string("Webcam"))};
  // An unreadable default input name is reported as null rather than failing the whole report.
  host.default_input = named(make_error("gone"));
  host.default_output = named(std::string("Haut-parleurs"));
  auto state = make_app_state();
  set_audio_device(state, " Casque ");  // stored as given, not trimmed
  EXPECT_EQ(get_audio_devices(state, host).dump(),
            R"({"devices":["Casque","Casque","Webcam"],"current":" Casque ","default":null,)"
            R"("output_default":"Haut-parleurs"})");
}

TEST(AudioDevices, EnumerationFailureGivesAnEmptyList) {
  FakeHost host;
  host.enumeration_fails = true;
  host.default_input = named(std::string("Micro"));
  auto state = make_app_state();
  EXPECT_EQ(get_audio_devices(state, host).dump(),
            R"({"devices":[],"current":null,"default":"Micro","output_default":null})");
}

TEST(AudioDevices, EmptyNameReturnsToTheDefault) {
  auto state = make_app_state();
  // A successful set_audio_device returns a JSON null.
  EXPECT_TRUE(set_audio_device(state, "USB").is_null());
  EXPECT_EQ(lock_state(state)->input_device, "USB");
  // The empty string clears the stored device instead of storing an empty name.
  set_audio_device(state, "");
  EXPECT_FALSE(lock_state(state)->input_device.has_value());
}

}  // namespace
}  // namespace oxel
