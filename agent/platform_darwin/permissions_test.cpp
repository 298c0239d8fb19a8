#include "permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform.h"
#include "fake_commands.h"
#include "native.h"

namespace velastro {
namespace {

using testing::fakeCommands;

struct Case {
  const char* name;
  const char* file;  // nullptr: no permissions file
  bool screen;
  bool ax;
};
const Case cases[] = {
    {"no file: both allowed", nullptr, true, true},
    {"both granted", "screen=1 ax=1\n", true, true},
    {"screen recording missing", "screen=0 ax=1\n", false, true},
    {"accessibility missing", "screen=1 ax=0", true, false},
    {"both missing", "screen=0 ax=0\n", false, false},
    {"a key left out counts as allowed", "ax=0", true, false},
};

TEST(Permissions, ChecksFollowTheSystemAndNeverPrompt) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeCommands cmds;
    if (c.file != nullptr) cmds.permissions(c.file);
    EXPECT_EQ(screenAllowed(), c.screen);
    EXPECT_EQ(axAllowed(), c.ax);
    EXPECT_EQ(cmds.events(), std::vector<std::string>{"permAX 0"});
  }
}

TEST(PlatformInit, RequestsScreenOnlyWhenMissingAndAlwaysPromptsForAX) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeCommands cmds;
    if (c.file != nullptr) cmds.permissions(c.file);
    platformInit();
    std::vector<std::string> expected;
    if (!c.screen) expected.push_back("permScreenRequest");
    expected.push_back("permAX 1");
    EXPECT_EQ(cmds.events(), expected);
  }
}

TEST(Permissions, NativePromptFlagIsRecordedAsZeroOrOne) {
  fakeCommands cmds;
  cmds.permissions("screen=1 ax=0");
  EXPECT_EQ(permAX(7), 0);
  EXPECT_EQ(permScreen(), 1);
  EXPECT_EQ(cmds.events(), std::vector<std::string>{"permAX 1"});
}

}  // namespace
}  // namespace velastro
