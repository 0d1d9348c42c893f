#include "platform/shell.h"

namespace oxel {

std::string operation_refused_text(std::string_view operation, std::string_view window_label) {
  return std::string(operation) + " not allowed on window " + std::string(window_label);
}

std::string operation_unsupported_text(std::string_view operation) {
  return "operation " + std::string(operation) + " is not available";
}

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace oxel
