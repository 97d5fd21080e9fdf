#include "winshell/scheme.h"

#include <sys/wait.h>

#include <cstdio>
#include <optional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "temp_home.h"
#include "winshell/fs.h"
#include "winshell/xdg.h"
#include "support/read_text.h"

namespace lumaq::winshell {
namespace {

using namespace std::string_literals;

// Standard output of a shell command.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  // Without a pipe the result is empty, the same as for a command that prints nothing.
  if (f == nullptr) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

}  // namespace

// Inside the quotes a backslash goes before each double quote, backtick, dollar sign and
// backslash. A percent sign is doubled, since a single one starts a field code, but does not by
// itself call for quotes: /100%/x becomes /100%%/x. The %u stays outside the quotes, because field
// codes are not to be used within a quoted argument.
TEST(SchemeCommandLine, QuotesThePathOnlyWhenTheRulesRequireIt) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/usr/bin/lumaq-customer", "/usr/bin/lumaq-customer %u"},
      {"/home/ann/build-1.2/src/cmd/lumaq-customer", "/home/ann/build-1.2/src/cmd/lumaq-customer %u"},
      {"/opt/my apps/lumaq customer", R"("/opt/my apps/lumaq customer" %u)"},
      {"/a\"b`c$d\\e", R"("/a\"b\`c\$d\\e" %u)"},
      {"/x;y", R"("/x;y" %u)"},
      {"/home/~ann/x", R"("/home/~ann/x" %u)"},
      {"/100%/x", "/100%%/x %u"},
      {"/100% off/x", R"("/100%% off/x" %u)"},
  };
  for (const Case& c : cases) EXPECT_EQ(schemeCommandLine(c.path), c.want) << c.path;
  // In the file the value's own escaping doubles every backslash once more.
  std::string entry = schemeDesktopEntry("lumaq-control", "lumaq control invitation", "/a\\b");
  // The path has one backslash: quoting makes it two and the value's escaping four, which this
  // literal spells with eight.
  EXPECT_NE(entry.find("Exec=\"/a\\\\\\\\b\" %u\n"), std::string::npos) << entry;
}

// Reading undoes the two layers in the reverse order of writing. In the third case the file holds
// a\\"b within quotes: the value's escapes turn that into a\"b, and the quoting rules then into
// a"b. In the fourth, \s becomes a space before the words are split, so the unquoted path ends at
// /opt/my.
TEST(EntryProgram, TheFirstExecWordOfAnEntryForTheScheme) {
  struct Case {
    const char* entry;
    std::optional<std::string> want;
  } cases[] = {
      {"[Desktop Entry]\nExec=lumaq-customer %u\nMimeType=x-scheme-handler/lumaq-control;\n", "lumaq-customer"},
      {"[Desktop Entry]\nMimeType=text/html;x-scheme-handler/lumaq-control\nExec = /usr/bin/lumaq-customer\n",
       "/usr/bin/lumaq-customer"},
      {"[Desktop Entry]\nExec=\"/opt/my apps/a\\\\\"b\" %u\nMimeType=x-scheme-handler/lumaq-control;\n",
       "/opt/my apps/a\"b"},
      {"[Desktop Entry]\nExec=/opt/my\\sapps/x %u\nMimeType=x-scheme-handler/lumaq-control;\n", "/opt/my"},
      {"[Desktop Entry]\nExec=/100%%/x %u\nMimeType=x-scheme-handler/lumaq-control;\n", "/100%/x"},
      // Not for the scheme, no Exec, or the keys in another group.
      {"[Desktop Entry]\nExec=lumaq-customer %u\nMimeType=x-scheme-handler/lumaq-control-old;\n", std::nullopt},
      {"[Desktop Entry]\nExec=lumaq-customer %u\n", std::nullopt},
      {"[Desktop Entry]\nMimeType=x-scheme-handler/lumaq-control;\n", std::nullopt},
      {"[Desktop Entry]\nName=x\n[Desktop Action New]\nExec=other %u\nMimeType=x-scheme-handler/lumaq-control;\n",
       std::nullopt},
  };
  // The scheme has to match a whole item of the MimeType list, so lumaq-control-old does not
  // count. The order of the two keys, spaces around the equals sign and a missing last semicolon
  // make no difference.
  for (const Case& c : cases) EXPECT_EQ(entryProgram(c.entry, "lumaq-control"), c.want) << c.entry;
}

