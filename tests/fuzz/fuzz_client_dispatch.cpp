// Client dispatch fuzz target: the frames a server sends, read as the connection's read
// loop reads them, each handed to the client's dispatch (Accept, Pong, TunnelData,
// Disconnect, anything else). The input is the byte stream of frames. After each message
// the connection must show what it did: an Accept that unpacks assigns its address and
// ends the handshake wait, one that does not closes the connection, as a Disconnect does;
// a Pong is noted. Each input gets a connection of its own.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "client/core/client.h"
#include "client/core/connection.h"
#include "shared/kcp/session.h"
#include "shared/protocol/addr.h"
#include "shared/protocol/codec.h"
#include "tests/support/fake_stream.h"

using namespace veyra;
using protocol::Packet;
using protocol::PacketType;

namespace {

// The client and the shared session live as long as the process and are never destroyed: at
// exit the library's function-local statics (the error sentinels) may already be gone.
core::VeyraClient& client() {
  // No adapter is ever brought up: the dispatch alone is under test.
  static auto* c = new core::VeyraClient(
      Context::Background(),
      [](const IP&, const std::optional<IPNet>&, const std::optional<UDPAddr>&)
          -> Result<std::shared_ptr<tun::VeyraTunnel>> { return Fail("no adapter here"); });
  return *c;
}

// A fresh open connection for every input, so that no input depends on what an earlier
// one left behind. They all share one session, closed before the first input: the
// dispatch never reads or writes it (it only closes it, which a closed session ignores),
// and a closed session runs no threads. Dialing a session per input would cost a socket,
// two threads and the error-correction setup, most of an execution.
std::shared_ptr<core::VeyraConnection> freshConnection() {
  static auto* session = [] {
    auto s = kcp::DialWithOptions("127.0.0.1:9", 10, 3);
    if (!s) std::abort();
    (void)(*s)->Close();
    return new std::shared_ptr<kcp::UDPSession>(std::move(*s));
  }();
  return core::VeyraConnection::New(*session, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::ScriptedStream stream(std::vector<uint8_t>(data, data + size));
  const auto conn = freshConnection();
  for (;;) {
    Packet p;
    if (!p.ReadFrom(stream)) break;
    const PacketType type = p.Type;
    const std::vector<uint8_t> payload(p.Bytes().begin(), p.Bytes().end());
    const int64_t pongBefore = client().LastPongReceived();
    client().DispatchForTest(*conn, std::move(p));
    switch (type) {
      case PacketType::Accept: {
        const auto u = protocol::UnpackAddr(payload);
        if (u) {
          if (conn->IPAddress() != IP::FromBytes(u->addr)) std::abort();
          if (!conn->HandshakeChan().IsClosed()) std::abort();
        } else if (conn->Connected()) {
          std::abort();
        }
        break;
      }
      case PacketType::Disconnect:
        if (conn->Connected()) std::abort();
        break;
      case PacketType::Pong:
        if (client().LastPongReceived() < pongBefore || client().LastPongReceived() == 0) {
          std::abort();
        }
        break;
      default:
        break;
    }
    if (!conn->Connected()) break;  // the session is over: nothing more is read from it
  }
  return 0;
}
