#include "platform/processes.h"
#include "platform/shell.h"

namespace oxel {

Result<std::vector<std::string>> link_opener_argv(std::string_view url) {
  if (url.starts_with('-')) return make_error(std::string(kDashAddressText));
  return std::vector<std::string>{"xdg-open", std::string(url)};
}

namespace {

class XdgLinkOpener : public LinkOpener {
 public:
  Result<void> open(const std::string& url) override {
    auto argv = link_opener_argv(url);
    if (!argv) return argv.error();
    // Not waited for: without a desktop the opener can run a browser in the foreground.
    ProcessOptions options;
    options.output = OutputTo::kNothing;
    auto started = start_process(*argv, options);
    if (!started) return started.error();
    return {};
  }
};

}  // namespace

std::unique_ptr<LinkOpener> default_link_opener() { return std::make_unique<XdgLinkOpener>(); }

}  // namespace oxel
