// A relay client built on quic-go, independent of our QUIC layer and our MessagePack code, for checking the
// relay simulator's QUIC side from the outside: ALPN "orvane-l2", the auth line and its reply on the control
// stream, then relay messages in datagrams and in one-message unidirectional streams with a 4-byte big-endian
// length.
//
//	relaysim-client -addr 127.0.0.1:PORT -ca ca.pem -key KEY -symbol ABAT [-luld] [-messages N]
//	                [-expect-undecodable N] [-expect-oversized N] [-expect-refusal]
//
// It exits 0 and prints one JSON summary line when everything expected arrived; otherwise it prints the reason on
// standard error and exits 1.
package main

import (
	"bufio"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"os"
	"strings"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "relaysim-client: "+format+"\n", args...)
	os.Exit(1)
}

// ---- a minimal MessagePack reader: enough to walk any value and pick out "seq" and "type" ----

type reader struct {
	b []byte
	i int
}

var errShort = errors.New("value runs past the end of the payload")

func (r *reader) take(n int) ([]byte, error) {
	if n < 0 || r.i+n > len(r.b) {
		return nil, errShort
	}
	s := r.b[r.i : r.i+n]
	r.i += n
	return s, nil
}

func (r *reader) lead() (byte, error) {
	s, err := r.take(1)
	if err != nil {
		return 0, err
	}
	return s[0], nil
}

// size reads a big-endian unsigned number of w bytes.
func (r *reader) size(w int) (int, error) {
	s, err := r.take(w)
	if err != nil {
		return 0, err
	}
	var n uint64
	for _, c := range s {
		n = n<<8 | uint64(c)
	}
	if n > uint64(len(r.b)) {
		return 0, errShort
	}
	return int(n), nil
}

// skip steps over one value of any type.
func (r *reader) skip() error {
	c, err := r.lead()
	if err != nil {
		return err
	}
	items := 0 // nested values to skip after the header
	switch {
	case c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3:
		return nil
	case c >= 0x80 && c <= 0x8f:
		items = 2 * int(c&0x0f)
	case c >= 0x90 && c <= 0x9f:
		items = int(c & 0x0f)
	case c >= 0xa0 && c <= 0xbf:
		_, err = r.take(int(c & 0x1f))
		return err
	case c == 0xc4 || c == 0xd9:
		n, err := r.size(1)
		if err == nil {
			_, err = r.take(n)
		}
		return err
	case c == 0xc5 || c == 0xda:
		n, err := r.size(2)
		if err == nil {
			_, err = r.take(n)
		}
		return err
	case c == 0xc6 || c == 0xdb:
		n, err := r.size(4)
		if err == nil {
			_, err = r.take(n)
		}
		return err
	case c >= 0xc7 && c <= 0xc9:
		n, err := r.size(1 << (c - 0xc7))
		if err == nil {
			_, err = r.take(n + 1)
		}
		return err
	case c == 0xca:
		_, err = r.take(4)
		return err
	case c == 0xcb:
		_, err = r.take(8)
		return err
	case c >= 0xcc && c <= 0xcf:
		_, err = r.take(1 << (c - 0xcc))
		return err
	case c >= 0xd0 && c <= 0xd3:
		_, err = r.take(1 << (c - 0xd0))
		return err
	case c >= 0xd4 && c <= 0xd8:
		_, err = r.take(1 + (1 << (c - 0xd4)))
		return err
	case c == 0xdc:
		items, err = r.size(2)
	case c == 0xdd:
		items, err = r.size(4)
	case c == 0xde:
		items, err = r.size(2)
		items *= 2
	case c == 0xdf:
		items, err = r.size(4)
		items *= 2
	default:
		return fmt.Errorf("byte 0x%02x starts no MessagePack value", c)
	}
	if err != nil {
		return err
	}
	for k := 0; k < items; k++ {
		if err := r.skip(); err != nil {
			return err
		}
	}
	return nil
}

func (r *reader) str() (string, bool) {
	start := r.i
	c, err := r.lead()
	if err != nil {
		return "", false
	}
	n := 0
	switch {
	case c >= 0xa0 && c <= 0xbf:
		n = int(c & 0x1f)
	case c == 0xd9:
		n, err = r.size(1)
	case c == 0xda:
		n, err = r.size(2)
	case c == 0xdb:
		n, err = r.size(4)
	default:
		r.i = start
		return "", false
	}
	if err != nil {
		return "", false
	}
	s, err := r.take(n)
	if err != nil {
		return "", false
	}
	return string(s), true
}

