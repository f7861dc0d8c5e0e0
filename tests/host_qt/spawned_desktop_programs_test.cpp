// The real launcher: a program that is not installed must fail at once, as "not installed",
// rather than start a child that dies unseen and leave the settings button looking fine.
#include "host/qt/spawned_desktop_programs.h"

#include <gtest/gtest.h>

namespace brem {
namespace {

TEST(SpawnedDesktopPrograms, AMissingProgramIsReportedAndAnInstalledOneStarts) {
  SpawnedDesktopPrograms programs;
  EXPECT_EQ(programs.launch({"brem-vpn-no-such-settings-program", "network"}),
            std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(programs.launch({"true", "network"}));
  EXPECT_TRUE(programs.launch({}));
}

}  // namespace
}  // namespace brem
