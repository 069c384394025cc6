// One QUIC connection driven through ngtcp2: set-up, packet input, errors and closing, the timer and the
// callbacks ngtcp2 makes. The send path is in conn_send.cpp, the user operations in conn_streams.cpp.
// See endpoint.hpp for the locking rule every function here follows.
#include "quic/endpoint.hpp"

#include "quic/close.hpp"

#include "log/log.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lv::quic::detail {

namespace {

// The length of every connection ID this side generates; the client's first destination ID is two
// bytes longer.
constexpr std::size_t kCidLen = 16;
constexpr ngtcp2_tstamp kTimerSlack = 2 * NGTCP2_MILLISECONDS;  // see arm_timer_locked
// An upper bound on repeats of the stored CONNECTION_CLOSE while closing, so a peer that keeps
// sending cannot make us send without limit.
constexpr unsigned kMaxCloseResends = 16;

auto logger() { return lv::log::get("ladderview::quic"); }

// ngtcp2 hands back the user_data given to ngtcp2_conn_client_new or server_new, which is the Conn
// itself. Each callback below forwards to a member and returns that member's result to ngtcp2.
Conn* self(void* ud) { return static_cast<Conn*>(ud); }

int cb_handshake_completed(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_completed(); }
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  return self(ud)->on_recv_stream_data(flags, sid, data, len);
}
int cb_stream_open(ngtcp2_conn*, std::int64_t sid, void* ud) { return self(ud)->on_stream_open(sid); }
int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud, void*) {
  return self(ud)->on_stream_close(flags, sid, code);
}
int cb_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud, void*) {
  return self(ud)->on_stream_reset(sid, code);
}
int cb_stream_stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
  return self(ud)->on_stream_stop_sending(sid, code);
}
int cb_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t off, std::uint64_t len, void* ud, void*) {
  return self(ud)->on_acked_stream_data(sid, off, len);
}
int cb_extend_bidi(ngtcp2_conn*, std::uint64_t, void* ud) { return self(ud)->on_extend_max_local_streams(true); }
int cb_extend_uni(ngtcp2_conn*, std::uint64_t, void* ud) { return self(ud)->on_extend_max_local_streams(false); }
int cb_extend_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
  return self(ud)->on_extend_max_stream_data(sid);
}
int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  return self(ud)->on_recv_datagram(data, len);
}
void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  return self(ud)->on_new_connection_id(cid, token, cidlen);
}
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return self(ud)->on_remove_connection_id(cid); }

// The raw ID bytes as a string, the key type of the endpoint's routes map.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// ngtcp2_path takes non-const sockaddr pointers into local and remote, so the path must not
// outlive those Addr objects.
ngtcp2_path make_path(const Addr& local, const Addr& remote) {
  ngtcp2_path p{};
  p.local.addr = const_cast<sockaddr*>(local.sa());
  p.local.addrlen = local.len;
  p.remote.addr = const_cast<sockaddr*>(remote.sa());
  p.remote.addrlen = remote.len;
  return p;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// Allows TLS 1.3 only, as QUIC requires, and turns off the middlebox compatibility mode that QUIC
// does not allow.
const char* kPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";

// ngtcp2's own packet trace on standard error, for developers: LADDERVIEW_QUIC_TRACE=1.
void trace_printf(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

}  // namespace

// ngtcp2's GnuTLS glue finds the ngtcp2_conn through the session pointer set to conn_ref_, whose
// user_data is the Conn.
ngtcp2_conn* get_conn_from_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn_; }

// Returns steady-clock nanoseconds. arm_timer_locked converts these back to steady_clock time
// points, so every timestamp given to ngtcp2 must come from here.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Completes every waiter with an empty result; waiters find out what changed by re-reading the
// connection state.
void wake(Waiters& w) {
  for (auto& e : w.take_all()) rt::detail::complete(std::move(e), {});
}

