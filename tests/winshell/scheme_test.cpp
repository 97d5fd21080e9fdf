#include "winshell/scheme.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "temp_home.h"
#include "winshell/fs.h"

namespace lumaq::winshell {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Standard output of a shell command.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

}  // namespace

TEST(SchemeCommandLine, OneQuotedArgumentThenTheLink) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/usr/bin/lumaq-customer", R"("/usr/bin/lumaq-customer" %u)"},
      {"/opt/my apps/lumaq customer", R"("/opt/my apps/lumaq customer" %u)"},
      {"/a\"b`c$d\\e", R"("/a\"b\`c\$d\\e" %u)"},
      {"/100%/x", R"("/100%%/x" %u)"},
  };
  for (const Case& c : cases) EXPECT_EQ(schemeCommandLine(c.path), c.want);
  // In the file the value's own escaping doubles every backslash once more.
  std::string entry = schemeDesktopEntry("lumaq-control", "lumaq control invitation", "/a\\b");
  EXPECT_NE(entry.find("Exec=\"/a\\\\\\\\b\" %u\n"), std::string::npos) << entry;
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
      {"[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/lumaq-control=old.desktop\n"
       "x-scheme-handler/lumaq-control = older.desktop\n[Removed Associations]\nimage/png=x.desktop;\n",
       "[Default Applications]\ntext/html=firefox.desktop\n"
       "x-scheme-handler/lumaq-control=lumaq-control-handler.desktop\n"
       "[Removed Associations]\nimage/png=x.desktop;\n"},
      {"# mine\n[Default Applications]\ntext/html=firefox.desktop\n[Added Associations]\n"
       "x-scheme-handler/lumaq-control=other.desktop;\n",
       "# mine\n[Default Applications]\ntext/html=firefox.desktop\n"
       "x-scheme-handler/lumaq-control=lumaq-control-handler.desktop\n"
       "[Added Associations]\nx-scheme-handler/lumaq-control=other.desktop;\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withDefaultApp(c.in, mime, id), c.want) << c.in;
    EXPECT_EQ(withDefaultApp(withDefaultApp(c.in, mime, id), mime, id), c.want) << c.in;
  }
}

TEST(RegisterScheme, WritesTheSameFilesEachTimeAndXdgMimeNamesThem) {
  TempHome home;
  std::filesystem::path list = home.dir("XDG_CONFIG_HOME") / "mimeapps.list";
  ASSERT_TRUE(writeFileAtomic(list, "[Default Applications]\ntext/html=browser.desktop\n", 0644));
  const std::string exe = "/opt/lumaq apps/lumaq-customer";
  ASSERT_TRUE(RegisterScheme("lumaq-control", "lumaq control invitation", exe));
  std::filesystem::path desktop = home.dir("XDG_DATA_HOME") / "applications" / "lumaq-control-handler.desktop";
  std::string entry = slurp(desktop), mimeapps = slurp(list);
  ASSERT_TRUE(RegisterScheme("lumaq-control", "lumaq control invitation", exe));
  EXPECT_EQ(slurp(desktop), entry);
  EXPECT_EQ(slurp(list), mimeapps);

  EXPECT_NE(entry.find("Name=lumaq control invitation\n"), std::string::npos);
  EXPECT_NE(entry.find("Exec=\"/opt/lumaq apps/lumaq-customer\" %u\n"), std::string::npos);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/lumaq-control;\n"), std::string::npos);
  EXPECT_NE(entry.find("NoDisplay=true\n"), std::string::npos);
  EXPECT_NE(mimeapps.find("text/html=browser.desktop\n"), std::string::npos);

  if (::system("command -v xdg-mime >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdg-mime (xdg-utils) is not installed";
  EXPECT_EQ(run("XDG_CURRENT_DESKTOP= xdg-mime query default x-scheme-handler/lumaq-control"),
            "lumaq-control-handler.desktop\n");
}

TEST(RegisterScheme, NeedsAHome) {
  TempHome home;
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto s = RegisterScheme("lumaq-control", "lumaq control invitation", "/x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "XDG_DATA_HOME and HOME are not set");
}

}  // namespace lumaq::winshell
