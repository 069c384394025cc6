/*
 * Parses the window program's command line into an Args record in two stages. declare registers
 * every option with CLI11, binding each to a text field of RawOptions and keeping its Option
 * pointer in Options. After CLI11 accepts the line, to_args converts only the options that were
 * actually given, so absent ones keep the values a fresh Args starts with. Numbers are converted
 * here with from_chars rather than by CLI11, and HelpFormatter lays out the help text, whose
 * defaults come from a default-constructed Args.
 */
#include "startup/args_parser.hpp"

#include "startup/version.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lv::gui {

namespace {

// Whole-text decimal conversion. CLI11's own integer conversion accepts hex and octal prefixes and lets a
// negative number wrap around for unsigned types, so numbers travel through the parser as text and land here.
template <class T>
std::optional<T> to_number(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Each of these yields nullopt: empty text, no digits, a minus sign on an unsigned type,
  // overflow, or trailing characters; for example "70000" as uint16_t is out of range, and "10x"
  // stops with ptr at 'x', short of end.
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// Help lines as "--depth DEPTH    Initial display depth ... (default: 10)": the value name alone in the left
// column keeps it narrow; the default goes after the description.
class HelpFormatter final : public CLI::Formatter {
 public:
  // Flags (type size 0) and options with an empty type name, such as SYMBOL, get no value name;
  // the others get a leading space, so "--depth" shows as "--depth DEPTH".
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_type_size() == 0 || opt->get_type_name().empty()) return {};
    return " " + opt->get_type_name();
  }
  // Options without a default string, such as --host, show their description alone.
  std::string make_option_desc(const CLI::Option* opt) const override {
    if (opt->get_default_str().empty()) return opt->get_description();
    return opt->get_description() + " (default: " + opt->get_default_str() + ")";
  }
};

// Collects the raw option texts; conversion to Args happens after CLI11 has accepted the command line.
struct RawOptions {
  // Every value, numbers included, is held as text so CLI11 does no conversion; the three flags
  // stay bools because they carry no value.
  std::string symbol, host, port, client_id, ibkr_rows, depth, remote, api_key, quic_url, protocol;
  std::string tunnel_quic_url, tunnel_ibkr_host, log_level, log_file;
  bool luld_enabled = false, chart = false, direct = false;
};

// Pointers returned by add_option and owned by the CLI::App; to_args reads their counts, so they
// are only usable while that app lives.
struct Options {
  CLI::Option* symbol;
  CLI::Option* host;
  CLI::Option* port;
  CLI::Option* client_id;
  CLI::Option* ibkr_rows;
  CLI::Option* depth;
  CLI::Option* remote;
  CLI::Option* api_key;
  CLI::Option* quic_url;
  CLI::Option* protocol;
  CLI::Option* tunnel_quic_url;
  CLI::Option* tunnel_ibkr_host;
  CLI::Option* log_level;
  CLI::Option* log_file;
};

// The defaults only feed default_str, which changes the help text and not the bound strings: a raw
// field stays empty until its option appears.
Options declare(CLI::App& app, RawOptions& raw, const Args& defaults) {
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string("ladderview ") + std::string(parser_version), "Print version");
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->column_width(40);
  app.formatter(formatter);

  auto text = [&app](const char* name, std::string& target, const char* value_name, const char* help) {
    return app.add_option(name, target, help)->type_name(value_name);
  };
  Options o{};
  // Named without dashes, so CLI11 treats it as the positional argument; the empty type name keeps
  // its help column bare.
  o.symbol = app.add_option("SYMBOL", raw.symbol, "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
                 ->type_name("");
  o.host = text("--host", raw.host, "HOST", "IBKR host (only needed for direct/quic-tunnel modes)");
  o.port = text("--port", raw.port, "PORT", "IBKR port (only needed for direct/quic-tunnel modes)");
  o.client_id = text("--client-id", raw.client_id, "CLIENT_ID", "IBKR client ID")
                    ->default_str(std::to_string(defaults.client_id));
  o.ibkr_rows = text("--ibkr-rows", raw.ibkr_rows, "IBKR_ROWS", "Number of depth rows to request from IBKR")
                    ->default_str(std::to_string(defaults.ibkr_rows));
  o.depth = text("--depth", raw.depth, "DEPTH", "Initial display depth (runtime-adjustable with +/- keys)")
                ->default_str(std::to_string(defaults.depth));
  app.add_flag("--luld-enabled", raw.luld_enabled, "Enable LULD price band display on startup");
  app.add_flag("--chart", raw.chart, "Enable price chart on startup");
  o.remote =
      text("--remote", raw.remote, "REMOTE", "Remote WebSocket URL for L2 relay")->default_str(defaults.remote);
  o.api_key = text("--api-key", raw.api_key, "API_KEY",
                   "API key for orvane-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL as "
                   "?api_key=<key>");
  app.add_flag(
      "--direct", raw.direct,
      "Connect directly to IBKR TWS/Gateway instead of via the orvane-api relay. Use this when the relay is "
      "unavailable");
  o.quic_url = text("--quic-url", raw.quic_url, "QUIC_URL", "QUIC URL for L2 relay (quic://host:port)")
                   ->default_str(defaults.quic_url);
  o.protocol = text("--protocol", raw.protocol, "PROTOCOL",
                    "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or \"direct\" (IBKR)")
                   ->default_str(defaults.protocol);
  o.tunnel_quic_url =
      text("--tunnel-quic-url", raw.tunnel_quic_url, "TUNNEL_QUIC_URL",
           "QUIC URL for tunnel transport (quic://host:port) — used only with --protocol quic-tunnel")
          ->default_str(defaults.tunnel_quic_url);
  o.tunnel_ibkr_host =
      text("--tunnel-ibkr-host", raw.tunnel_ibkr_host, "TUNNEL_IBKR_HOST",
           "Backend IBKR host for tunnel (e.g. ib-gateway.internal:4001) — required for --protocol "
           "quic-tunnel");
  o.log_level = text("--log-level", raw.log_level, "LOG_LEVEL", "Log level (trace, debug, info, warn, error)")
                    ->default_str(defaults.log_level);
  o.log_file = text("--log-file", raw.log_file, "LOG_FILE", "Log file path")->default_str(defaults.log_file);
  return o;
}

