/*
 * Checks how a program path becomes the Exec line of a desktop autostart entry. One test feeds
 * paths to the escaping function alone, the other lets the login item object write and remove a
 * real file at `entryPath()`.
 */
#include "host/platform/login_items.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>


namespace brem {
namespace {

// Each row: the executable path, and the Exec value a desktop launcher must read back as that
// one argument (string unescaping first, then the Exec quoting rules).
TEST(DesktopExecValue, EscapesForBothLayersOfTheFormat) {
  struct Case {
    const char* executable;
    std::optional<std::string> expected;
  };
  // Exec quoting comes first, then string escaping doubles its backslashes: `$` becomes `\$` and
  // then `\\$`, and one backslash becomes two and then four. A percent sign is doubled because it
  // would otherwise begin a field code. Paths with control characters have no result.
  const Case cases[] = {
      {"/usr/bin/brem-vpn", R"("/usr/bin/brem-vpn")"},
      {"/opt/BREM VPN/brem-vpn", R"("/opt/BREM VPN/brem-vpn")"},
      {"/home/a\"b/brem", R"("/home/a\\"b/brem")"},
      {"/home/$USER/`x`/brem", R"("/home/\\$USER/\\`x\\`/brem")"},
      {"/home/back\\slash/brem", R"("/home/back\\\\slash/brem")"},
      {"/home/100%/brem %u", R"("/home/100%%/brem %%u")"},
      {"/home/new\nline/brem", std::nullopt},
      {"/home/tab\t/brem", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktopExecValue(c.executable), c.expected) << c.executable;
  }
}

TEST(XdgAutostartLoginItems, WritesAnEntryThatStartsTheProgramAndRemovesIt) {
  XdgAutostartLoginItems items("/opt/my $app/brem-vpn");
  ASSERT_EQ(items.setEnabled(true), LoginItems::Outcome::done);
  std::ifstream in(XdgAutostartLoginItems::entryPath());
  std::stringstream text;
  text << in.rdbuf();
  // After C++ unescaping the file must hold two backslashes before `$app`. The newlines on both
  // sides pin the whole line.
  EXPECT_NE(text.str().find("\nExec=\"/opt/my \\\\$app/brem-vpn\"\n"), std::string::npos) << text.str();
  ASSERT_EQ(items.setEnabled(false), LoginItems::Outcome::done);
  EXPECT_FALSE(std::filesystem::exists(XdgAutostartLoginItems::entryPath()));

  XdgAutostartLoginItems unrepresentable("/opt/a\nb");
  // A path that cannot be written must not leave an entry behind either.
  EXPECT_EQ(unrepresentable.setEnabled(true), LoginItems::Outcome::unsupported);
  EXPECT_FALSE(std::filesystem::exists(XdgAutostartLoginItems::entryPath()));
}

}  // namespace
}  // namespace brem
