/*
 * Checks the fixed tasklist invocation: the program name, arguments filtering by image name with
 * no header and CSV output, and the creation flags value.
 */
#include "platform/windows/tasklist.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

TEST(Tasklist, AsksForTheImageWithoutHeaderAsCsvAndNoConsole) {
  EXPECT_EQ(kTasklistProgram, "tasklist");
  EXPECT_EQ(tasklist_arguments("StarCitizen.exe"),
            (std::vector<std::string>{"/fi", "IMAGENAME eq StarCitizen.exe", "/nh", "/fo", "csv"}));
  EXPECT_EQ(kTasklistCreationFlags, 0x08000000u);
}

}  // namespace
}  // namespace oxel