// The Conn locks the endpoint's mutex, so a single lock covers the endpoint and all its
// connections.
Conn::Conn(std::shared_ptr<Endpoint> ep, bool server, TransportConfig cfg)
    : mutex(ep->mutex), ep_(std::move(ep)), server_(server), cfg_(std::move(cfg)), timer_(ep_->executor) {
  // A buffer size of 0 is raised to 1 so the channel can hold at least one datagram.
  auto [dtx, drx] = rt::make_channel<Bytes>(std::max<std::size_t>(1, cfg_.datagram_receive_buffer));
  dgram_tx_ = std::move(dtx);
  dgram_rx = std::move(drx);
  // Credit for peer streams comes back only when we release one, so this many never overflow.
  auto cap = static_cast<std::size_t>(cfg_.max_incoming_streams) + 1;
  auto [utx, urx] = rt::make_channel<Stream>(cap);
  uni_tx_ = std::move(utx);
  uni_rx = std::move(urx);
  auto [btx, brx] = rt::make_channel<Stream>(cap);
  bidi_tx_ = std::move(btx);
  bidi_rx = std::move(brx);
}

// client_cred_ is loaded only on the client side. Server credentials come from the caller and are
// not freed here.
Conn::~Conn() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
  if (client_cred_) gnutls_certificate_free_credentials(client_cred_);
}

// Only the Initial-packet callbacks differ by side; all other crypto work goes to ngtcp2's GnuTLS
// helpers.
ngtcp2_callbacks Conn::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stream_stop_sending;
  cb.acked_stream_data_offset = cb_acked;
  cb.extend_max_local_streams_bidi = cb_extend_bidi;
  cb.extend_max_local_streams_uni = cb_extend_uni;
  cb.extend_max_stream_data = cb_extend_stream_data;
  cb.recv_datagram = cb_recv_datagram;
  return cb;
}

// Millisecond config values become ngtcp2 nanosecond durations; for example, a 10000 ms handshake
// timeout becomes 10,000,000,000 ns.
void Conn::setup_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, ngtcp2_tstamp now) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.handshake_timeout = static_cast<ngtcp2_duration>(cfg_.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  s.ack_thresh = cfg_.ack_threshold;
  if (const char* t = std::getenv("LADDERVIEW_QUIC_TRACE"); t && *t == '1') s.log_printf = trace_printf;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg_.stream_window;
  p.initial_max_stream_data_bidi_remote = cfg_.stream_window;
  p.initial_max_stream_data_uni = cfg_.stream_window;
  p.initial_max_data = cfg_.connection_window;
  p.initial_max_streams_bidi = cfg_.max_incoming_streams;
  p.initial_max_streams_uni = cfg_.max_incoming_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // A nonzero max_datagram_frame_size advertises support for DATAGRAM frames of up to 65535 bytes.
  p.max_datagram_frame_size = 65535;
  p.max_udp_payload_size = kRecvSize;
}

// Must run before any packet is handled. On error the Conn is left half built, and its destructor
// frees whatever was created.
std::optional<Error> Conn::init_client(const Addr& local, const Addr& remote, const ClientConfig& cfg) {
  local_ = local;
  remote_ = remote;
  alpn_wanted_ = cfg.alpn;
  server_name_ = cfg.server_name;
  // ALPN identifiers carry a one-byte length, hence the limit of 1 to 255.
  if (alpn_wanted_.empty() || alpn_wanted_.size() > 255)
    return Error{ErrorKind::config, "Exactly one ALPN protocol of 1 to 255 bytes is required"};
  if (auto e = load_client_credentials(&client_cred_, cfg.extra_ca_file)) return e;
  auto fail = [](const char* what, int rv) {
    return Error{ErrorKind::config, fmt::format("TLS setup failed ({}): {}", what, gnutls_strerror(rv))};
  };
  if (int rv = gnutls_init(&tls_, GNUTLS_CLIENT); rv != 0) return fail("init", rv);
  if (int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv != 0) return fail("priority", rv);
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return fail("quic", GNUTLS_E_INTERNAL_ERROR);
  if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, client_cred_); rv != 0)
    return fail("credentials", rv);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn_wanted_.data()),
                       static_cast<unsigned>(alpn_wanted_.size())};
  if (int rv = gnutls_alpn_set_protocols(tls_, &proto, 1, GNUTLS_ALPN_MANDATORY); rv != 0) return fail("alpn", rv);
  // SNI carries DNS names only; an IP literal is checked against the certificate's IP addresses.
  if (!is_ip_literal(server_name_)) {
    if (int rv = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size()); rv != 0)
      return fail("server name", rv);
  }
  // Certificate verification checks server_name_ whether it is a host name or an IP literal.
  gnutls_session_set_verify_cert(tls_, server_name_.c_str(), 0);
  // conn_ref_ must be set before the handshake starts, because the crypto helpers reach the
  // ngtcp2_conn through it.
  conn_ref_ = {get_conn_from_ref, this};
  gnutls_session_set_ptr(tls_, &conn_ref_);

  ngtcp2_cid dcid{}, scid{};
  // The server receives 18 random bytes as the first destination ID, while our own source ID is
  // 16.
  dcid.datalen = kCidLen + 2;
  fill_random(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  fill_random(scid.data, scid.datalen);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  setup_settings(s, p, now_ns());
  auto cb = callbacks(false);
  auto path = make_path(local_, remote_);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
      rv != 0)
    return Error{ErrorKind::transport, fmt::format("QUIC setup failed: {}", ngtcp2_strerror(rv))};
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return std::nullopt;
}