func (r *reader) uint() (uint64, bool) {
	c, err := r.lead()
	if err != nil {
		return 0, false
	}
	if c <= 0x7f {
		return uint64(c), true
	}
	if c < 0xcc || c > 0xcf {
		return 0, false
	}
	s, err := r.take(1 << (c - 0xcc))
	if err != nil {
		return 0, false
	}
	var n uint64
	for _, b := range s {
		n = n<<8 | uint64(b)
	}
	return n, true
}

var kinds = map[string]bool{"depth": true, "trade": true, "rt_volume": true, "contract_info": true,
	"snapshot": true, "depth_status": true, "luld": true}

// envelope checks that payload is exactly one MessagePack map with a "seq" number and a known "type" name.
func envelope(payload []byte) (seq uint64, kind string, err error) {
	r := &reader{b: payload}
	c, err := r.lead()
	if err != nil {
		return 0, "", err
	}
	var pairs int
	switch {
	case c >= 0x80 && c <= 0x8f:
		pairs = int(c & 0x0f)
	case c == 0xde:
		pairs, err = r.size(2)
	case c == 0xdf:
		pairs, err = r.size(4)
	default:
		return 0, "", fmt.Errorf("not a map (first byte 0x%02x)", c)
	}
	if err != nil {
		return 0, "", err
	}
	haveSeq := false
	for k := 0; k < pairs; k++ {
		key, ok := r.str()
		if !ok {
			return 0, "", errors.New("a key is not a string")
		}
		switch key {
		case "seq":
			if seq, ok = r.uint(); !ok {
				return 0, "", errors.New("seq is not an unsigned integer")
			}
			haveSeq = true
		case "type":
			if kind, ok = r.str(); !ok || !kinds[kind] {
				return 0, "", fmt.Errorf("unknown type %q", kind)
			}
		default:
			if err := r.skip(); err != nil {
				return 0, "", err
			}
		}
	}
	if !haveSeq || kind == "" {
		return 0, "", errors.New("seq or type missing")
	}
	if r.i != len(payload) {
		return 0, "", fmt.Errorf("%d bytes after the value", len(payload)-r.i)
	}
	return seq, kind, nil
}

// ---- the client ----

type arrival struct {
	payload   []byte
	datagram  bool
	oversized bool
	err       error
}

