/*
 * Runs the process start-up sequence and merges its inputs into one configuration. run_startup
 * installs the logger from the environment, then parses the command line. When the parser asks to
 * exit, it prints the parser's text and stops. Otherwise it loads the saved settings, which can
 * move a key from the file into the credential store, reads the key back from that store, and
 * combines everything through merge_startup. normalize_symbol cleans a typed symbol before it is
 * used for the automatic connection.
 */
#include "startup/startup.hpp"

#include "startup/args_parser.hpp"

#include <cstdio>

namespace lv::gui {

namespace {

// The six ASCII white-space characters; no locale is consulted, so the result is the same on every
// system.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

StartupConfig merge_startup(const Args& args, const SavedSettings& saved,
                            const std::optional<std::string>& stored_key) {
  StartupConfig c;
  c.remote = saved.remote.value_or(args.remote);
  c.protocol = saved.protocol.value_or(args.protocol);
  c.quic_url = saved.quic_url.value_or(args.quic_url);
  c.tunnel_quic_url = saved.tunnel_quic_url.value_or(args.tunnel_quic_url);
  c.depth = saved.depth.value_or(args.depth);
  // Falling back to the option keeps --tunnel-ibkr-host useful: its help calls it required for the tunnel.
  c.tunnel_ibkr_host = saved.tunnel_ibkr_host ? *saved.tunnel_ibkr_host : args.tunnel_ibkr_host.value_or("");
  if (saved.api_key)
    c.api_key = saved.api_key;
  else if (stored_key)
    c.api_key = stored_key;
  else
    c.api_key = args.api_key;
  c.symbol = args.symbol;
  c.ibkr_rows = args.ibkr_rows;
  c.luld_enabled = args.luld_enabled;
  return c;
}

// Example: " aapl\t" trims to "aapl" and becomes "AAPL", while "   " trims to nothing and gives
// nullopt. Bytes outside a-z, including digits, dots and non-ASCII bytes, are kept as they are.
std::optional<std::string> normalize_symbol(std::string_view symbol) {
  while (!symbol.empty() && is_blank(symbol.front())) symbol.remove_prefix(1);
  while (!symbol.empty() && is_blank(symbol.back())) symbol.remove_suffix(1);
  if (symbol.empty()) return std::nullopt;
  std::string out(symbol);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

StartupResult run_startup(int argc, const char* const* argv, CredentialStore& store,
                          const StartupOptions& options) {
  // First, so that nothing on the command line can change how the process logs.
  lv::log::Options log_options = lv::log::options_from_environment(options.log_stream);
  lv::log::init(log_options);

  StartupResult result;
  result.paths = options.paths;
  ParseResult parsed = parse_args(argc, argv);
  // Help or version text goes to standard output as is. The return comes before load_settings, so
  // the settings file and the credential store are not touched.
  if (parsed.outcome == ParseResult::Outcome::exit_ok) {
    std::fwrite(parsed.text.data(), 1, parsed.text.size(), stdout);
    std::fflush(stdout);
    result.exit_now = true;
    return result;
  }

  SavedSettings saved = load_settings(options.paths, store);
  // This read comes after load_settings, so a key that the load has just moved from the file into
  // the store is returned here.
  std::optional<std::string> stored_key = store.read_api_key();
  result.config = merge_startup(parsed.args, saved, stored_key);

  lv::log::get("ladderview_gui")->info("Starting Ladderview GUI ({})", options.shell_name);
  return result;
}

}  // namespace lv::gui
