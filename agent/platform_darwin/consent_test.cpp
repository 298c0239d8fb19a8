#include <gtest/gtest.h>

#include <string>

#include "common/platform.h"
#include "fake_commands.h"

namespace velastro {
namespace {

using testing::fakeCommands;

TEST(AskConsent, ShowsThePrompt) {
  fakeCommands cmds;
  cmds.answers({"0|button returned:Evet, gave up:false|"});
  askConsent();
  const std::string script =
      "display dialog \"Teknisyen bilgisayarınıza bağlanmak istiyor.\n\n"
      "Bağlantıya izin verirseniz ekranınızı görebilir ve fare/klavyenizi kullanabilir.\n\n"
      "İzin veriyor musunuz?\" with title \"Velastro - Bağlantı İsteği\" with icon caution "
      "buttons {\"Hayır\", \"Evet\"} default button \"Hayır\" giving up after 120";
  EXPECT_EQ(cmds.scripts(), std::vector<std::string>{script});
}

TEST(AskConsent, OnlyAnExplicitYesInTimeCounts) {
  struct Case {
    const char* name;
    std::string answer;  // empty: no osascript at all
    bool allowed;
  };
  const Case cases[] = {
      {"Evet", "0|button returned:Evet, gave up:false|", true},
      {"Hayır, or Return on the default", "0|button returned:Hayır, gave up:false|", false},
      {"gave up after 120 seconds", "0|button returned:, gave up:true|", false},
      {"Evet together with gave up", "0|button returned:Evet, gave up:true|", false},
      {"Evet but a non-zero exit", "1|button returned:Evet, gave up:false|", false},
      {"cancelled", "1|execution error: User canceled. (-128)|", false},
      {"missing osascript", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeCommands cmds;
    cmds.answerOnce(c.answer);
    EXPECT_EQ(askConsent(), c.allowed);
  }
}

}  // namespace
}  // namespace velastro