// Built from the header of the client's first packet: the client's source ID becomes our
// destination, and hd.version is echoed. shared_from_this below requires the Conn to be owned by a
// shared_ptr already.
std::optional<Error> Conn::init_server(const Addr& local, const Addr& remote, const ngtcp2_pkt_hd& hd,
                                       gnutls_certificate_credentials_t cred,
                                       const std::vector<std::string>& alpn) {
  local_ = local;
  remote_ = remote;
  auto fail = [](const char* what, int rv) {
    return Error{ErrorKind::config, fmt::format("TLS setup failed ({}): {}", what, gnutls_strerror(rv))};
  };
  if (int rv = gnutls_init(&tls_, GNUTLS_SERVER); rv != 0) return fail("init", rv);
  if (int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv != 0) return fail("priority", rv);
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return fail("quic", GNUTLS_E_INTERNAL_ERROR);
  // The credentials belong to the caller and must outlive this session.
  if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred); rv != 0) return fail("credentials", rv);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpn)
    protos.push_back(
        {reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  // With server precedence, the order of the server's list picks the protocol when the client
  // offers several.
  if (int rv = gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()),
                                         GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      rv != 0)
    return fail("alpn", rv);
  conn_ref_ = {get_conn_from_ref, this};
  gnutls_session_set_ptr(tls_, &conn_ref_);

  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  fill_random(scid.data, scid.datalen);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  setup_settings(s, p, now_ns());
  // The transport parameters must echo the destination ID the client first used.
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  fill_random(p.stateless_reset_token, sizeof p.stateless_reset_token);
  auto cb = callbacks(true);
  auto path = make_path(local_, remote_);
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this);
      rv != 0)
    return Error{ErrorKind::transport, fmt::format("QUIC setup failed: {}", ngtcp2_strerror(rv))};
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // Packets addressed to either the client's original destination ID or our new source ID are
  // routed here. cids records the keys so they can be removed later.
  for (auto key : {cid_key(hd.dcid.data, hd.dcid.datalen), cid_key(scid.data, scid.datalen)}) {
    ep_->routes[key] = shared_from_this();
    cids.push_back(key);
  }
  return std::nullopt;
}

// ---- packet input and errors ----

void Conn::on_packet_locked(const std::uint8_t* data, std::size_t len, const Addr& from, ngtcp2_tstamp now) {
  // Counts every datagram, including those ignored below.
  ++stats_.packets_received;
  if (state_ == State::closing) {
    // The peer has not seen our CONNECTION_CLOSE yet: repeat it a bounded number of times.
    if (!close_packet_.empty() && close_resends_ < kMaxCloseResends) {
      ++close_resends_;
      // Resending is driven only by incoming packets; no timer repeats it.
      send_locked(close_packet_.data(), close_packet_.size());
    }
    return;
  }
  // Draining and closed connections read nothing, and draining ones send nothing either.
  if (state_ != State::handshaking && state_ != State::open) return;
  // The sender's address becomes the remote side of the path, so ngtcp2 can notice a change of
  // address.
  auto path = make_path(local_, from);
  int rv = ngtcp2_conn_read_pkt(conn_, &path, nullptr, data, len, now);
  // Deferred callback work is applied even when the read failed, before the error handling changes
  // the state.
  after_call_locked();
  if (rv != 0) handle_error_locked(rv, now);
}

