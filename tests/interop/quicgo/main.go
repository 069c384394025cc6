// An independent QUIC peer for interoperability tests, built on quic-go. It plays either side of a generic
// exchange: one request line on a client-opened bidirectional stream answered by one line, datagrams in both
// directions, and server-opened unidirectional streams carrying 4-byte big-endian length-prefixed messages.
//
//	quicgo-peer server -cert server.pem -key server.key -alpn NAME [-listen 127.0.0.1:0] [-datagrams N] [-streams N]
//	quicgo-peer client -addr HOST:PORT -ca ca.pem -alpn NAME -name SERVERNAME [-datagrams N] [-streams N]
//
// The server prints {"addr":"IP:PORT"} once it listens, serves one connection, and exits 0 when the client
// closed it with code 0 and reason "client done". The client exits 0 when it received everything expected;
// it closes with code 5 and reason "go bye". Failures are printed on standard error with exit code 1.
//
// Datagrams are never retransmitted and a busy machine loses some, so both sides make them arrive in the end:
// after the reply line, each "again" line on the request stream makes the server send its datagrams anew, and
// the side waiting for echoes sends its datagrams again until every echo came.
package main

import (
	"bufio"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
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
	fmt.Fprintf(os.Stderr, "quicgo-peer: "+format+"\n", args...)
	os.Exit(1)
}

func quicConfig() *quic.Config {
	return &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 20 * time.Second}
}

func message(i int) []byte {
	body := []byte(strings.Repeat(fmt.Sprintf("message %d;", i), 1+i*37))
	out := make([]byte, 4+len(body))
	binary.BigEndian.PutUint32(out, uint32(len(body)))
	copy(out[4:], body)
	return out
}

func runServer(args []string) {
	fs := flag.NewFlagSet("server", flag.ExitOnError)
	cert := fs.String("cert", "", "certificate chain (PEM)")
	key := fs.String("key", "", "private key (PEM)")
	alpn := fs.String("alpn", "", "application protocol")
	listen := fs.String("listen", "127.0.0.1:0", "UDP address")
	datagrams := fs.Int("datagrams", 3, "datagrams to send")
	streams := fs.Int("streams", 2, "unidirectional streams to open")
	fs.Parse(args)

	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		fail("load key pair: %v", err)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{*alpn}}
	ln, err := quic.ListenAddr(*listen, tlsConf, quicConfig())
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Printf("{\"addr\":\"%s\"}\n", ln.Addr().String())
	os.Stdout.Sync()

	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	conn, err := ln.Accept(ctx)
	if err != nil {
		fail("accept: %v", err)
	}
	control, err := conn.AcceptStream(ctx)
	if err != nil {
		fail("accept stream: %v", err)
	}
	requests := bufio.NewReader(control)
	line, err := requests.ReadString('\n')
	if err != nil || line != "hello\n" {
		fail("request line %q: %v", line, err)
	}
	sendDatagrams := func() {
		for i := 0; i < *datagrams; i++ {
			if err := conn.SendMessage([]byte(fmt.Sprintf("go datagram %d", i))); err != nil {
				return // the connection is ending
			}
		}
	}
	sendDatagrams()
	for i := 0; i < *streams; i++ {
		s, err := conn.OpenUniStreamSync(ctx)
		if err != nil {
			fail("open uni stream: %v", err)
		}
		if _, err := s.Write(message(i)); err != nil {
			fail("write uni stream: %v", err)
		}
		s.Close()
	}
	if _, err := control.Write([]byte("{\"ok\":true}\n")); err != nil {
		fail("reply: %v", err)
	}
	go func() {
		for {
			line, err := requests.ReadString('\n')
			if err != nil {
				return
			}
			if line == "again\n" {
				sendDatagrams()
			}
		}
	}()
	// Datagrams from the client come back with a prefix until the client closes the connection.
	go func() {
		for {
			d, err := conn.ReceiveMessage()
			if err != nil {
				return
			}
			conn.SendMessage(append([]byte("echo:"), d...))
		}
	}()
	select {
	case <-conn.Context().Done():
	case <-ctx.Done():
		fail("client never closed the connection")
	}
	var appErr *quic.ApplicationError
	_, err = conn.AcceptStream(context.Background())
	if !errors.As(err, &appErr) || appErr.ErrorCode != 0 || appErr.ErrorMessage != "client done" {
		fail("unexpected close: %v", err)
	}
	fmt.Println("{\"closed\":\"client done\"}")
}

