// Erasure-coding speed for the transport bench: encode throughput of one 10+3 group of
// 1382-byte shards (the KCP bytes of full datagrams), ours or ISA-L's, in MB/s of data
// coded (10^6 bytes). The transport bench reports fec_vs_isal = ours / ISA-L.
//
// Thread safety: each call uses its own buffers; calls may run on any thread.
#pragma once

// Codes the same group over and over for about `seconds` seconds of wall time.
double FecEncodeMBps(bool isal, double seconds);