func main() {
	addr := flag.String("addr", "", "relay UDP address")
	ca := flag.String("ca", "", "trusted CA (PEM)")
	key := flag.String("key", "", "API key")
	symbol := flag.String("symbol", "ABAT", "symbol to subscribe to")
	luld := flag.Bool("luld", false, "also subscribe to LULD bands")
	messages := flag.Int("messages", 200, "relay messages to receive")
	expectUndecodable := flag.Int("expect-undecodable", 0, "at least this many undecodable payloads")
	expectOversized := flag.Int("expect-oversized", 0, "at least this many streams announcing more than 1000000 bytes")
	expectRefusal := flag.Bool("expect-refusal", false, "expect the auth to be refused and the connection closed")
	flag.Parse()

	pem, err := os.ReadFile(*ca)
	if err != nil {
		fail("read CA: %v", err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		fail("no certificate in %s", *ca)
	}
	// The certificate names localhost; verifying that name checks the DNS entry of the generated certificate.
	tlsConf := &tls.Config{RootCAs: pool, NextProtos: []string{"orvane-l2"}, ServerName: "localhost"}
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, *addr, tlsConf, &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 30 * time.Second})
	if err != nil {
		fail("dial: %v", err)
	}
	control, err := conn.OpenStreamSync(ctx)
	if err != nil {
		fail("open control stream: %v", err)
	}
	auth, _ := json.Marshal(map[string]string{"action": "auth", "api_key": *key})
	if _, err := control.Write(append(auth, '\n')); err != nil {
		fail("auth line: %v", err)
	}
	reply, err := bufio.NewReader(control).ReadString('\n')
	if err != nil {
		fail("auth reply: %v", err)
	}
	accepted := strings.Contains(reply, `"ok"`)
	if *expectRefusal {
		if accepted {
			fail("auth accepted: %q", reply)
		}
		select {
		case <-conn.Context().Done():
		case <-time.After(10 * time.Second):
			fail("the relay kept the refused connection open")
		}
		out, _ := json.Marshal(map[string]interface{}{"refused": true, "reply": strings.TrimSpace(reply)})
		fmt.Println(string(out))
		return
	}
	if !accepted {
		fail("auth refused: %q", reply)
	}
	// Symbol lines are built by hand, as the control stream wants them: action first.
	lines := fmt.Sprintf("{\"action\":\"subscribe\",\"symbol\":%q}\n", *symbol)
	if *luld {
		lines += fmt.Sprintf("{\"action\":\"subscribe_luld\",\"symbol\":%q}\n", *symbol)
	}
	if _, err := control.Write([]byte(lines)); err != nil {
		fail("subscribe: %v", err)
	}

	arrivals := make(chan arrival, 4096)
	go func() {
		for {
			d, err := conn.ReceiveMessage()
			if err != nil {
				arrivals <- arrival{err: err}
				return
			}
			arrivals <- arrival{payload: d, datagram: true}
		}
	}()
	go func() {
		for {
			s, err := conn.AcceptUniStream(context.Background())
			if err != nil {
				arrivals <- arrival{err: err}
				return
			}
			var header [4]byte
			if _, err := io.ReadFull(s, header[:]); err != nil {
				fail("stream %d: length: %v", s.StreamID(), err)
			}
			n := binary.BigEndian.Uint32(header[:])
			if n > 1000000 {
				s.CancelRead(0)
				arrivals <- arrival{oversized: true}
				continue
			}
			body := make([]byte, n)
			if _, err := io.ReadFull(s, body); err != nil {
				fail("stream %d: %d-byte body: %v", s.StreamID(), n, err)
			}
			arrivals <- arrival{payload: body}
		}
	}()

	seen := map[uint64]bool{}
	kindsSeen := map[string]int{}
	datagrams, streams, undecodable, oversized := 0, 0, 0, 0
	var maxSeq uint64
	// The kinds every run must show. Waiting for them (a lost datagram may have carried the only one so far)
	// rather than failing at once; a kind never sent still fails at the deadline.
	required := []string{"snapshot", "contract_info", "depth", "trade", "rt_volume"}
	if *luld {
		required = append(required, "luld")
	}
	missingKind := func() bool {
		for _, k := range required {
			if kindsSeen[k] == 0 {
				return true
			}
		}
		return false
	}
	deadline := time.After(45 * time.Second)
	for len(seen) < *messages || undecodable < *expectUndecodable || oversized < *expectOversized || missingKind() {
		var a arrival
		select {
		case a = <-arrivals:
		case <-deadline:
			fail("only %d messages, %d undecodable, %d oversized, kinds %v before the deadline", len(seen), undecodable,
				oversized, kindsSeen)
		}
		if a.err != nil {
			fail("connection: %v", a.err)
		}
		if a.oversized {
			oversized++
			continue
		}
		seq, kind, err := envelope(a.payload)
		if err != nil {
			undecodable++
			continue
		}
		if a.datagram {
			datagrams++
			if len(a.payload) > 1100 {
				fail("datagram of %d bytes", len(a.payload))
			}
		} else {
			streams++
		}
		if seen[seq] {
			fail("seq %d twice", seq)
		}
		seen[seq] = true
		kindsSeen[kind]++
		if seq > maxSeq {
			maxSeq = seq
		}
		if (seq == 1 && kind != "snapshot") || (seq == 2 && kind != "contract_info") {
			fail("seq %d is a %s", seq, kind)
		}
		if (kind == "snapshot" || kind == "contract_info") && a.datagram {
			fail("%s came as a datagram", kind)
		}
	}
	// Nothing is dropped on purpose here, but datagrams are unreliable and a busy machine loses a few: the
	// numbers seen run from 1 to the highest, each once, with at most one in twenty missing.
	if holes := maxSeq - uint64(len(seen)); holes > maxSeq/20 {
		fail("sequence numbers have %d holes: %d messages up to seq %d", holes, len(seen), maxSeq)
	}
	conn.CloseWithError(0, "go done")
	out, _ := json.Marshal(map[string]interface{}{"messages": len(seen), "datagrams": datagrams, "streams": streams,
		"undecodable": undecodable, "oversized": oversized, "max_seq": maxSeq, "kinds": kindsSeen})
	fmt.Println(string(out))
}
