// kcppeer: a kcp-go peer configured exactly as the product configures its sessions
// (no cipher, FEC 10+3, SetNoDelay(1, 10, 2, 1), windows 4096, MTU 1390, ACK without
// delay, no write delay, 4 MiB socket buffers). Used by the interop tests and the
// transport benchmark.
//
// Modes:
//
//	kcppeer serve -listen 127.0.0.1:0 [-mode echo|sink]
//	    prints "LISTEN <addr>", then serves every session: echo writes back what it
//	    reads; sink reads an 8-byte little-endian length, that many bytes, and answers
//	    one byte.
//	kcppeer stream -connect <addr> -bytes N -seed S
//	    writes random messages of 1..3216 bytes (N bytes in all) while reading the echo,
//	    checks it byte for byte, prints "OK recovered=R parity=P fec_errs=E
//	    short=S in_errs=I kcp_in_errs=K": kcp-go's own counters of data shards rebuilt
//	    from FEC, parity shards received, wrong rebuilds, groups too short to rebuild, UDP
//	    read errors and segments its KCP refused.
//	kcppeer rtt -connect <addr> -n N -size B -warmup W
//	    W unmeasured round trips, then N ping-pongs of B-byte messages, prints
//	    "RTT <p50 ns> <p99 ns>".
//	kcppeer throughput -connect <addr> -n N -size B
//	    sends N messages of B bytes to a sink, prints "TPUT <messages per second>".
package main

import (
	"bytes"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"os"
	"sort"
	"sync/atomic"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

func configure(s *kcp.UDPSession) {
	s.SetNoDelay(1, 10, 2, 1)
	s.SetWindowSize(4096, 4096)
	s.SetMtu(1390)
	s.SetACKNoDelay(true)
	s.SetWriteDelay(false)
	s.SetReadBuffer(4194304)
	s.SetWriteBuffer(4194304)
}

func fail(format string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, "kcppeer: "+format+"\n", a...)
	os.Exit(1)
}

func serve(args []string) {
	fs := flag.NewFlagSet("serve", flag.ExitOnError)
	listen := fs.String("listen", "127.0.0.1:0", "address")
	mode := fs.String("mode", "echo", "echo or sink")
	fs.Parse(args)
	l, err := kcp.ListenWithOptions(*listen, nil, 10, 3)
	if err != nil {
		fail("listen: %v", err)
	}
	l.SetReadBuffer(4194304)
	l.SetWriteBuffer(4194304)
	fmt.Printf("LISTEN %s\n", l.Addr().String())
	os.Stdout.Sync()
	for {
		s, err := l.AcceptKCP()
		if err != nil {
			fail("accept: %v", err)
		}
		configure(s)
		if *mode == "sink" {
			go sink(s)
		} else {
			go echo(s)
		}
	}
}

func echo(s *kcp.UDPSession) {
	buf := make([]byte, 65536)
	for {
		n, err := s.Read(buf)
		if err != nil {
			return
		}
		if _, err := s.Write(buf[:n]); err != nil {
			return
		}
	}
}

func sink(s *kcp.UDPSession) {
	buf := make([]byte, 65536)
	for {
		var hdr [8]byte
		if _, err := io.ReadFull(s, hdr[:]); err != nil {
			return
		}
		left := int64(binary.LittleEndian.Uint64(hdr[:]))
		for left > 0 {
			chunk := buf
			if int64(len(chunk)) > left {
				chunk = chunk[:left]
			}
			n, err := s.Read(chunk)
			if err != nil {
				return
			}
			left -= int64(n)
		}
		if _, err := s.Write([]byte{1}); err != nil {
			return
		}
	}
}

func dial(addr string) *kcp.UDPSession {
	s, err := kcp.DialWithOptions(addr, nil, 10, 3)
	if err != nil {
		fail("dial: %v", err)
	}
	configure(s)
	return s
}

