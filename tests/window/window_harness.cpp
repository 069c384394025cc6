/*
 * Test helpers for the window tests: a private Xvfb display, loopback TCP probes, and a small
 * blocking HTTP/1.1 client built on non-blocking sockets with poll. On that client sit a
 * WebKitWebDriver server and WebDriver session calls, along with shell-outs to xwininfo, xprop and
 * /proc for X windows and child processes. Each network call fixes one deadline at its start, and
 * millis_left turns it into poll timeouts, so a stalled peer ends in an exception rather than a
 * hang. WebDriverServer picks a free port, starts the driver and polls /status until it is ready.
 * A WebDriverSession then prefixes its calls with the session id until end clears it.
 */
#include "window_harness.hpp"

#include "run_async.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <regex>

namespace lv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline, clamped at 0, so a deadline that has passed gives poll an
// immediate timeout instead of a negative, infinite wait.
int millis_left(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return static_cast<int>(std::max<long>(0, left));
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Owns one non-blocking, close-on-exec TCP socket and closes it on destruction; the constructor
// throws if the socket cannot be created.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  }
  ~Socket() { ::close(fd_); }
  int fd() const { return fd_; }

  // False when refused; throws when the deadline passes first.
  bool connect(int port, Clock::time_point end) {
    sockaddr_in addr = loopback(port);
    // A non-blocking connect to loopback may finish at once. EINPROGRESS means waiting for
    // writability; any other error, such as ECONNREFUSED, counts as refused.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, millis_left(end)) <= 0) throw std::runtime_error("connect timed out");
    // Writability alone does not mean success: SO_ERROR holds the outcome of the pending connect,
    // and it is 0 when the connect succeeded.
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
    return error == 0;
  }

 private:
  int fd_;
};

// Lowercases byte by byte, so header names match whatever their case.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Joins the chunks of a chunked body, each being a hex size line, the data and a CRLF;
// "5\r\nhello\r\n0\r\n\r\n" gives "hello". Decoding stops at the zero chunk or when no size line
// remains, and the min keeps remove_prefix within the body when the last chunk is cut short.
std::string decode_chunked(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    // stoul throws on a size line that has no hex digits.
    std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (size == 0) break;
    out.append(body.substr(eol + 2, size));
    body.remove_prefix(std::min(body.size(), eol + 2 + size + 2));
  }
  return out;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  // -displayfd: the server picks an unused display number and writes it on standard output once it accepts
  // clients, so there is neither a guess nor a wait.
  ChildProcess::Options options;
  // Screen 0 is 1280x1024 at 24-bit depth, and TCP listening is off, so only local socket clients
  // can connect.
  options.args = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
  server_ = std::make_unique<ChildProcess>(options);
  // The display number is the first line the server writes. No line within 20 s, or an empty one,
  // counts as a failed start.
  auto number = server_->read_line(20s);
  if (!number || number->empty()) throw std::runtime_error("Xvfb did not start: " + server_->stderr_text());
  name_ = ":" + *number;
}

// SIGTERM, with up to 10 s for the server to exit.
VirtualDisplay::~VirtualDisplay() { server_->stop(SIGTERM, 10s); }

