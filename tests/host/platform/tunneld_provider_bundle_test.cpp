// Where the program looks for brem-tunneld: a build tree keeps both programs in one folder,
// an install tree (the package, or any prefix) keeps the service in libexec/brem-vpn/.
#include "host/platform/tunneld_provider_bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "host/platform/bundle_layout.h"
#include "tests/support/temp_dir.h"

namespace brem {
namespace {

void writeProgram(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(TunneldProviderBundle, FindsTheServiceInABuildTreeAndInAnInstallTreeUnderAnyPrefix) {
  ::unsetenv("BREM_TUNNELD_PATH");
  struct Case {
    const char* name;
    std::vector<const char*> programs;  // relative to the tree
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"build tree", {"bin/brem-tunneld"}, "bin/brem-tunneld"},
      {"install tree", {"libexec/brem-vpn/brem-tunneld"}, "libexec/brem-vpn/brem-tunneld"},
      {"next to the program wins", {"bin/brem-tunneld", "libexec/brem-vpn/brem-tunneld"}, "bin/brem-tunneld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::brem::testing::TempDir tree;
    for (const char* program : c.programs) writeProgram(tree.path() / program);
    std::ofstream(tree.path() / "tunneld.sock") << "";  // only its presence counts
    TunneldProviderBundle bundle(tree.path() / "bin",
                                 TunneldProviderBundle::defaultProgramCandidates(tree.path() / "bin" / "brem-vpn"),
                                 tree.path() / "tunneld.sock");
    ASSERT_TRUE(bundle.providerProgram());
    EXPECT_EQ(*bundle.providerProgram(), tree.path() / c.expected);
    // What preflight asks: the provider shows as packaged, nothing is reported missing.
    EXPECT_EQ(bundle.missingProviderMessage(), std::nullopt);
    EXPECT_EQ(bundle.contentsOfDirectory(bundle_layout::kSystemExtensionsDirectory)->size(), 1u);
  }
}

TEST(TunneldProviderBundle, AnExplicitPathOverridesTheSearchAndANonExecutableFileIsNotAProgram) {
  ::brem::testing::TempDir tree;
  writeProgram(tree.path() / "bin/brem-tunneld");
  std::ofstream(tree.path() / "elsewhere") << "not a program\n";
  ::setenv("BREM_TUNNELD_PATH", (tree.path() / "elsewhere").c_str(), 1);
  auto candidates = TunneldProviderBundle::defaultProgramCandidates(tree.path() / "bin" / "brem-vpn");
  ::unsetenv("BREM_TUNNELD_PATH");
  TunneldProviderBundle bundle(tree.path() / "bin", candidates, tree.path() / "tunneld.sock");
  EXPECT_FALSE(bundle.providerProgram());
  EXPECT_EQ(bundle.missingProviderMessage(), std::string(kTunneldProgramMissingMessage));
}

}  // namespace
}  // namespace brem