TEST(BaseDirs, AbsoluteEntriesInOrderElseTheDefaults) {
  using Paths = std::vector<std::filesystem::path>;
  // Returned when no absolute entry is left, whether the variable is unset, empty or holds only
  // relative paths. One absolute entry is enough to replace them.
  const Paths defaults{"/usr/local/share", "/usr/share"};
  EXPECT_EQ(baseDirs(nullptr), defaults);
  EXPECT_EQ(baseDirs(""), defaults);
  EXPECT_EQ(baseDirs("relative:also/relative"), defaults);
  // Of the four items, the empty one and the relative one are dropped. The slash at the end of
  // /usr/share/ is kept, and it counts when paths are compared.
  EXPECT_EQ(baseDirs("/opt/share::relative:/usr/share/"), (Paths{"/opt/share", "/usr/share/"}));
}

TEST(WithDefaultApp, SetsTheOneDefaultAndKeepsTheRest) {
  const std::string id = "lumaq-control-handler.desktop";
  const std::string mime = "x-scheme-handler/lumaq-control";
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "[Default Applications]\nx-scheme-handler/lumaq-control=lumaq-control-handler.desktop\n"},
      {"[Added Associations]\ntext/plain=gedit.desktop;\n",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n"
       "[Default Applications]\nx-scheme-handler/lumaq-control=lumaq-control-handler.desktop\n"},
      // A key given twice is left once, in the place of the first.
      {"[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/lumaq-control=old.desktop\n"
       "x-scheme-handler/lumaq-control = older.desktop\n[Removed Associations]\nimage/png=x.desktop;\n",
       "[Default Applications]\ntext/html=firefox.desktop\n"
       "x-scheme-handler/lumaq-control=lumaq-control-handler.desktop\n\n"
       "[Removed Associations]\nimage/png=x.desktop;\n"},
      {"# mine\n[Default Applications]\ntext/html=firefox.desktop\n[Added Associations]\n"
       "x-scheme-handler/lumaq-control=other.desktop;\n",
       "# mine\n\n[Default Applications]\ntext/html=firefox.desktop\n"
       "x-scheme-handler/lumaq-control=lumaq-control-handler.desktop\n\n"
       "[Added Associations]\nx-scheme-handler/lumaq-control=other.desktop;\n"},
  };
  for (const Case& c : cases) {
    auto once = withDefaultApp(c.in, mime, id);
    ASSERT_TRUE(once) << c.in << once.error().text();
    EXPECT_EQ(*once, c.want) << c.in;
    EXPECT_EQ(withDefaultApp(*once, mime, id).value_or(""), c.want) << c.in;
  }
}

// A list as a desktop leaves it: what the user and the desktop's tools put there comes back as it was, in its
// place, whether our default goes in or out.
TEST(MimeApps, TheUsersGroupsKeysCommentsAndValuesStay) {
  const std::string id = "lumaq-control-handler.desktop";
  const std::string mime = "x-scheme-handler/lumaq-control";
  const std::string users =
      "# my own choices\n"
      "[Default Applications]\n"
      "text/html=firefox-esr.desktop\n"
      "# the viewer before the editor\n"
      "application/pdf=org.gnome.Evince.desktop;libreoffice-draw.desktop;\n"
      "x-scheme-handler/https=firefox-esr.desktop\n"
      "Name[de]=Meine\\sListe\n"
      "image/png=ristretto.desktop;gimp.desktop;\n"
      "\n"
      "[Added Associations]\n"
      "x-scheme-handler/lumaq-control=lumaq-control-handler.desktop;other.desktop;\n"
      "text/plain=org.gnome.gedit.desktop;vim.desktop;\n"
      "\n"
      "[Removed Associations]\n"
      "image/jpeg=gimp.desktop;\n"
      "# the end\n";
  auto with = withDefaultApp(users, mime, id);
  ASSERT_TRUE(with) << with.error().text();
  // GKeyFile puts a key that is new to a group at its end and parts groups by an empty line.
  EXPECT_EQ(*with,
            "# my own choices\n\n"
            "[Default Applications]\n"
            "text/html=firefox-esr.desktop\n"
            "# the viewer before the editor\n"
            "application/pdf=org.gnome.Evince.desktop;libreoffice-draw.desktop;\n"
            "x-scheme-handler/https=firefox-esr.desktop\n"
            "Name[de]=Meine\\sListe\n"
            "image/png=ristretto.desktop;gimp.desktop;\n"
            "\n"
            "x-scheme-handler/lumaq-control=lumaq-control-handler.desktop\n\n"
            "[Added Associations]\n"
            "x-scheme-handler/lumaq-control=lumaq-control-handler.desktop;other.desktop;\n"
            "text/plain=org.gnome.gedit.desktop;vim.desktop;\n"
            "\n"
            "[Removed Associations]\n"
            "image/jpeg=gimp.desktop;\n"
            "# the end\n");
  auto without = withoutDefaultApp(*with, mime, id);
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_EQ(*without,
            "# my own choices\n\n"
            "[Default Applications]\n"
            "text/html=firefox-esr.desktop\n"
            "# the viewer before the editor\n"
            "application/pdf=org.gnome.Evince.desktop;libreoffice-draw.desktop;\n"
            "x-scheme-handler/https=firefox-esr.desktop\n"
            "Name[de]=Meine\\sListe\n"
            "image/png=ristretto.desktop;gimp.desktop;\n"
            "\n\n"
            "[Added Associations]\n"
            "x-scheme-handler/lumaq-control=lumaq-control-handler.desktop;other.desktop;\n"
            "text/plain=org.gnome.gedit.desktop;vim.desktop;\n"
            "\n"
            "[Removed Associations]\n"
            "image/jpeg=gimp.desktop;\n"
            "# the end\n");
  // Taking out what is not there leaves the text as it was, to the byte.
  EXPECT_EQ(withoutDefaultApp(users, mime, id).value_or(""), users);
}