// Turns accepted option texts into the record; nullopt when a number does not convert.
std::optional<Args> to_args(const RawOptions& raw, const Options& o) {
  Args args;
  // An option counts as given once it appears, even with an empty value, which then replaces the
  // default text.
  auto given = [](const CLI::Option* opt) { return opt->count() > 0; };
  if (given(o.symbol)) args.symbol = raw.symbol;
  if (given(o.host)) args.host = raw.host;
  // A single bad number discards the whole record, not just that field; parse_args then keeps the
  // defaults.
  if (given(o.port)) {
    auto port = to_number<std::uint16_t>(raw.port);
    if (!port) return std::nullopt;
    args.port = *port;
  }
  if (given(o.client_id)) {
    auto v = to_number<std::int32_t>(raw.client_id);
    if (!v) return std::nullopt;
    args.client_id = *v;
  }
  if (given(o.ibkr_rows)) {
    auto v = to_number<std::int32_t>(raw.ibkr_rows);
    if (!v) return std::nullopt;
    args.ibkr_rows = *v;
  }
  if (given(o.depth)) {
    // Unsigned, so "-1" for depth fails conversion instead of wrapping to a huge value.
    auto v = to_number<std::uint64_t>(raw.depth);
    if (!v) return std::nullopt;
    args.depth = *v;
  }
  // Flags are copied unconditionally; ones not given are false from RawOptions.
  args.luld_enabled = raw.luld_enabled;
  args.chart = raw.chart;
  args.direct = raw.direct;
  if (given(o.remote)) args.remote = raw.remote;
  if (given(o.api_key)) args.api_key = raw.api_key;
  if (given(o.quic_url)) args.quic_url = raw.quic_url;
  if (given(o.protocol)) args.protocol = raw.protocol;
  if (given(o.tunnel_quic_url)) args.tunnel_quic_url = raw.tunnel_quic_url;
  if (given(o.tunnel_ibkr_host)) args.tunnel_ibkr_host = raw.tunnel_ibkr_host;
  if (given(o.log_level)) args.log_level = raw.log_level;
  if (given(o.log_file)) args.log_file = raw.log_file;
  return args;
}

}  // namespace

ParseResult parse_args(int argc, const char* const* argv) {
  // Used only to supply the default texts shown in help; the returned args start from their own
  // default Args.
  const Args defaults;
  CLI::App app("Level II market depth viewer", "ladderview");
  RawOptions raw;
  const Options options = declare(app, raw, defaults);

  ParseResult result;
  // CallForHelp and CallForVersion derive from CLI::ParseError, so their handlers must stay ahead
  // of the general one or help and version would be treated as errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    result.outcome = ParseResult::Outcome::exit_ok;
    result.text = app.help();
    return result;
  } catch (const CLI::CallForVersion& version) {
    result.outcome = ParseResult::Outcome::exit_ok;
    // what() holds the text passed to set_version_flag, "ladderview " followed by parser_version.
    result.text = std::string(version.what()) + "\n";
    return result;
  } catch (const CLI::ParseError&) {
    return result;  // deliberately silent: the defaults stand
  }
  // When to_args fails, result.args keeps its default record and the outcome stays run.
  if (auto args = to_args(raw, options)) result.args = std::move(*args);
  return result;
}

ParseResult parse_args(const std::vector<std::string>& argv) {
  // The pointers refer into argv's strings, which live until this call returns; argv[0] is passed
  // on like any other entry.
  std::vector<const char*> pointers;
  pointers.reserve(argv.size());
  for (const auto& a : argv) pointers.push_back(a.c_str());
  return parse_args(static_cast<int>(pointers.size()), pointers.data());
}

}  // namespace lv::gui
