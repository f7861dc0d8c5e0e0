/*
 * Checks how the text of a last-error record is split into a payload, and how its file is located,
 * read and cleared in a container rooted in a temporary folder.
 */
#include "host/tunnel/last_error_record.h"

#include <gtest/gtest.h>

#include <fstream>

#include "host/core/provider_contract.h"
#include "tests/support/temp_dir.h"

namespace brem::testing {
namespace {

TEST(LastErrorRecord, ParsesAttemptAndMessage) {
  struct Case {
    const char* text;
    std::optional<LastErrorPayload> expected;
  };
  // The raw text is trimmed at both ends, its first line is the attempt and the trimmed rest is
  // the message. So the last case loses the blank line after a-2 in the message but keeps it in
  // raw. A lone line serves as both.
  const Case cases[] = {
      {"attempt-1\nHandshake failed\n", LastErrorPayload{"attempt-1", "Handshake failed", "attempt-1\nHandshake failed"}},
      {"only one line", LastErrorPayload{"only one line", "only one line", "only one line"}},
      {"  \n\t\n", std::nullopt},
      {"a-2\n\nfirst\nsecond\n\n", LastErrorPayload{"a-2", "first\nsecond", "a-2\n\nfirst\nsecond"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLastErrorText(c.text), c.expected) << c.text;
}

TEST(LastErrorRecord, ReadsAndClearsTheFileInTheAppGroup) {
  TempDir temp;
  DirectoryAppGroupContainer container(temp.path());
  EXPECT_FALSE(packetTunnelLastErrorPayload(container));

  auto file = packetTunnelLastErrorURL(container);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, temp.path() / "group.com.zoriver.macos" / "last-error.txt");
  // The group folder must exist by now, since the write below does not create it.
  EXPECT_EQ(std::filesystem::status(file->parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::ofstream(*file) << "attempt-3\nNo route\n";
  auto payload = packetTunnelLastErrorPayload(container);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->toValue(), (ValueMap{{"attemptId", "attempt-3"}, {"message", "No route"}, {"raw", "attempt-3\nNo route"}}));

  packetTunnelClearLastError(container);
  EXPECT_FALSE(std::filesystem::exists(*file));
  packetTunnelClearLastError(container);  // a missing file is fine

  // These bytes are never valid UTF-8, so a file with a good first line still gives no payload.
  std::ofstream(*file) << "attempt\n\xFF\xFE";
  EXPECT_FALSE(packetTunnelLastErrorPayload(container));
}

TEST(LastErrorRecord, NoContainerAndUnsafeGroupNamesGiveNoFile) {
  TempDir temp;
  EXPECT_FALSE(packetTunnelLastErrorURL(DirectoryAppGroupContainer(std::nullopt)));
  DirectoryAppGroupContainer container(temp.path());
  // A name must be one plain path component, which keeps each group folder directly below the
  // root.
  for (const char* name : {"", ".", "..", "../outside", "a/b"}) EXPECT_FALSE(container.containerPath(name)) << name;
}

}  // namespace
}  // namespace brem::testing
