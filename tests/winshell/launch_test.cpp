// One real hand-over to the desktop: a handler for https links made for the
// test records the address it was started with.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "temp_home.h"
#include "winshell/fs.h"
#include "winshell/open_external.h"
#include "winshell/scheme.h"
#include "support/read_text.h"

namespace lumaq::winshell {

// TempHome's data and config folders hold the handler and its registration, so the desktop's
// lookup finds the recorder.
TEST(OpenExternal, HandsTheCanonicalAddressToTheDefaultHandler) {
  TempHome home;
  std::filesystem::path got = home.root() / "opened.txt";
  // The space in the name checks that schemeCommandLine quotes the path for the Exec line.
  std::filesystem::path recorder = home.root() / "record link.sh";
  // The script writes to a side file and then renames it, so the loop below cannot see the record
  // half written.
  ASSERT_TRUE(writeFileAtomic(recorder,
                              "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" '" + got.string() + "'\n",
                              FileAccess::OwnerOnly));
  // OwnerOnly gives no right to execute, which the handler needs to be started.
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  std::filesystem::path apps = home.dir("XDG_DATA_HOME") / "applications";
  ASSERT_TRUE(makeDirs(apps, 0700));
  ASSERT_TRUE(writeFileAtomic(
      apps / "test-browser.desktop",
      "[Desktop Entry]\nType=Application\nName=test browser\nExec=" + schemeCommandLine(recorder.string()) +
          "\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n",
      FileAccess::EveryoneReads));
  ASSERT_TRUE(writeFileAtomic(home.dir("XDG_CONFIG_HOME") / "mimeapps.list",
                              "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n",
                              FileAccess::EveryoneReads));

  // The scheme is given in capitals and must reach the handler in lower case, with the rest
  // unchanged.
  auto s = OpenExternal("HTTPS://example.com/a?b=c");
  ASSERT_TRUE(s) << s.error().text();
  // The handler runs on its own; wait for its record, bounded.
  for (int i = 0; i < 200 && !std::filesystem::exists(got); ++i) {
    // 200 rounds of 50 ms wait about ten seconds at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(test::readText(got), "https://example.com/a?b=c");

  auto refused = OpenExternal("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refusing to open \"file:///etc/passwd\"");
}

}  // namespace lumaq::winshell