// Binds port 0 so the kernel assigns an unused port, reads that port back, and closes the socket
// on return.
int free_loopback_port() {
  Socket s;
  sockaddr_in addr = loopback(0);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// One connect attempt with a 2 s deadline; true only when the connection is accepted.
bool loopback_port_accepts(int port) {
  Socket s;
  return s.connect(port, Clock::now() + 2s);
}

// Sends one request with Connection: close and reads the answer, all within limit. Throws on
// refusal, on timeout, or on an answer without an HTTP/1.1 status line.
HttpResponse http_request(int port, std::string_view method, std::string_view path, std::string_view body,
                          std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  Socket s;
  if (!s.connect(port, end)) throw std::runtime_error("connection refused on port " + std::to_string(port));
  std::ostringstream request;
  request << method << ' ' << path << " HTTP/1.1\r\nHost: 127.0.0.1:" << port << "\r\nConnection: close\r\n";
  if (!body.empty()) request << "Content-Type: application/json; charset=utf-8\r\n";
  request << "Content-Length: " << body.size() << "\r\n\r\n" << body;
  std::string out = request.str();
  // Sends in a loop because a non-blocking send may take only part of the request; EAGAIN and
  // EINTR retry after the next poll.
  for (std::size_t sent = 0; sent < out.size();) {
    pollfd p{s.fd(), POLLOUT, 0};
    if (::poll(&p, 1, millis_left(end)) <= 0) throw std::runtime_error("request timed out while sending");
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(s.fd(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("send failed");
    if (n > 0) sent += static_cast<std::size_t>(n);
  }

  // The server closes after the answer (Connection: close); a declared length ends it earlier.
  std::string in;
  // Set once the head is complete, to the head size plus 4 plus Content-Length. A 100-byte head
  // with length 20 stops reading at 124 bytes.
  std::optional<std::size_t> total;
  for (;;) {
    if (auto head_end = in.find("\r\n\r\n"); head_end != std::string::npos && !total) {
      std::string head = lower(in.substr(0, head_end));
      if (auto at = head.find("content-length:"); at != std::string::npos) {
        // 15 is the length of "content-length:", so this skips the spaces after the colon.
        auto digits = head.find_first_not_of(' ', at + 15);
        if (digits != std::string::npos && std::isdigit(static_cast<unsigned char>(head[digits])))
          total = head_end + 4 + std::stoul(head.substr(digits));
      }
    }
    if (total && in.size() >= *total) break;
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, millis_left(end)) <= 0)
      throw std::runtime_error("no answer to " + std::string(method) + " " + std::string(path) + " in time");
    char buf[65536];
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    // When no length was declared, the server closing the connection ends the answer.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw std::runtime_error("recv failed");
    }
    in.append(buf, static_cast<std::size_t>(n));
  }

  auto head_end = in.find("\r\n\r\n");
  // The status is the three digits after "HTTP/1.1 ".
  if (in.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos)
    throw std::runtime_error("malformed HTTP answer: " + in.substr(0, 200));
  HttpResponse response;
  response.status = std::stoi(in.substr(9, 3));
  std::string head = lower(in.substr(0, head_end));
  response.body = in.substr(head_end + 4);
  // A chunked body is decoded here, so callers always get plain content.
  if (head.find("transfer-encoding: chunked") != std::string::npos) response.body = decode_chunked(response.body);
  return response;
}

// Collects 6 bits per alphabet character and emits a byte whenever 8 or more are pending; "TWE="
// gives "Ma". bits keeps shifting, but only its low bits are read, so the old bits falling off the
// 32-bit value do no harm.
std::string base64_decode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    auto at = alphabet.find(c);
    if (at == std::string::npos) continue;  // padding and line breaks
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

WebDriverServer::WebDriverServer(const std::map<std::string, std::string>& env,
                                 const std::vector<std::string>& unset_env, const std::string& log_file,
                                 std::vector<std::string> extra_args)
    : port_(free_loopback_port()) {
  // exec makes the shell replace itself with the driver, so the child process is the driver.
  // Arguments are single-quoted, and all output goes to log_file.
  std::string command = "exec /usr/bin/WebKitWebDriver --port=" + std::to_string(port_);
  for (const auto& a : extra_args) command += " '" + a + "'";
  command += " >'" + log_file + "' 2>&1";
  ChildProcess::Options options;
  options.args = {"/bin/sh", "-c", command};
  options.env = env;
  options.unset_env = unset_env;
  process_ = std::make_unique<ChildProcess>(options);
  // Polled by eventually with a 20 s limit until /status answers 200 with value.ready true. A
  // refused or failed request sleeps 20 ms before the next try.
  bool ready = eventually(
      [&] {
        try {
          auto r = http_request(port_, "GET", "/status", "", 2s);
          return r.status == 200 && Json::parse(r.body)["value"].value("ready", false);
        } catch (const std::exception&) {
          std::this_thread::sleep_for(20ms);
          return false;
        }
      },
      20s);
  if (!ready) throw std::runtime_error("WebKitWebDriver did not come up on port " + std::to_string(port_));
}

WebDriverServer::~WebDriverServer() {
  // The programs the driver started first (they are ours too), then the driver.
  for (int child : child_pids(process_->pid())) ::kill(child, SIGTERM);
  process_->stop(SIGTERM, 10s);
}

WebDriverSession::WebDriverSession(int driver_port, const Json& capabilities, std::chrono::milliseconds limit)
    : port_(driver_port) {
  Json body = {{"capabilities", capabilities}};
  // The reply holds the session id and the capabilities actually granted; at() throws if sessionId
  // is missing.
  Json value = call("POST", "/session", body, limit);
  id_ = value.at("sessionId").get<std::string>();
  capabilities_ = value.value("capabilities", Json::object());
}

WebDriverSession::~WebDriverSession() {
  try {
    // end can throw on a network failure, and a destructor must not, so the error is swallowed.
    end();
  } catch (const std::exception&) {
  }
}

