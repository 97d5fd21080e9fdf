// The saved set-up on disk: its exact bytes, reading it back, and what
// New and Forget do with a file they cannot use.
#include <gtest/gtest.h>

#include "customerapp/app_fixture.h"
#include "customerapp/app_harness.h"

namespace lumaq::customerapp {
namespace {

// The one entry node these tests save. kNodeJson below spells the same three values, so the two
// must change together or the byte comparisons fail.
invite::Node node() { return invite::Node{"203.0.113.5:51820", "nk=", *InnerAddr::parse("10.89.0.1")}; }
// Goes into the expected texts as a fmt argument, not as part of a format string, so its braces
// stay single.
constexpr std::string_view kNodeJson = R"({"e":"203.0.113.5:51820","k":"nk=","i":"10.89.0.1"})";

// Gives null after recording the failure, because gtest's ASSERT macros cannot be used in a
// function that returns a value. A caller that goes on to use the App has to check the pointer
// first.
std::unique_ptr<App> newApp(const TempDir& dir) {
  auto a = App::New(dir.path(), std::make_shared<TestProtector>(), "pc");
  EXPECT_TRUE(a) << a.error().text();
  return a ? std::move(*a) : nullptr;
}

TEST(SavedState, ExactBytesOfTheThreeShapes) {
  state setUp{SecretText("dk="), *InnerAddr::parse("10.91.0.7"), {node()}, std::nullopt};
  // Only the pending part is filled. In the expected JSON the empty outer device key and node list
  // are left out altogether, while an unset address is still written, as "device_ip":"".
  state enrolling{
      {}, {}, {}, pending{invite::Link{1, "lk=", *InnerAddr::parse("10.91.0.9"), {node()}}, SecretText("pk="), {}}};
  struct Case {
    const char* name;
    state st;
    // The expected text without the seal. In the fmt patterns below a doubled brace yields a
    // single one, so the closing }}}} comes out as }}, ending first "pending" and then the whole
    // record.
    std::string json;
  } cases[] = {
      {"set up", setUp, fmt::format(R"({{"device_key":"dk=","device_ip":"10.91.0.7","nodes":[{}]}})", kNodeJson)},
      {"enrolling", enrolling,
       fmt::format(R"({{"device_ip":"","pending":{{"link":{{"v":1,"k":"lk=","i":"10.91.0.9","n":[{}]}},)"
                   R"("device_key":"pk=","device_ip":""}}}})",
                   kNodeJson)},
      {"after a failed first enrolment", state{}, R"({"device_ip":""})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto app = newApp(dir);
    AppTest::arrange(*app, [&](AppTest::Inside& in) { in.st = state(c.st); });
    ASSERT_TRUE(AppTest::save(*app)) << c.name;
    std::string path = dir.file("state.bin");
    // TestProtector's sealed form is a fixed prefix followed by the clear text, which is what lets
    // the JSON be compared byte for byte.
    EXPECT_EQ(readBytes(path), std::string(TestProtector::kSeal) + c.json) << c.name;
    // Permission bits 0600, as far as the file system keeps such bits (all of them on Linux; on
    // Windows only whether the file is read-only): the same as a file given exactly 0600.
    std::ofstream(dir.file("reference")).put('x');
    // Without a perm_options argument the bits are replaced, so the reference has exactly these
    // two whatever the umask gave it.
    std::filesystem::permissions(dir.file("reference"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::status(dir.file("reference")).permissions())
        << c.name;
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << c.name;
    // Read back by a new App, the record is the same.
    auto again = newApp(dir);
    ASSERT_TRUE(again);
    state back = AppTest::saved(*again);
    EXPECT_EQ(encodeState(back), c.json) << c.name;
  }
}

// The keys come in mixed case and with the nodes first, unknown members sit both at the top and
// inside a node, and a null "pending" must read as no enrolment.
TEST(SavedState, ReadingIgnoresCaseAndUnknownMembers) {
  TempDir dir;
  writeBytes(dir.file("state.bin"),
             std::string(TestProtector::kSeal) +
                 R"({"NODES":[{"E":"h:1","K":"k=","I":"10.89.0.2","x":1}],"Device_Key":"dk=","extra":[1,2],)"
                 R"("DEVICE_IP":"10.91.0.3","pending":null})");
  auto app = newApp(dir);
  ASSERT_TRUE(app);
  state st = AppTest::saved(*app);
  EXPECT_EQ(st.DeviceKey.reveal(), "dk=");
  EXPECT_EQ(st.DeviceIP, *InnerAddr::parse("10.91.0.3"));
  ASSERT_EQ(st.Nodes.size(), 1u);
  EXPECT_EQ(st.Nodes[0], (invite::Node{"h:1", "k=", *InnerAddr::parse("10.89.0.2")}));
  EXPECT_FALSE(st.Pending);
}

TEST(SavedState, NewRefusesAFileItCannotUseAndKeepsIt) {
  struct Case {
    const char* content;
    const char* prefix;  // the text of New's error
    // Null where the wording of the cause is left open; a cause must exist even then.
    const char* cause;   // the cause kept behind it
  } cases[] = {
      {"", "the saved set-up cannot be read by this user: ", "not sealed by this user"},
      {"someone else's", "the saved set-up cannot be read by this user: ", "not sealed by this user"},
      {"sealed:{", "the saved set-up is damaged: ", nullptr},
      {"sealed:[]", "the saved set-up is damaged: ", nullptr},
      {"sealed:{} {}", "the saved set-up is damaged: ", nullptr},
      {"sealed:{\"device_ip\":\"10.1.2.300\"}", "the saved set-up is damaged: ", nullptr},
      {"sealed:{\"nodes\":{}}", "the saved set-up is damaged: ", nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The first two contents lack the seal. The others carry it and fail in decoding: a cut-off
    // object, an array, a second value after the first, an address with 300 in it, and an object
    // where the node list belongs.
    writeBytes(dir.file("state.bin"), c.content);
    auto a = App::New(dir.path(), std::make_shared<TestProtector>(), "pc");
    ASSERT_FALSE(a) << c.content;
    const Error& e = a.error();
    EXPECT_TRUE(e.text().starts_with(c.prefix)) << e.text();
    ASSERT_NE(e.cause(), nullptr) << c.content;
    EXPECT_EQ(e.text(), c.prefix + e.cause()->text());
    if (c.cause) {
      EXPECT_EQ(e.cause()->text(), c.cause);
    }
    EXPECT_EQ(readBytes(dir.file("state.bin")), c.content) << "the file is never deleted or reset";
  }
}

TEST(SavedState, OtherReadErrorsAreReturnedUnchanged) {
  TempDir dir;
  // A folder under the file's name makes reading fail even for root, whom permission bits would
  // not stop.
  std::filesystem::create_directory(dir.file("state.bin"));
  auto a = App::New(dir.path(), std::make_shared<TestProtector>(), "pc");
  ASSERT_FALSE(a);
  // The system's own error for reading a folder (EISDIR on Linux, access denied on Windows), not "nothing
  // saved yet".
  EXPECT_TRUE(a.error().code()) << a.error().text();
  EXPECT_NE(a.error().code(), std::errc::no_such_file_or_directory) << a.error().text();
  // Two beginnings are allowed because Linux lets a folder be opened for reading and fails only at
  // the read, while Windows already refuses the open.
  EXPECT_TRUE(a.error().text().starts_with("open " + dir.file("state.bin") + ": ") ||
              a.error().text().starts_with("read " + dir.file("state.bin") + ": "))
      << a.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("state.bin")));
}

TEST(SavedState, AFileOthersMayOpenIsMadeOwnerOnlyAgain) {
  TempDir dir;
  {
    auto app = newApp(dir);
    AppTest::arrange(*app, [](AppTest::Inside& in) { in.st.DeviceKey = SecretText("dk="); });
    ASSERT_TRUE(AppTest::save(*app));
  }
  const std::filesystem::path file = dir.file("state.bin");
  // Added to the owner's bits, so 0600 becomes 0644 and the App can still read the file.
  std::filesystem::permissions(file, std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  // An error counts as owner-only here and skips the test; in the last check below an error counts
  // as not owner-only and fails it.
  if (platform::ownerOnly(file).value_or(true)) GTEST_SKIP() << "this file system keeps no such permission bits";
  {
    // Has to exist before the App is made, since the repair is logged while the saved file is
    // being loaded.
    testing::LogCapture log;
    auto again = newApp(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(AppTest::saved(*again).DeviceKey.reveal(), "dk=");
    EXPECT_TRUE(log.contains("state.bin: others could open it; it is owner-only again")) << log.text();
  }
  EXPECT_EQ(platform::ownerOnly(file).value_or(false), true);
}

using Forgetting = AppFixture;

TEST_F(Forgetting, WhenTheFileCannotBeRemovedTheMemoryIsClearedAnyway) {
  AppTest::arrange(*app, [](AppTest::Inside& in) {
    in.st = state{SecretText("dk="), *InnerAddr::parse("10.91.0.7"), {node()}, std::nullopt};
    in.mode = Mode::Ready;
    in.problem = "old problem";
  });
  // A folder that is not empty cannot be removed by a plain remove, so Forget is sure to fail on
  // it.
  std::filesystem::create_directory(dir.file("state.bin"));
  writeBytes(dir.file("state.bin") + "/keep", "x");
  // What the system says when a folder with something in it is removed, passed on unchanged.
  std::error_code systems;
  std::filesystem::create_directory(dir.file("other"));
  writeBytes(dir.file("other") + "/keep", "x");
  // Asking the system for its error on a twin folder avoids naming one code, which differs between
  // platforms.
  std::filesystem::remove(dir.file("other"), systems);
  ASSERT_TRUE(systems);
  auto s = app->Forget();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), systems) << s.error().text();
  EXPECT_EQ(app->Mode(), Mode::None);
  // The same bytes as an empty record: key, address and nodes are all gone from memory despite the
  // error.
  EXPECT_EQ(encodeState(AppTest::saved(*app)), R"({"device_ip":""})");
  std::string cookie = launch();
  // The old problem text is cleared too, and the failed removal does not take its place.
  EXPECT_EQ(send("GET", "/app/status", withCookie(cookie)).body,
            "{\"enrolled\":false,\"mode\":\"none\",\"problem\":\"\"}\n");
}

TEST_F(Forgetting, RemovesTheFileAndAnswersNext) {
  AppTest::arrange(*app, [](AppTest::Inside& in) {
    in.st = state{SecretText("dk="), *InnerAddr::parse("10.91.0.7"), {node()}, std::nullopt};
  });
  ASSERT_TRUE(AppTest::save(*app));
  std::string cookie = launch();
  Answer a = send("POST", "/app/forget", withCookie(cookie, "lumaq-control"));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.header[http::bhttp::field::content_type], "application/json");
  EXPECT_EQ(a.body, "{\"next\":\"/app/setup\"}\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("state.bin")));
  // The cookie from before the first forget is still accepted, so forgetting the set-up does not
  // end the window's session.
  EXPECT_EQ(send("POST", "/app/forget", withCookie(cookie, "lumaq-control")).status, 200u) << "no file is no failure";
}

}  // namespace
}  // namespace lumaq::customerapp
