// The Debian packages as a user installs them: what each one holds, and its programs run from a temporary root
// that both are unpacked into (dpkg-deb -x), away from the build tree: the viewer's version, and a headless
// session streaming from the packaged relay simulator over loopback. The packages come from the package_build
// fixture (LV_DEB_VIEWER, LV_DEB_TOOLS).
#include "child_process.hpp"
#include "headless_driver.hpp"
#include "sim_client.hpp"

#include "startup/version.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using lv::test::ChildProcess;
using Json = nlohmann::json;

struct Ran {
  std::optional<int> status;
  std::vector<std::string> lines;  // standard output
  std::string err;
};

// Runs a program to its end.
Ran run(std::vector<std::string> args) {
  ChildProcess::Options o;
  o.args = std::move(args);
  o.env["NO_COLOR"] = "1";
  ChildProcess p(o);
  p.close_stdin();
  while (p.read_line(60s)) {
  }
  Ran r;
  r.status = p.wait(60s);
  r.lines = p.stdout_lines();
  r.err = p.stderr_text();
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Packages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new lv::test::TempDir();
    for (const char* deb : {LV_DEB_VIEWER, LV_DEB_TOOLS}) {
      Ran unpacked = run({"/usr/bin/dpkg-deb", "-x", deb, root_->path()});
      if (unpacked.status != 0) unpack_error_ += std::string(deb) + ": " + unpacked.err;
    }
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(unpack_error_, "") << "dpkg-deb -x failed"; }

  static std::string installed(const std::string& path) { return root_->path() + "/usr/" + path; }

  static lv::test::TempDir* root_;
  static std::string unpack_error_;
};

lv::test::TempDir* Packages::root_ = nullptr;
std::string Packages::unpack_error_;

// Every file of each package (directories aside), as dpkg-deb lists them: a file in the wrong package, a missing
// one, or one that came along from elsewhere in the install.
TEST_F(Packages, EachHoldsItsOwnFiles) {
  struct Case {
    const char* deb;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {LV_DEB_VIEWER,
       {"./usr/bin/ladderview", "./usr/bin/ladderview-headless",
        "./usr/share/applications/com.orvane.ladderview.desktop", "./usr/share/doc/ladderview/changelog.gz",
        "./usr/share/doc/ladderview/copyright", "./usr/share/icons/hicolor/128x128/apps/com.orvane.ladderview.png",
        "./usr/share/icons/hicolor/256x256/apps/com.orvane.ladderview.png",
        "./usr/share/man/man1/ladderview-headless.1.gz", "./usr/share/man/man1/ladderview.1.gz",
        "./usr/share/metainfo/com.orvane.ladderview.metainfo.xml"}},
      {LV_DEB_TOOLS,
       {"./usr/bin/ladderview-fake-gateway", "./usr/bin/ladderview-relay-sim",
        "./usr/share/doc/ladderview-tools/changelog.gz", "./usr/share/doc/ladderview-tools/copyright",
        "./usr/share/man/man1/ladderview-fake-gateway.1.gz", "./usr/share/man/man1/ladderview-relay-sim.1.gz"}},
  };
  for (const auto& c : cases) {
    Ran contents = run({"/usr/bin/dpkg-deb", "-c", c.deb});
    ASSERT_EQ(contents.status, 0) << contents.err;
    std::vector<std::string> files;
    for (const auto& line : contents.lines) {
      // "-rw-r--r-- root/root  1234 2026-12-17 14:31 ./usr/share/..."
      if (line.empty() || line[0] != '-') continue;
      auto dot = line.find(" ./");
      ASSERT_NE(dot, std::string::npos) << line;
      files.push_back(line.substr(dot + 1));
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files) << c.deb;
  }
}

// The desktop finds the program, its icon and its windows by the application id the window carries.
TEST_F(Packages, DesktopEntryAndMetadataNameTheWindowsApplicationId) {
  const std::string id = lv::gui::application_id;
  const std::string desktop = read_file(installed("share/applications/" + id + ".desktop"));
  for (const std::string& line : {std::string("Exec=ladderview"), "Icon=" + id, "StartupWMClass=" + id})
    EXPECT_NE(desktop.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << desktop;
  const std::string metainfo = read_file(installed("share/metainfo/" + id + ".metainfo.xml"));
  EXPECT_NE(metainfo.find("<id>" + id + "</id>"), std::string::npos) << metainfo;
  EXPECT_NE(metainfo.find(">" + id + ".desktop</launchable>"), std::string::npos) << metainfo;
}

// Run from the unpacked root, with the system's libraries: the programs start and print what the build's do.
TEST_F(Packages, ProgramsRunFromTheRoot) {
  const std::string version = "ladderview " + std::string(lv::gui::parser_version);
  struct Case {
    std::string program;
    std::string option;
    std::string first_line;
  };
  const Case cases[] = {
      {"ladderview", "--version", version},
      {"ladderview-headless", "--version", version},
      {"ladderview-relay-sim", "--help",
       "Relay simulator for tests, benchmarks and demos: the relay's QUIC and WebSocket sides on loopback"},
      {"ladderview-fake-gateway", "--help", "Fake broker gateway for tests and demos (loopback only)"},
  };
  for (const auto& c : cases) {
    Ran ran = run({installed("bin/" + c.program), c.option});
    EXPECT_EQ(ran.status, 0) << c.program << ": " << ran.err;
    ASSERT_FALSE(ran.lines.empty()) << c.program << ": " << ran.err;
    EXPECT_EQ(ran.lines.front(), c.first_line) << c.program;
  }
}

// The packaged headless driver connects to the packaged simulator and receives a book.
TEST_F(Packages, HeadlessSessionStreamsFromThePackagedSimulator) {
  const std::string key = "package-test-key";
  lv::relay_sim::test::SimProcess sim({"--api-key", key}, installed("bin/ladderview-relay-sim"));
  lv::test::HeadlessSetup setup;
  setup.args = {"--quic-url", "quic://" + sim.ready.at("quic").get<std::string>(), "--api-key", key};
  setup.extra_ca = sim.ca;
  setup.program = installed("bin/ladderview-headless");
  lv::test::HeadlessDriver<Json> viewer(setup);

  EXPECT_EQ(viewer.call("connect", {{"symbol", "abat"}, {"depth", 10}}).dump(), R"({"id":1,"ok":null})");
  auto status = viewer.event("connection-status", 60s);
  ASSERT_TRUE(status) << viewer.child.stderr_text();
  EXPECT_EQ((*status)["payload"]["connected"], true);
  std::optional<Json> book;
  while ((book = viewer.event("depth-update", 60s))) {
    const auto& payload = (*book)["payload"];
    if (!payload["bids"].empty() && !payload["asks"].empty()) break;
  }
  ASSERT_TRUE(book) << "no book with both sides; stderr: " << viewer.child.stderr_text();

  EXPECT_EQ(viewer.call("close_window").dump(), R"({"id":2,"ok":null})");
  EXPECT_EQ(viewer.child.wait(60s), 0);
  EXPECT_EQ(sim.child().stop(SIGTERM, 60s), 0);
}

}  // namespace