Json WebDriverSession::call(const std::string& method, const std::string& path, const Json& body,
                            std::chrono::milliseconds limit) {
  // With no session yet, and for the request that creates one, the path is used as it is; after
  // that it goes under /session/<id>.
  std::string full = id_.empty() || path == "/session" ? path : "/session/" + id_ + path;
  // A null body becomes an empty JSON object for POST and no body at all for other methods.
  std::string text = body.is_null() ? (method == "POST" ? "{}" : "") : body.dump();
  HttpResponse r = http_request(port_, method, full, text, limit);
  // Parsing without exceptions lets a non-JSON answer be reported together with the first 200
  // bytes of its body.
  Json reply = Json::parse(r.body, nullptr, false);
  if (reply.is_discarded()) throw std::runtime_error(method + " " + full + ": not JSON: " + r.body.substr(0, 200));
  Json value = reply.value("value", Json());
  // WebDriver errors arrive as a non-200 status with value.error and value.message, and both go
  // into the exception text.
  if (r.status != 200) {
    std::string error = value.is_object() ? value.value("error", "") + ": " + value.value("message", "") : r.body;
    throw std::runtime_error(method + " " + full + " -> " + std::to_string(r.status) + " " + error);
  }
  return value;
}

std::string WebDriverSession::element(const std::string& css) {
  Json value = call("POST", "/element", {{"using", "css selector"}, {"value", css}});
  // The reply names the element under this fixed key. The string it holds is the element reference
  // that click, type and text take.
  return value.at("element-6066-11e4-a52e-4f735466cecf").get<std::string>();
}

void WebDriverSession::click(const std::string& element) { call("POST", "/element/" + element + "/click"); }

void WebDriverSession::type(const std::string& element, const std::string& text) {
  call("POST", "/element/" + element + "/value", {{"text", text}});
}

std::string WebDriverSession::text(const std::string& element) {
  return call("GET", "/element/" + element + "/text").get<std::string>();
}

Json WebDriverSession::execute(const std::string& script, const Json& args) {
  return call("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

Json WebDriverSession::execute_async(const std::string& script, const Json& args) {
  return call("POST", "/execute/async", {{"script", script}, {"args", args}});
}

std::string WebDriverSession::screenshot_png() {
  // The screenshot arrives as base64 PNG text.
  return base64_decode(call("GET", "/screenshot").get<std::string>());
}

Json WebDriverSession::window_rect() { return call("GET", "/window/rect"); }

Json WebDriverSession::set_window_size(int width, int height) {
  return call("POST", "/window/rect", {{"width", width}, {"height", height}});
}

void WebDriverSession::end() {
  if (id_.empty()) return;
  // The id is cleared before the request, so a failed DELETE is not tried again by a later end or
  // by the destructor.
  std::string id = std::exchange(id_, "");
  http_request(port_, "DELETE", "/session/" + id, "", 20s);
}

// Runs a shell command and returns its standard output, or an empty string if the pipe cannot be
// opened.
std::string command_output(const std::string& command_line) {
  std::string out;
  FILE* pipe = ::popen(command_line.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

std::vector<XWindow> x_windows(const std::string& display) {
  // Lines such as:      0x20000e "ABAT — Ladderview v0.9.153 (1a2b3c4d)": ("ladderview" "Ladderview")  760x450+0+0
  std::istringstream lines(command_output("xwininfo -display " + display + " -root -children 2>/dev/null"));
  // Captures the window id and the quoted title. The greedy title match runs to the last closing
  // quote followed by ": (" on the line.
  static const std::regex window_re(R"re(^\s*(0x[0-9a-f]+) "(.*)": \()re");
  std::vector<XWindow> out;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, window_re)) out.push_back({m[1], m[2]});
  }
  return out;
}

bool x_window_mapped(const std::string& display, const std::string& window_id) {
  // xwininfo reports IsViewable only when the window and all of its ancestors are mapped.
  return command_output("xwininfo -display " + display + " -id " + window_id + " 2>/dev/null")
             .find("Map State: IsViewable") != std::string::npos;
}

std::string x_property(const std::string& display, const std::string& window_id, const std::string& property) {
  // stderr is kept in the output, so a missing property or window shows up in the returned text.
  return command_output("xprop -display " + display + " -id " + window_id + " " + property + " 2>&1");
}

// Scans every numeric /proc entry and reads the parent pid from its stat line.
std::vector<int> child_pids(int parent) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // pid (comm) state ppid ...; comm may hold spaces and parentheses, so parse after the last ')'.
    auto close = text.rfind(')');
    // A process that exits between the listing and the read yields an empty line and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace lv::test
