#pragma once
// The desktop shell as the native side sees it: its windows by label (show and
// focus), the system's link opener, and the event bus to the page.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/events.h"

namespace oxel {

class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual Result<void> show() = 0;
  virtual Result<void> set_focus() = 0;
};

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Asks the system's default handler to open `url`; does not wait for it.
  virtual Result<void> open(const std::string& url) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual EventSink& events() = 0;
  virtual LinkOpener& link_opener() = 0;
  // None when no window has that label.
  virtual std::shared_ptr<ShellWindow> window(std::string_view label) = 0;
};

// The text of the refusal of an address that an opener could read as an option.
inline constexpr std::string_view kDashAddressText = "address refused: it must not begin with \"-\"";

// The opener's argument vector: the program, then the address as one argument.
// An address beginning with "-" is refused.
Result<std::vector<std::string>> link_opener_argv(std::string_view url);

// The system's link opener (xdg-open on Linux).
std::unique_ptr<LinkOpener> default_link_opener();

}  // namespace oxel