// A local verification failure is checked first because it is the more specific cause. Otherwise
// the alert decides between an ALPN error and a generic TLS error.
Error Conn::tls_failure_locked() {
  std::string verify = verify_status_text(tls_);
  if (!verify.empty())
    return Error{ErrorKind::tls,
                 fmt::format("TLS certificate verification failed for '{}': {}", server_name_, verify)};
  std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  if (alert == GNUTLS_A_NO_APPLICATION_PROTOCOL)
    return Error{ErrorKind::alpn, "TLS handshake failed: no application protocol (ALPN) in common with the peer",
                 alert};
  return Error{ErrorKind::tls, fmt::format("TLS handshake failed (alert {}: {})", alert, tls_alert_name(alert)),
               alert};
}

void Conn::handle_error_locked(int rv, ngtcp2_tstamp now) {
  // Closing and draining last three probe timeouts, the period QUIC requires before connection
  // state may be dropped.
  auto pto3 = 3 * ngtcp2_conn_get_pto(conn_);
  switch (rv) {
    // A discarded packet leaves the connection as it was.
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ce;
      ngtcp2_conn_get_connection_close_error(conn_, &ce);
      // The peer's reason is copied out of ngtcp2's memory; a null reason gives an empty string.
      PeerClose close{ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, ce.error_code,
                      std::string(reinterpret_cast<const char*>(ce.reason), ce.reason ? ce.reasonlen : 0)};
      // Draining: the peer has closed, nothing more is sent, and the state is kept until now +
      // pto3.
      enter_closed_locked(State::draining, describe_peer_close(close, server_, alpn_wanted_), now + pto3);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      // Timeouts close the connection at once without sending a packet; describe_timeout picks the
      // idle or handshake wording.
      enter_closed_locked(State::closed,
                          describe_timeout(handshake_done_, cfg_.idle_timeout, cfg_.handshake_timeout), 0);
      return;
    case NGTCP2_ERR_DROP_CONN:
      enter_closed_locked(State::closed, Error{ErrorKind::transport, "Connection dropped"}, 0);
      return;
    default:
      break;
  }
  // Any other error is ours to announce, with a CONNECTION_CLOSE that carries either the TLS alert
  // or ngtcp2's error code.
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  Error e;
  if (rv == NGTCP2_ERR_CRYPTO) {
    e = tls_failure_locked();
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    e = Error{ErrorKind::transport, fmt::format("QUIC protocol error: {}", ngtcp2_strerror(rv))};
    ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
  }
  std::array<std::uint8_t, kPacketBuffer> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf.data(), buf.size(), &ce, now);
  // When no close packet could be written, the connection ends at once instead of lingering in
  // closing.
  if (n > 0) {
    // Kept so on_packet_locked can resend it while closing.
    close_packet_.assign(buf.data(), buf.data() + n);
    send_locked(close_packet_.data(), close_packet_.size());
    enter_closed_locked(State::closing, std::move(e), now + pto3);
  } else {
    enter_closed_locked(State::closed, std::move(e), 0);
  }
}

// Only a live connection sends an application close; repeated calls, and calls after the
// connection ended another way, do nothing.
void Conn::close_locked(std::uint64_t code, std::string_view reason) {
  if (state_ != State::handshaking && state_ != State::open) return;
  auto now = now_ns();
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_application_error(
      &ce, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  std::array<std::uint8_t, kPacketBuffer> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf.data(), buf.size(), &ce, now);
  // The code is carried in the Error and flagged as application-level, just as a peer's
  // application close is.
  Error e{ErrorKind::local_closed, fmt::format("Connection closed locally (code {})", code), code, true};
  if (n > 0) {
    close_packet_.assign(buf.data(), buf.data() + n);
    send_locked(close_packet_.data(), close_packet_.size());
    enter_closed_locked(State::closing, std::move(e), now + 3 * ngtcp2_conn_get_pto(conn_));
  } else {
    enter_closed_locked(State::closed, std::move(e), 0);
  }
}

// Ends the connection without telling the peer; does nothing once closed.
void Conn::abandon_locked(Error e) {
  if (state_ == State::closed) return;
  enter_closed_locked(State::closed, std::move(e), 0);
}