// What is no key file is an error, and no text is made from it: a line that is neither group, key nor comment,
// a key before any group, a NUL byte (GKeyFile would drop the rest of its line).
TEST(MimeApps, WhatIsNoKeyFileIsAnError) {
  const std::string id = "lumaq-control-handler.desktop";
  const std::string mime = "x-scheme-handler/lumaq-control";
  struct Case {
    std::string in;
    const char* error;
  } cases[] = {
      {"[Default Applications]\ntext/html=firefox.desktop\nthis is no line\n", "this is no line"},
      {"text/html=firefox.desktop\n[Default Applications]\n", "does not start with a group"},
      {"[Default Applications]\ntext/html=fire\0fox.desktop\n"s, "NUL byte"},
      {"[Default Applications\nx=y\n", "Default Applications"},
  };
  for (const Case& c : cases) {
    auto with = withDefaultApp(c.in, mime, id);
    ASSERT_FALSE(with) << c.in;
    EXPECT_NE(with.error().text().find(c.error), std::string::npos) << with.error().text();
    auto without = withoutDefaultApp(c.in, mime, id);
    ASSERT_FALSE(without) << c.in;
    EXPECT_EQ(without.error().text(), with.error().text());
  }
}

TEST(RegisterScheme, WritesTheSameFilesEachTimeAndXdgMimeNamesThem) {
  TempHome home;
  std::filesystem::path list = home.dir("XDG_CONFIG_HOME") / "mimeapps.list";
  ASSERT_TRUE(writeFileAtomic(list, "[Default Applications]\ntext/html=browser.desktop\n", FileAccess::EveryoneReads));
  const std::string exe = "/opt/lumaq apps/lumaq-customer";
  ASSERT_TRUE(RegisterScheme("lumaq-control", "lumaq control invitation", exe));
  std::filesystem::path desktop = home.dir("XDG_DATA_HOME") / "applications" / "lumaq-control-handler.desktop";
  std::string entry = test::readText(desktop), mimeapps = test::readText(list);
  ASSERT_TRUE(RegisterScheme("lumaq-control", "lumaq control invitation", exe));
  EXPECT_EQ(test::readText(desktop), entry);
  EXPECT_EQ(test::readText(list), mimeapps);

  EXPECT_NE(entry.find("Name=lumaq control invitation\n"), std::string::npos);
  EXPECT_NE(entry.find("TryExec=/opt/lumaq apps/lumaq-customer\n"), std::string::npos);
  EXPECT_NE(entry.find("Exec=\"/opt/lumaq apps/lumaq-customer\" %u\n"), std::string::npos);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/lumaq-control;\n"), std::string::npos);
  EXPECT_NE(entry.find("NoDisplay=true\n"), std::string::npos);
  EXPECT_NE(mimeapps.find("text/html=browser.desktop\n"), std::string::npos);

  if (::system("command -v xdg-mime >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdg-mime (xdg-utils) is not installed";
  EXPECT_EQ(run("XDG_CURRENT_DESKTOP= xdg-mime query default x-scheme-handler/lumaq-control"),
            "lumaq-control-handler.desktop\n");
}

TEST(WithoutDefaultApp, TakesOutOnlyThisEntry) {
  const std::string id = "lumaq-control-handler.desktop";
  const std::string mime = "x-scheme-handler/lumaq-control";
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"[Default "
       "Applications]\ntext/html=firefox.desktop\nx-scheme-handler/lumaq-control=lumaq-control-handler.desktop\n"
       "[Added Associations]\nx-scheme-handler/lumaq-control=lumaq-control-handler.desktop;\n",
       "[Default Applications]\ntext/html=firefox.desktop\n\n"
       "[Added Associations]\nx-scheme-handler/lumaq-control=lumaq-control-handler.desktop;\n"},
      // Another choice of the user's in the same list stays; CRLF lines are read too.
      {"[Default Applications]\r\nx-scheme-handler/lumaq-control = other.desktop; lumaq-control-handler.desktop;\r\n",
       "[Default Applications]\nx-scheme-handler/lumaq-control=other.desktop;\n"},
      // Without this entry the text is left as it was, to the byte.
      {"[Default Applications]\r\nx-scheme-handler/lumaq-control = other.desktop\r\n",
       "[Default Applications]\r\nx-scheme-handler/lumaq-control = other.desktop\r\n"},
      // A key given twice is left once, with the other ids of both lines.
      {"[Default Applications]\nx-scheme-handler/lumaq-control=lumaq-control-handler.desktop;a.desktop\n"
       "text/html=firefox.desktop\nx-scheme-handler/lumaq-control=b.desktop;a.desktop;\n",
       "[Default Applications]\nx-scheme-handler/lumaq-control=a.desktop;b.desktop;\ntext/html=firefox.desktop\n"},
      {"[Default Applications]\nx-scheme-handler/lumaq-control=other.desktop\n"
       "x-scheme-handler/lumaq-control=lumaq-control-handler.desktop\n",
       "[Default Applications]\nx-scheme-handler/lumaq-control=other.desktop;\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutDefaultApp(c.in, mime, id).value_or("(error)"), c.want) << c.in;
}

class InstalledLauncher : public ::testing::Test {
 protected:
  InstalledLauncher() {
    EXPECT_TRUE(makeDirs(system_ / "applications", 0755) && makeDirs(bin_, 0755));
    EXPECT_TRUE(writeFileAtomic(bin_ / "lumaq-customer", "#!/bin/sh\n", FileAccess::EveryoneReads));
    namespace fs = std::filesystem;
    fs::permissions(bin_ / "lumaq-customer", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    ::setenv("PATH", ("relative:" + bin_.string() + ":/usr/bin").c_str(), 1);
  }
  ~InstalledLauncher() override { ::setenv("PATH", savedPath_.c_str(), 1); }
  void install(const std::string& launcher) {
    ASSERT_TRUE(
        writeFileAtomic(system_ / "applications" / "lumaq-customer.desktop", launcher, FileAccess::EveryoneReads));
  }

  TempHome home_;
  std::filesystem::path system_ = home_.dir("XDG_DATA_DIRS"), bin_ = home_.root() / "bin";
  std::filesystem::path handler_ = home_.dir("XDG_DATA_HOME") / "applications" / "lumaq-control-handler.desktop";
  std::filesystem::path list_ = home_.dir("XDG_CONFIG_HOME") / "mimeapps.list";
  std::string savedPath_;
  const std::string build_ = "/home/ann/src/build/lumaq-customer";
  static constexpr const char* kLauncher =
      "[Desktop Entry]\nType=Application\nName=lumaq control\nExec=lumaq-customer %u\n"
      "MimeType=x-scheme-handler/lumaq-control;\n";
};

// The installed copy, or the build tree's copy run while the program is
// installed: the launcher is the handler, and what an earlier start wrote for
// the user goes, so that nothing is left behind when the package goes.
TEST_F(InstalledLauncher, IsTheHandlerAndTheUsersEntryGoes) {
  install(kLauncher);
  ASSERT_TRUE(RegisterScheme("lumaq-control", "lumaq control invitation", build_));
  EXPECT_FALSE(std::filesystem::exists(handler_));
  EXPECT_FALSE(std::filesystem::exists(list_)) << "no mimeapps.list is made";

  const std::string mine = "[Default Applications]\ntext/html=browser.desktop\n";
  ASSERT_TRUE(makeDirs(handler_.parent_path(), 0700));
  ASSERT_TRUE(writeFileAtomic(handler_, schemeDesktopEntry("lumaq-control", "x", (bin_ / "lumaq-customer").string()),
                              FileAccess::EveryoneReads));
  ASSERT_TRUE(writeFileAtomic(
      list_, withDefaultApp(mine, "x-scheme-handler/lumaq-control", schemeDesktopId("lumaq-control")).value(),
      FileAccess::EveryoneReads));
  ASSERT_TRUE(RegisterScheme("lumaq-control", "lumaq control invitation", (bin_ / "lumaq-customer").string()));
  EXPECT_FALSE(std::filesystem::exists(handler_));
  EXPECT_EQ(test::readText(list_), mine);
}

TEST_F(InstalledLauncher, ThatIsNotForThisProgramLeavesTheUsersEntry) {
  auto execOf = [&](const std::string& exe) {
    EXPECT_TRUE(RegisterScheme("lumaq-control", "lumaq control invitation", exe));
    return entryProgram(test::readText(handler_), "lumaq-control").value_or("");
  };
  install(kLauncher);
  // Another program's launcher is not this one's.
  EXPECT_EQ(execOf("/home/ann/src/build/other-program"), "/home/ann/src/build/other-program");
  // A launcher whose program is gone, or that does not handle the scheme.
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(execOf(build_), build_);
  install("[Desktop Entry]\nExec=" + (bin_ / "lumaq-customer").string() + " %u\n");
  EXPECT_EQ(execOf(build_), build_);
}

// A list that is no key file, or that cannot be read, is an error on either road, and neither it nor the user's
// entry is touched.
TEST_F(InstalledLauncher, NeitherRoadTouchesAListItCannotRead) {
  struct Case {
    std::string list;  // empty: a folder where the file should be
    const char* error;
  } cases[] = {
      {"[Default Applications]\ntext/html=browser.desktop\nnot a line of a key file\n", "not a line of a key file"},
      {"[Default Applications]\ntext/html=brow\0ser.desktop\n"s, "NUL byte"},
      {"", "Is a directory"},
  };
  const std::string earlier = "[Desktop Entry]\nName=an earlier start's\n";
  for (bool installed : {false, true}) {
    if (installed) install(kLauncher);
    for (const Case& c : cases) {
      std::filesystem::remove_all(list_);
      ASSERT_TRUE(c.list.empty() ? makeDirs(list_, 0700) : writeFileAtomic(list_, c.list, FileAccess::EveryoneReads));
      ASSERT_TRUE(makeDirs(handler_.parent_path(), 0700));
      ASSERT_TRUE(writeFileAtomic(handler_, earlier, FileAccess::EveryoneReads));
      auto s = RegisterScheme("lumaq-control", "lumaq control invitation",
                              installed ? (bin_ / "lumaq-customer").string() : build_);
      ASSERT_FALSE(s) << installed << c.error;
      EXPECT_TRUE(s.error().text().starts_with("read " + list_.string() + ": ")) << s.error().text();
      EXPECT_NE(s.error().text().find(c.error), std::string::npos) << s.error().text();
      if (!c.list.empty()) {
        EXPECT_EQ(test::readText(list_), c.list);
      }
      EXPECT_EQ(test::readText(handler_), earlier) << installed << c.error;
    }
  }
}

TEST(RegisterScheme, MakesTheListWhenThereIsNone) {
  TempHome home;
  ASSERT_TRUE(RegisterScheme("lumaq-control", "lumaq control invitation", "/opt/lumaq/lumaq-customer"));
  EXPECT_EQ(test::readText(home.dir("XDG_CONFIG_HOME") / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/lumaq-control=lumaq-control-handler.desktop\n");
}

TEST(RegisterScheme, NeedsAHome) {
  TempHome home;
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With both variables gone there is no place for the entry: XDG_DATA_HOME names the data folder,
  // and HOME is what its default is built from.
  auto s = RegisterScheme("lumaq-control", "lumaq control invitation", "/x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "XDG_DATA_HOME and HOME are not set");
}

}  // namespace lumaq::winshell
