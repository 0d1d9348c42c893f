/*
 * Builds tasklist arguments filtering one image name, without a header line, as CSV.
 */
#include "platform/windows/tasklist.h"

namespace oxel {

std::vector<std::string> tasklist_arguments(std::string_view image_name) {
  return {"/fi", "IMAGENAME eq " + std::string(image_name), "/nh", "/fo", "csv"};
}

}  // namespace oxel