void Conn::enter_closed_locked(State next, Error e, ngtcp2_tstamp deadline) {
  // Only the first error is kept and logged, so a later call does not replace the cause that
  // waiters see.
  if (!error_) {
    error_ = std::move(e);
    // Local closes are logged at debug level, all others at info.
    auto level = error_->kind == ErrorKind::local_closed ? spdlog::level::debug : spdlog::level::info;
    logger()->log(level, "QUIC connection with {} ended: {}", to_text(remote_.endpoint()), error_->text);
  }
  state_ = next;
  close_deadline_ = deadline;
  // Dropping the senders stops new datagrams and streams from being queued to the user, and
  // dgram_out_ is emptied.
  dgram_tx_.reset();
  uni_tx_.reset();
  bidi_tx_.reset();
  dgram_out_.clear();
  // Waiters are woken after error_ and state_ are set, so they observe the end.
  wake_all_locked();
  // A closed connection is finalized now; closing and draining wait on the timer until the
  // deadline.
  if (next == State::closed)
    finalize_locked();
  else
    arm_timer_locked();
}

// Also reached from on_timer when the closing or draining deadline passes.
void Conn::finalize_locked() {
  state_ = State::closed;
  // Bumping the generation makes any timer callback already queued return without effect.
  ++timer_gen_;
  armed_at_ = UINT64_MAX;
  timer_.cancel();
  for (auto& [sid, st] : streams_) {
    st->tx.drop_all();  // ngtcp2 will never read these bytes again
  }
  wake_all_locked();
  // Tells the endpoint the connection is over, after all local cleanup is done.
  ep_->connection_finished_locked(this);
}

// Stream waiters are woken too, so blocked reads and writes see the connection's end.
void Conn::wake_all_locked() {
  wake(handshake_waiters_);
  wake(open_bidi_waiters_);
  wake(open_uni_waiters_);
  wake(dgram_room_waiters_);
  for (auto& [sid, st] : streams_) {
    wake(st->readers);
    wake(st->writers);
  }
}

// Work that callbacks may not do themselves (they must not call into ngtcp2).
void Conn::after_call_locked() {
  // Once the connection has ended, deferred work is discarded because ngtcp2 is no longer driven.
  if (state_ != State::handshaking && state_ != State::open) {
    undelivered_.clear();
    deferred_stop_.clear();
    deferred_conn_credit_ = 0;
    return;
  }
  if (deferred_conn_credit_ > 0) {
    // Returns flow-control credit for bytes that were received but never consumed, so the peer's
    // connection window does not shrink for good.
    ngtcp2_conn_extend_max_offset(conn_, deferred_conn_credit_);
    deferred_conn_credit_ = 0;
  }
  // Stops reading the streams whose read side was given up during a callback, using error code 0.
  for (auto sid : deferred_stop_) ngtcp2_conn_shutdown_stream_read(conn_, sid, 0);
  deferred_stop_.clear();
  // Moved out before the loop; the clear makes the moved-from member certainly empty.
  auto pending = std::move(undelivered_);
  undelivered_.clear();
  for (auto& st : pending) {
    st->released = false;  // marked only to drop data meanwhile; release it properly now
    release_stream_locked(st);
  }
}

// ---- timer ----

void Conn::arm_timer_locked() {
  if (state_ == State::closed) return;
  const bool closing = state_ == State::closing || state_ == State::draining;
  // While closing or draining only the close deadline matters. Otherwise ngtcp2's next expiry
  // applies, with UINT64_MAX meaning none.
  ngtcp2_tstamp t = closing ? close_deadline_ : ngtcp2_conn_get_expiry(conn_);
  // No wake-up sooner than kTimerSlack from now: right after a packet arrives the next deadline is usually the
  // acknowledgement's, a few microseconds away on a short path, and a timer per packet would double the
  // wake-ups of a busy stream. Acknowledgements go out with the next packet's processing or when this fires,
  // well inside the 25 ms the protocol allows; the connection's other timers are not hurt by the delay.
  if (!closing && t != UINT64_MAX) t = std::max(t, now_ns() + kTimerSlack);
  // A pending earlier wake-up stays: when it fires it re-reads the expiry, so later deadlines need no re-arm.
  if (t >= armed_at_) return;
  // armed_at_ records the earliest pending wake-up, with UINT64_MAX meaning none. An expiry of
  // UINT64_MAX with nothing pending therefore arms nothing.
  armed_at_ = t;
  // Each arm gets a new generation, so the callback of an arm that was later replaced recognises
  // itself as stale.
  auto gen = ++timer_gen_;
  timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(t))));
  // The callback holds a shared_ptr that keeps the Conn alive until it runs. A cancelled wait
  // still calls it, and the generation check then discards it.
  timer_.async_wait([self = shared_from_this(), gen](error_code) { self->on_timer(gen); });
}