func runClient(args []string) {
	fs := flag.NewFlagSet("client", flag.ExitOnError)
	addr := fs.String("addr", "", "server UDP address")
	ca := fs.String("ca", "", "trusted CA (PEM)")
	alpn := fs.String("alpn", "", "application protocol")
	name := fs.String("name", "", "server name to verify")
	datagrams := fs.Int("datagrams", 3, "datagrams expected")
	streams := fs.Int("streams", 2, "unidirectional streams expected")
	fs.Parse(args)

	pem, err := os.ReadFile(*ca)
	if err != nil {
		fail("read CA: %v", err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		fail("no certificate in %s", *ca)
	}
	tlsConf := &tls.Config{RootCAs: pool, NextProtos: []string{*alpn}, ServerName: *name}
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, *addr, tlsConf, quicConfig())
	if err != nil {
		fail("dial: %v", err)
	}
	control, err := conn.OpenStreamSync(ctx)
	if err != nil {
		fail("open stream: %v", err)
	}
	if _, err := control.Write([]byte("hello\n")); err != nil {
		fail("request: %v", err)
	}
	// The reply line, datagrams and streams may arrive in any order.
	replies := make(chan string, 1)
	go func() {
		line, err := bufio.NewReader(control).ReadString('\n')
		if err != nil {
			fail("reply line: %v", err)
		}
		replies <- line
	}()
	incoming := make(chan []byte, 64)
	go func() {
		for {
			d, err := conn.ReceiveMessage()
			if err != nil {
				close(incoming)
				return
			}
			incoming <- d
		}
	}()
	receive := func(patience time.Duration) ([]byte, bool) {
		select {
		case d, ok := <-incoming:
			if !ok {
				fail("receive datagram: the connection ended")
			}
			return d, true
		case <-time.After(patience):
			return nil, false
		}
	}
	const askAgainAfter = 200 * time.Millisecond
	got := map[string]bool{}
	for len(got) < *datagrams {
		if d, ok := receive(askAgainAfter); ok {
			got[string(d)] = true
		} else if _, err := control.Write([]byte("again\n")); err != nil {
			fail("ask again: %v", err)
		}
	}
	for i := 0; i < *datagrams; i++ {
		if !got[fmt.Sprintf("server datagram %d", i)] {
			fail("datagram %d missing, got %v", i, got)
		}
	}
	messages := map[string]bool{}
	for i := 0; i < *streams; i++ {
		s, err := conn.AcceptUniStream(ctx)
		if err != nil {
			fail("accept uni stream: %v", err)
		}
		all, err := io.ReadAll(s)
		if err != nil {
			fail("read uni stream: %v", err)
		}
		messages[string(all)] = true
	}
	for i := 0; i < *streams; i++ {
		if !messages[string(message(i))] {
			fail("framed message %d missing", i)
		}
	}
	if line := <-replies; line != "{\"ok\":true}\n" {
		fail("reply %q", line)
	}
	echoes := map[string]bool{}
	echoed := func() bool { return echoes["echo:go up 0"] && echoes["echo:go up 1"] }
	for !echoed() {
		for i := 0; i < 2; i++ {
			if !echoes[fmt.Sprintf("echo:go up %d", i)] {
				if err := conn.SendMessage([]byte(fmt.Sprintf("go up %d", i))); err != nil {
					fail("send datagram: %v", err)
				}
			}
		}
		for !echoed() {
			d, ok := receive(askAgainAfter)
			if !ok {
				break
			}
			if text := string(d); strings.HasPrefix(text, "echo:") {
				if text != "echo:go up 0" && text != "echo:go up 1" {
					fail("unexpected echo %q", text)
				}
				echoes[text] = true
			}
		}
	}
	conn.CloseWithError(5, "go bye")
	fmt.Println("{\"ok\":true}")
}

func main() {
	if len(os.Args) < 2 {
		fail("usage: quicgo-peer server|client ...")
	}
	switch os.Args[1] {
	case "server":
		runServer(os.Args[2:])
	case "client":
		runClient(os.Args[2:])
	default:
		fail("unknown mode %q", os.Args[1])
	}
}
