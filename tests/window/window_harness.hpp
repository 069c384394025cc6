// Test harness for the real window: a private X server, a loopback HTTP client and a WebDriver session over it,
// and a few looks at the X server's windows. Everything listens and connects on 127.0.0.1 only.
#pragma once

#include "child_process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lv::test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// An Xvfb server on a display number it picks itself (no clash with other servers); stopped by the destructor.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  const std::string& name() const { return name_; }  // ":N"

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string name_;
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
int free_loopback_port();

// Whether something accepts TCP connections on 127.0.0.1:port right now.
bool loopback_port_accepts(int port);

struct HttpResponse {
  int status = 0;
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:port. Throws std::runtime_error on a connection failure or when
// no full answer arrives within limit.
HttpResponse http_request(int port, std::string_view method, std::string_view path, std::string_view body,
                          std::chrono::milliseconds limit);

std::string base64_decode(std::string_view text);

// A WebKitWebDriver process on a free loopback port, with its output (and that of the browser it starts) in
// log_file (rewritten). extra_args: e.g. "--target=127.0.0.1:N" to drive a program started by the test.
class WebDriverServer {
 public:
  WebDriverServer(const std::map<std::string, std::string>& env, const std::vector<std::string>& unset_env,
                  const std::string& log_file, std::vector<std::string> extra_args = {});
  ~WebDriverServer();  // stops the driver and any program it started
  int port() const { return port_; }
  int pid() const { return process_->pid(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// A WebDriver session. Commands throw std::runtime_error with the driver's error text when they fail.
class WebDriverSession {
 public:
  // Creates the session with these capabilities (an empty object for a --target driver).
  WebDriverSession(int driver_port, const Json& capabilities, std::chrono::milliseconds limit = 60s);
  ~WebDriverSession();  // ends the session when still open; errors ignored

  const Json& capabilities() const { return capabilities_; }
  std::string element(const std::string& css);  // the first match's element id
  void click(const std::string& element);
  void type(const std::string& element, const std::string& text);
  std::string text(const std::string& element);
  Json execute(const std::string& script, const Json& args = Json::array());
  // The script's last argument is the callback that completes it.
  Json execute_async(const std::string& script, const Json& args = Json::array());
  std::string screenshot_png();
  Json window_rect();
  Json set_window_size(int width, int height);
  void end();  // DELETE the session

  Json call(const std::string& method, const std::string& path, const Json& body = nullptr,
            std::chrono::milliseconds limit = 30s);

 private:
  int port_;
  std::string id_;
  Json capabilities_;
};

// The top-level windows the X server knows, as xwininfo lists them: id and title.
struct XWindow {
  std::string id;
  std::string title;
};
std::vector<XWindow> x_windows(const std::string& display);

// Whether the window is mapped (shown). GTK's client leader, an unmapped window titled with the application
// name, is listed beside the program's real windows.
bool x_window_mapped(const std::string& display, const std::string& window_id);

// xprop's text for one property of a window.
std::string x_property(const std::string& display, const std::string& window_id, const std::string& property);

// Runs a command line through sh and returns its standard output (test-side tools only).
std::string command_output(const std::string& command_line);

// Children of a process, by /proc.
std::vector<int> child_pids(int parent);

}  // namespace lv::test