void Conn::on_timer(std::uint64_t gen) {
  // Keeps the endpoint, whose mutex is locked next, alive until after the lock is released: ep is
  // declared first, so it is destroyed last.
  auto ep = ep_;
  std::lock_guard l(mutex);
  if (gen != timer_gen_) return;  // superseded by a re-arm
  // The wait that just fired is no longer pending.
  armed_at_ = UINT64_MAX;
  auto now = now_ns();
  if (state_ == State::closing || state_ == State::draining) {
    // Once the deadline has passed the connection is finalized; an early wake-up re-arms for the
    // time left.
    if (now >= close_deadline_)
      finalize_locked();
    else
      arm_timer_locked();
    return;
  }
  if (state_ == State::closed) return;
  // ngtcp2 processes whatever timers are due, and a timeout comes back as an error code.
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  after_call_locked();
  if (rv != 0) {
    handle_error_locked(rv, now);
    return;
  }
  // Sends whatever the expiry produced, then re-arms for the next deadline.
  flush_locked(now);
  arm_timer_locked();
}

// ---- callbacks ----

int Conn::on_handshake_completed() {
  handshake_done_ = true;
  state_ = State::open;
  if (server_) {
    // On the server, the completed connection is offered to the listener's accept channel.
    Connection c = wrap(std::make_shared<ConnHandle>(shared_from_this()));
    // A full backlog or a closed listener: the rejected handle closes the connection when it goes.
    if (ep_->accept_tx) ep_->accept_tx.try_send(c);
  }
  wake(handshake_waiters_);
  return 0;
}

// Returns the existing state, or creates one for a peer-initiated stream ID above those already
// seen. Local streams are never created here, and null means unknown or already closed.
std::shared_ptr<StreamState> Conn::stream_for_locked(std::int64_t sid, bool create_remote) {
  if (auto it = streams_.find(sid); it != streams_.end()) return it->second;
  if (!create_remote || ngtcp2_conn_is_local_stream(conn_, sid)) return nullptr;
  bool bidi = ngtcp2_is_bidi_stream(sid) != 0;
  auto& max_seen = bidi ? max_remote_bidi_seen_ : max_remote_uni_seen_;
  if (sid <= max_seen) return nullptr;  // seen before and already closed
  // Streams of one kind open in id order; lower ids opened implicitly appear now too.
  std::int64_t first = max_seen < 0 ? (sid & 3) : max_seen + 4;
  std::shared_ptr<StreamState> result;
  // For example, when no bidi stream has been seen, a first frame on stream 8 gives first = 8 & 3
  // = 0 and creates streams 0, 4 and 8. A later frame on stream 12 then starts at 8 + 4.
  for (std::int64_t id = first; id <= sid; id += 4) {
    auto st = std::make_shared<StreamState>(mutex, id, false, bidi);
    streams_[id] = st;
    Stream handle = make_stream_locked(st);
    auto& tx = bidi ? bidi_tx_ : uni_tx_;
    // A full or closed accept channel leaves the stream undelivered.
    if (!tx || tx.try_send(handle) != rt::SendResult::sent) {
      st->released = true;  // drop its data until it can be released after this ngtcp2 call
      undelivered_.push_back(st);
    }
    result = st;
  }
  max_seen = sid;
  return result;
}

Stream Conn::make_stream_locked(std::shared_ptr<StreamState> st) {
  return Stream(std::make_shared<StreamHandle>(shared_from_this(), std::move(st)));
}

Connection Conn::wrap(std::shared_ptr<ConnHandle> h) { return Connection(std::move(h)); }

int Conn::on_stream_open(std::int64_t sid) {
  stream_for_locked(sid, true);
  return 0;
}

// Bytes go into the stream's receive buffer and wake its readers. Data for a stream nobody will
// read is credited back instead.
int Conn::on_recv_stream_data(std::uint32_t flags, std::int64_t sid, const std::uint8_t* data, std::size_t len) {
  auto st = stream_for_locked(sid, true);
  if (!st || st->released || st->rx_stopped || st->rx_reset) {
    // The credit is returned in after_call_locked, because callbacks must not call into ngtcp2.
    deferred_conn_credit_ += len;  // nobody will consume it
    return 0;
  }
  st->rx.push(data, len);
  // FIN marks the end of the peer's data.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->rx_fin = true;
  wake(st->readers);
  return 0;
}