func stream(args []string) {
	fs := flag.NewFlagSet("stream", flag.ExitOnError)
	addr := fs.String("connect", "", "address")
	total := fs.Int("bytes", 4<<20, "bytes to send")
	seed := fs.Int64("seed", 1, "seed")
	fs.Parse(args)
	s := dial(*addr)
	rng := rand.New(rand.NewSource(*seed))
	msgs := make(chan []byte, 1<<16)
	go func() {
		sent := 0
		for sent < *total {
			m := make([]byte, 1+rng.Intn(3216))
			rng.Read(m)
			if _, err := s.Write(m); err != nil {
				fail("write: %v", err)
			}
			msgs <- m
			sent += len(m)
		}
		close(msgs)
	}()
	var got int64
	done := make(chan struct{})
	go func() {
		select {
		case <-done:
		case <-time.After(240 * time.Second):
			fail("timed out after %d bytes", atomic.LoadInt64(&got))
		}
	}()
	for m := range msgs {
		back := make([]byte, len(m))
		if _, err := io.ReadFull(s, back); err != nil {
			fail("read: %v", err)
		}
		if !bytes.Equal(back, m) {
			fail("echo differs after %d bytes", atomic.LoadInt64(&got))
		}
		atomic.AddInt64(&got, int64(len(m)))
	}
	close(done)
	snmp := kcp.DefaultSnmp.Copy()
	fmt.Printf("OK recovered=%d parity=%d fec_errs=%d short=%d in_errs=%d kcp_in_errs=%d\n",
		snmp.FECRecovered, snmp.FECParityShards, snmp.FECErrs, snmp.FECShortShards, snmp.InErrs,
		snmp.KCPInErrors)
	s.Close()
}

func rtt(args []string) {
	fs := flag.NewFlagSet("rtt", flag.ExitOnError)
	addr := fs.String("connect", "", "address")
	n := fs.Int("n", 10000, "round trips")
	size := fs.Int("size", 100, "message size")
	warmup := fs.Int("warmup", 100, "unmeasured round trips first")
	fs.Parse(args)
	s := dial(*addr)
	msg := make([]byte, *size)
	back := make([]byte, *size)
	var samples []int64
	for i := 0; i < *n+*warmup; i++ {
		start := time.Now()
		if _, err := s.Write(msg); err != nil {
			fail("write: %v", err)
		}
		if _, err := io.ReadFull(s, back); err != nil {
			fail("read: %v", err)
		}
		if i >= *warmup { // warm-up excluded
			samples = append(samples, time.Since(start).Nanoseconds())
		}
	}
	sort.Slice(samples, func(a, b int) bool { return samples[a] < samples[b] })
	fmt.Printf("RTT %d %d\n", samples[len(samples)/2], samples[len(samples)*99/100])
	s.Close()
}

func throughput(args []string) {
	fs := flag.NewFlagSet("throughput", flag.ExitOnError)
	addr := fs.String("connect", "", "address")
	n := fs.Int("n", 100000, "messages")
	size := fs.Int("size", 1350, "message size")
	fs.Parse(args)
	s := dial(*addr)
	var hdr [8]byte
	binary.LittleEndian.PutUint64(hdr[:], uint64(*n)*uint64(*size))
	msg := make([]byte, *size)
	start := time.Now()
	if _, err := s.Write(hdr[:]); err != nil {
		fail("write: %v", err)
	}
	for i := 0; i < *n; i++ {
		if _, err := s.Write(msg); err != nil {
			fail("write: %v", err)
		}
	}
	var ack [1]byte
	if _, err := io.ReadFull(s, ack[:]); err != nil {
		fail("read: %v", err)
	}
	secs := time.Since(start).Seconds()
	fmt.Printf("TPUT %.0f\n", float64(*n)/secs)
	s.Close()
}

func main() {
	if len(os.Args) < 2 {
		fail("usage: kcppeer serve|stream|rtt|throughput [flags]")
	}
	switch os.Args[1] {
	case "serve":
		serve(os.Args[2:])
	case "stream":
		stream(os.Args[2:])
	case "rtt":
		rtt(os.Args[2:])
	case "throughput":
		throughput(os.Args[2:])
	default:
		fail("unknown mode %q", os.Args[1])
	}
}