// Removes the stream from the map and turns any side still open into a reset, so blocked readers
// and writers get an error instead of waiting forever.
int Conn::on_stream_close(std::uint32_t flags, std::int64_t sid, std::uint64_t code) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return 0;
  auto st = it->second;
  streams_.erase(it);
  st->closed = true;
  // Without the application-error flag, the reported code is 0.
  std::uint64_t c = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  if (st->can_read() && !st->rx_fin && !st->rx_reset && !st->rx_stopped) {
    st->rx_reset = true;
    st->rx_code = c;
  }
  if (st->can_write() && !st->fin_sent && !st->tx_reset) {
    st->tx_reset = true;
    st->tx_code = c;
  }
  // Unsent and unacknowledged bytes will never be needed again.
  st->tx.drop_all();
  wake(st->readers);
  wake(st->writers);
  return 0;
}

// A reset may be the first frame seen on a stream, so the stream is created if needed.
int Conn::on_stream_reset(std::int64_t sid, std::uint64_t code) {
  auto st = stream_for_locked(sid, true);
  if (!st) return 0;
  st->rx_reset = true;
  st->rx_code = code;
  // Buffered unread bytes are discarded, and their count is credited back to the connection
  // window.
  deferred_conn_credit_ += st->rx.clear();
  wake(st->readers);
  return 0;
}

// ngtcp2 reports here that *we* stopped reading (shutdown_stream_read), not a peer's STOP_SENDING; the latter
// surfaces as NGTCP2_ERR_STREAM_SHUT_WR in the send loop.
int Conn::on_stream_stop_sending(std::int64_t, std::uint64_t) { return 0; }

void Conn::free_acked_locked(StreamState& st, std::uint64_t acked_to) { st.tx.ack(acked_to); }

// ngtcp2 reports acknowledged ranges, and everything up to offset + len can be freed; for example,
// offset 1000 and len 500 free through byte 1500.
int Conn::on_acked_stream_data(std::int64_t sid, std::uint64_t offset, std::uint64_t len) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return 0;
  auto& st = *it->second;
  free_acked_locked(st, offset + len);
  // Writers blocked at the high-water mark resume once unacknowledged bytes fall below it.
  if (st.tx.unacked() < cfg_.write_high_water) wake(st.writers);
  return 0;
}

// The peer allowed more streams, so callers waiting to open one of that kind retry.
int Conn::on_extend_max_local_streams(bool bidi) {
  wake(bidi ? open_bidi_waiters_ : open_uni_waiters_);
  return 0;
}

int Conn::on_extend_max_stream_data(std::int64_t) { return 0; }  // the next flush retries blocked streams

// The datagram is copied and counted. When the channel is full or closed it is dropped and counted
// separately.
int Conn::on_recv_datagram(const std::uint8_t* data, std::size_t len) {
  ++stats_.datagrams_received;
  Bytes b(data, data + len);
  if (!dgram_tx_ || dgram_tx_.try_send(b) != rt::SendResult::sent) ++stats_.datagrams_dropped_rx;
  return 0;
}

// ngtcp2 asks for a fresh connection ID of cidlen random bytes plus a random stateless reset
// token.
int Conn::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  cid->datalen = cidlen;
  fill_random(cid->data, cidlen);
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  // Only the server side registers new IDs in the endpoint's routes.
  if (server_) {
    auto key = cid_key(cid->data, cid->datalen);
    ep_->routes[key] = shared_from_this();
    cids.push_back(std::move(key));
  }
  return 0;
}

int Conn::on_remove_connection_id(const ngtcp2_cid* cid) {
  if (!server_) return 0;
  auto key = cid_key(cid->data, cid->datalen);
  // The route is erased only while it still points at this Conn, so another connection's entry is
  // never removed.
  if (auto it = ep_->routes.find(key); it != ep_->routes.end() && it->second.get() == this) ep_->routes.erase(it);
  std::erase(cids, key);
  return 0;
}

}  // namespace lv::quic::detail
