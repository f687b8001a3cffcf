// Our stand-in for the Wintun driver's user-mode library (wintun.dll), built by this
// project. It exports the functions the program's binding looks up (and WintunSetLogger),
// with the calling shapes the binding uses (adapter/wintun/functions.h), and plays the
// driver with
// in-memory rings: no network adapter appears in the system. Tests drive the driver's side
// through the extra Veyra* exports (control.h): inject a received packet, take a sent one,
// make the next call of a function fail with a chosen last-error code, count calls, list
// adapters, leave an adapter behind as a crashed run would.
//
// An adapter left by a run that ended without closing it has no owner: closing any handle
// opened on it removes it (the binding's clean-up at start does exactly that).
//
// A build without the official library holds this file instead, so the program starts
// and gets as far as the system lets an adapter without a driver go.
//
// Conventions kept as a driver library keeps them: a function that succeeds leaves the
// thread's last-error code as it found it; one that fails sets it. Every handle handed in
// is checked against the handles issued; a call with any other handle, and a session ended
// while another thread is inside one of its ring calls, is counted as misuse so that tests
// can catch a binding that gets its lifetimes wrong.
//
// The rings as a port for tests in another process: with VEYRA_WINTUN_STANDIN_PORT set to
// "<IPv4 address>:<port>", each session start sends an empty UDP datagram there (so the
// test learns where the adapter is), every packet the binding sends goes there as one
// datagram, and every datagram from there is queued on the newest session's receive ring,
// as if the system had sent it into the adapter.
//
// Thread safety: every export may be called from any thread (one lock guards the state).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#ifdef VEYRA_STANDIN_WITHOUT_GET_LUID
// A variant with one export missing, for the binding's lookup test.
#define LUID_EXPORT extern "C"
#else
#define LUID_EXPORT extern "C" __declspec(dllexport)
#endif
#define STANDIN_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr DWORD kMinRing = 0x20000;    // 128 KiB
constexpr DWORD kMaxRing = 0x4000000;  // 64 MiB
constexpr DWORD kMaxPacket = 0xFFFF;
constexpr ULONG64 kIfTypePropVirtual = 53;

enum class SlotState { Padding, Ready, HandedOut, Allocated, Sent, Done };

struct Slot {
  uint64_t pos = 0;   // start, counted from the ring's first byte ever used
  uint32_t span = 0;  // bytes taken in the ring
  uint32_t size = 0;  // packet bytes
  SlotState state = SlotState::Padding;
};

// One ring: packets lie contiguously in a buffer of the session's capacity; space comes
// back in order, when the oldest packet is done with.
class Ring {
 public:
  bool Init(DWORD capacity) {
    mem_ = static_cast<BYTE*>(
        VirtualAlloc(nullptr, capacity, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    cap_ = capacity;
    return mem_ != nullptr;
  }
  void Free() {
    if (mem_ != nullptr) VirtualFree(mem_, 0, MEM_RELEASE);
    mem_ = nullptr;
    slots.clear();
  }

  BYTE* Reserve(DWORD size, SlotState state) {
    const uint32_t need = (size + 3u) & ~3u;
    const uint64_t off = end_ % cap_;
    const uint32_t pad = off + need > cap_ ? static_cast<uint32_t>(cap_ - off) : 0;
    if (end_ + pad + need - begin_ > cap_) return nullptr;
    if (pad > 0) {
      slots.push_back({end_, pad, 0, SlotState::Padding});
      end_ += pad;
    }
    slots.push_back({end_, need, size, state});
    BYTE* p = At(slots.back());
    end_ += need;
    return p;
  }

  BYTE* At(const Slot& s) const { return mem_ + s.pos % cap_; }

  Slot* Find(const BYTE* p, SlotState state) {
    for (Slot& s : slots) {
      if (s.state == state && At(s) == p) return &s;
    }
    return nullptr;
  }

  // Gives the space of finished packets at the front back.
  void Trim() {
    while (!slots.empty() &&
           (slots.front().state == SlotState::Done || slots.front().state == SlotState::Padding)) {
      begin_ = slots.front().pos + slots.front().span;
      slots.pop_front();
    }
    if (slots.empty()) begin_ = end_;
  }

  std::deque<Slot> slots;

 private:
  BYTE* mem_ = nullptr;
  uint64_t cap_ = 0;
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
};

struct Session;

struct Device {
  std::wstring name;
  std::wstring type;
  ::GUID guid{};
  bool guid_requested = false;
  ULONG64 luid = 0;
  bool alive = true;
  bool orphan = false;  // left by a run that ended: the next handle closed on it removes it
  Session* session = nullptr;
};

struct AdapterHandle {
  Device* device = nullptr;
  bool owner = false;  // made by WintunCreateAdapter: closing it removes the adapter
};

struct Session {
  Device* device = nullptr;
  Ring rx;  // system -> program
  Ring tx;  // program -> system
  HANDLE event = nullptr;
};

using Logger = void(CALLBACK*)(int level, DWORD64 timestamp, const WCHAR* message);

struct State {
  SRWLOCK lock = SRWLOCK_INIT;
  std::vector<Device*> devices;  // never freed: a stale handle may still name one
  std::vector<AdapterHandle*> adapters;
  std::vector<Session*> sessions;
  std::map<std::string, DWORD> calls;
  std::map<std::string, DWORD> failures;
  DWORD misuse = 0;
  DWORD created = 0;
  ULONG64 next_index = 0x100;
  Logger logger = nullptr;

  SRWLOCK call_lock = SRWLOCK_INIT;
  std::map<const void*, int> in_call;  // ring calls in progress, by session handle

  int AliveDevices() const {
    return static_cast<int>(
        std::count_if(devices.begin(), devices.end(), [](const Device* d) { return d->alive; }));
  }
};

State& state() {
  static State* s = new State;  // outlives every other static: calls may come at exit
  return *s;
}

// One export call: takes the lock, counts the call, takes a pending failure, and keeps the
// thread's last-error code unless the call fails.
class Call {
 public:
  explicit Call(const char* fn) : saved_(GetLastError()) {
    AcquireSRWLockExclusive(&state().lock);
    ++state().calls[fn];
    auto it = state().failures.find(fn);
    if (it != state().failures.end()) {
      fail_ = it->second;
      state().failures.erase(it);
    }
  }
  ~Call() {
    ReleaseSRWLockExclusive(&state().lock);
    SetLastError(saved_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // True when this call was told to fail; the code is then the thread's last error.
  bool Injected() {
    if (fail_ == 0) return false;
    saved_ = fail_;
    return true;
  }
  void Error(DWORD code) { saved_ = code; }
  void Misuse() {
    ++state().misuse;
    saved_ = ERROR_INVALID_HANDLE;
  }

 private:
  DWORD saved_;
  DWORD fail_ = 0;
};

// Marks a ring call in progress on a session, for the check in WintunEndSession.
class InCall {
 public:
  explicit InCall(const void* session) : session_(session) { Add(1); }
  ~InCall() { Add(-1); }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;

 private:
  void Add(int d) {
    AcquireSRWLockExclusive(&state().call_lock);
    if ((state().in_call[session_] += d) == 0) state().in_call.erase(session_);
    ReleaseSRWLockExclusive(&state().call_lock);
  }
  const void* session_;
};

int callsInProgress(const void* session) {
  AcquireSRWLockExclusive(&state().call_lock);
  auto it = state().in_call.find(session);
  const int n = it == state().in_call.end() ? 0 : it->second;
  ReleaseSRWLockExclusive(&state().call_lock);
  return n;
}

AdapterHandle* findAdapter(const void* h) {
  for (AdapterHandle* a : state().adapters) {
    if (a == h && a->device->alive) return a;
  }
  return nullptr;
}

Session* findSession(const void* h) {
  for (Session* s : state().sessions) {
    if (s == h) return s;
  }
  return nullptr;
}

Device* findDevice(ULONG64 luid) {
  for (Device* d : state().devices) {
    if (d->alive && d->luid == luid) return d;
  }
  return nullptr;
}

// Tests in another process (the program started end to end) read what is left here.
void writeReport() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"VEYRA_WINTUN_STANDIN_REPORT", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  char line[128];
  const int len = wsprintfA(line, "adapters=%d created=%lu misuse=%lu\r\n", state().AliveDevices(),
                            state().created, state().misuse);
  HANDLE f = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(f, line, static_cast<DWORD>(len), &written, nullptr);
  CloseHandle(f);
}

// The packet port (see the top of the file); sock is INVALID_SOCKET while none is open.
struct PacketPort {
  SOCKET sock = INVALID_SOCKET;
};
PacketPort& packetPort() {
  static PacketPort* p = new PacketPort;  // as state(): calls may come at exit
  return *p;
}

// Datagrams from the test into the newest session's receive ring; the rest is dropped.
DWORD WINAPI packetPortReader(void*) {
  std::vector<char> buf(kMaxPacket + 1);
  const SOCKET sock = packetPort().sock;
  for (;;) {
    const int n = recv(sock, buf.data(), static_cast<int>(buf.size()), 0);
    if (n == SOCKET_ERROR) {
      // An earlier datagram found no listener: the test is not there yet or any more.
      if (WSAGetLastError() == WSAECONNRESET) continue;
      return 0;
    }
    if (n <= 0 || static_cast<DWORD>(n) > kMaxPacket) continue;
    AcquireSRWLockExclusive(&state().lock);
    if (!state().sessions.empty()) {
      Session* s = state().sessions.back();
      if (BYTE* p = s->rx.Reserve(static_cast<DWORD>(n), SlotState::Ready)) {
        std::memcpy(p, buf.data(), static_cast<size_t>(n));
        SetEvent(s->event);
      }
    }
    ReleaseSRWLockExclusive(&state().lock);
  }
}

// Opens the packet port on the first session start when the variable names one, and
// announces the session. Called with the state lock held.
void announceSession() {
  PacketPort& port = packetPort();
  if (port.sock == INVALID_SOCKET) {
    char text[64];
    const DWORD n = GetEnvironmentVariableA("VEYRA_WINTUN_STANDIN_PORT", text, sizeof text);
    if (n == 0 || n >= sizeof text) return;
    char* colon = std::strrchr(text, ':');
    if (colon == nullptr) return;
    *colon = '\0';
    sockaddr_in to{};
    to.sin_family = AF_INET;
    const long number = std::strtol(colon + 1, nullptr, 10);
    if (number <= 0 || number > 65535 || inet_pton(AF_INET, text, &to.sin_addr) != 1) return;
    to.sin_port = htons(static_cast<u_short>(number));
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
    const SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) return;
    if (connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      closesocket(sock);
      return;
    }
    port.sock = sock;
    HANDLE reader = CreateThread(nullptr, 0, packetPortReader, nullptr, 0, nullptr);
    if (reader == nullptr) {
      closesocket(sock);
      port.sock = INVALID_SOCKET;
      return;
    }
    CloseHandle(reader);
  }
  send(port.sock, "", 0, 0);
}

void endSession(Session* s) {
  s->rx.Free();
  s->tx.Free();
  CloseHandle(s->event);
  s->device->session = nullptr;
  auto& v = state().sessions;
  v.erase(std::remove(v.begin(), v.end(), s), v.end());
  delete s;
}

bool validName(const WCHAR* s) { return s != nullptr && s[0] != L'\0' && wcslen(s) < 128; }

}  // namespace

STANDIN_EXPORT void* WINAPI WintunCreateAdapter(const WCHAR* name, const WCHAR* tunnel_type,
                                                const ::GUID* requested) {
  Call c("WintunCreateAdapter");
  if (c.Injected()) return nullptr;
  if (!validName(name) || !validName(tunnel_type)) {
    c.Error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (requested != nullptr) {
    for (const Device* d : state().devices) {
      if (d->alive && std::memcmp(&d->guid, requested, sizeof(::GUID)) == 0) {
        c.Error(ERROR_ALREADY_EXISTS);
        return nullptr;
      }
    }
  }
  auto* d = new Device;
  d->name = name;
  d->type = tunnel_type;
  const ULONG64 index = state().next_index++;
  if (requested != nullptr) {
    d->guid = *requested;
    d->guid_requested = true;
  } else {
    d->guid = ::GUID{0x5eed0000u | static_cast<unsigned long>(index & 0xffff),
                     0x57a7,
                     0x1d1e,
                     {0x80, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(index)}};
  }
  // NET_LUID: reserved (24 bits), NetLuidIndex (24 bits), IfType (16 bits).
  d->luid = kIfTypePropVirtual << 48 | (index & 0xffffff) << 24;
  state().devices.push_back(d);
  auto* a = new AdapterHandle{d, true};
  state().adapters.push_back(a);
  ++state().created;
  writeReport();
  return a;
}

STANDIN_EXPORT void* WINAPI WintunOpenAdapter(const WCHAR* name) {
  Call c("WintunOpenAdapter");
  if (c.Injected()) return nullptr;
  for (Device* d : state().devices) {
    if (d->alive && name != nullptr && d->name == name) {
      auto* a = new AdapterHandle{d, false};
      state().adapters.push_back(a);
      return a;
    }
  }
  c.Error(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

STANDIN_EXPORT void WINAPI WintunCloseAdapter(void* adapter) {
  Call c("WintunCloseAdapter");
  AdapterHandle* a = findAdapter(adapter);
  if (a == nullptr) return c.Misuse();
  if (c.Injected()) return;
  if (a->owner || a->device->orphan) {
    if (a->device->session != nullptr) {
      // The program must end its session first.
      ++state().misuse;
      endSession(a->device->session);
    }
    a->device->alive = false;
  }
  auto& v = state().adapters;
  v.erase(std::remove(v.begin(), v.end(), a), v.end());
  delete a;
  writeReport();
}

STANDIN_EXPORT BOOL WINAPI WintunDeleteDriver() {
  Call c("WintunDeleteDriver");
  if (c.Injected()) return FALSE;
  if (state().AliveDevices() > 0) {
    c.Error(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  return TRUE;
}

LUID_EXPORT void WINAPI WintunGetAdapterLUID(void* adapter, ULONG64* luid) {
  Call c("WintunGetAdapterLUID");
  AdapterHandle* a = findAdapter(adapter);
  if (a == nullptr) return c.Misuse();
  if (c.Injected()) return;
  *luid = a->device->luid;
}

STANDIN_EXPORT DWORD WINAPI WintunGetRunningDriverVersion() {
  Call c("WintunGetRunningDriverVersion");
  if (c.Injected()) return 0;
  return 0x00010000;  // the stand-in's own version, 1.0
}

STANDIN_EXPORT void WINAPI WintunSetLogger(Logger logger) {
  Call c("WintunSetLogger");
  state().logger = logger;
}

STANDIN_EXPORT void* WINAPI WintunStartSession(void* adapter, DWORD capacity) {
  Call c("WintunStartSession");
  AdapterHandle* a = findAdapter(adapter);
  if (a == nullptr) {
    c.Misuse();
    return nullptr;
  }
  if (c.Injected()) return nullptr;
  if (capacity < kMinRing || capacity > kMaxRing || (capacity & (capacity - 1)) != 0) {
    c.Error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (a->device->session != nullptr) {
    c.Error(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  auto* s = new Session;
  s->device = a->device;
  s->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (s->event == nullptr || !s->rx.Init(capacity) || !s->tx.Init(capacity)) {
    s->rx.Free();
    s->tx.Free();
    if (s->event != nullptr) CloseHandle(s->event);
    delete s;
    c.Error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  a->device->session = s;
  state().sessions.push_back(s);
  announceSession();
  return s;
}

STANDIN_EXPORT void WINAPI WintunEndSession(void* session) {
  Call c("WintunEndSession");
  Session* s = findSession(session);
  if (s == nullptr) return c.Misuse();
  if (callsInProgress(session) > 0) ++state().misuse;
  if (c.Injected()) return;
  endSession(s);
}

STANDIN_EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* session) {
  InCall in(session);
  Call c("WintunGetReadWaitEvent");
  Session* s = findSession(session);
  if (s == nullptr) {
    c.Misuse();
    return nullptr;
  }
  if (c.Injected()) return nullptr;
  return s->event;
}

STANDIN_EXPORT BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
  InCall in(session);
  Call c("WintunReceivePacket");
  Session* s = findSession(session);
  if (s == nullptr) {
    c.Misuse();
    return nullptr;
  }
  if (c.Injected()) return nullptr;
  BYTE* found = nullptr;
  bool more = false;
  for (Slot& slot : s->rx.slots) {
    if (slot.state != SlotState::Ready) continue;
    if (found == nullptr) {
      slot.state = SlotState::HandedOut;
      *size = slot.size;
      found = s->rx.At(slot);
    } else {
      more = true;
      break;
    }
  }
  if (!more) ResetEvent(s->event);
  if (found == nullptr) c.Error(ERROR_NO_MORE_ITEMS);
  return found;
}

STANDIN_EXPORT void WINAPI WintunReleaseReceivePacket(void* session, const BYTE* packet) {
  InCall in(session);
  Call c("WintunReleaseReceivePacket");
  Session* s = findSession(session);
  if (s == nullptr) return c.Misuse();
  if (c.Injected()) return;
  Slot* slot = s->rx.Find(packet, SlotState::HandedOut);
  if (slot == nullptr) {
    ++state().misuse;
    return c.Error(ERROR_INVALID_PARAMETER);
  }
  slot->state = SlotState::Done;
  s->rx.Trim();
}

STANDIN_EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size) {
  InCall in(session);
  Call c("WintunAllocateSendPacket");
  Session* s = findSession(session);
  if (s == nullptr) {
    c.Misuse();
    return nullptr;
  }
  if (c.Injected()) return nullptr;
  if (size == 0 || size > kMaxPacket) {
    c.Error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  BYTE* p = s->tx.Reserve(size, SlotState::Allocated);
  if (p == nullptr) c.Error(ERROR_BUFFER_OVERFLOW);
  return p;
}

STANDIN_EXPORT void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
  InCall in(session);
  Call c("WintunSendPacket");
  Session* s = findSession(session);
  if (s == nullptr) return c.Misuse();
  Slot* slot = s->tx.Find(packet, SlotState::Allocated);
  if (slot == nullptr) {
    ++state().misuse;
    return c.Error(ERROR_INVALID_PARAMETER);
  }
  if (c.Injected()) {
    slot->state = SlotState::Done;  // dropped
    s->tx.Trim();
    return;
  }
  slot->state = SlotState::Sent;
  if (packetPort().sock != INVALID_SOCKET) {
    send(packetPort().sock, reinterpret_cast<const char*>(packet), static_cast<int>(slot->size), 0);
    slot->state = SlotState::Done;
    s->tx.Trim();
  }
}

// The control interface (control.h).

STANDIN_EXPORT DWORD WINAPI VeyraStandinInjectPacket(ULONG64 luid, const BYTE* packet, DWORD size) {
  Call c("VeyraStandinInjectPacket");
  Device* d = findDevice(luid);
  if (d == nullptr || d->session == nullptr) return ERROR_NOT_FOUND;
  if (size == 0 || size > kMaxPacket) return ERROR_INVALID_PARAMETER;
  BYTE* p = d->session->rx.Reserve(size, SlotState::Ready);
  if (p == nullptr) return ERROR_BUFFER_OVERFLOW;
  std::memcpy(p, packet, size);
  SetEvent(d->session->event);
  return ERROR_SUCCESS;
}

STANDIN_EXPORT ULONG64 WINAPI VeyraStandinLeaveAdapter(const WCHAR* name, const WCHAR* tunnel_type,
                                                       const ::GUID* guid) {
  Call c("VeyraStandinLeaveAdapter");
  if (!validName(name) || !validName(tunnel_type)) return 0;
  auto* d = new Device;
  d->name = name;
  d->type = tunnel_type;
  const ULONG64 index = state().next_index++;
  if (guid != nullptr) {
    d->guid = *guid;
    d->guid_requested = true;
  }
  d->luid = kIfTypePropVirtual << 48 | (index & 0xffffff) << 24;
  d->orphan = true;
  state().devices.push_back(d);
  writeReport();
  return d->luid;
}

STANDIN_EXPORT DWORD WINAPI VeyraStandinTakeSentPacket(ULONG64 luid, BYTE* buf, DWORD capacity,
                                                       DWORD* size) {
  Call c("VeyraStandinTakeSentPacket");
  Device* d = findDevice(luid);
  if (d == nullptr || d->session == nullptr) return ERROR_NOT_FOUND;
  Ring& tx = d->session->tx;
  tx.Trim();
  if (tx.slots.empty() || tx.slots.front().state != SlotState::Sent) return ERROR_NO_MORE_ITEMS;
  Slot& slot = tx.slots.front();
  *size = slot.size;
  if (slot.size > capacity) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buf, tx.At(slot), slot.size);
  slot.state = SlotState::Done;
  tx.Trim();
  return ERROR_SUCCESS;
}

STANDIN_EXPORT VOID WINAPI VeyraStandinFailNextCall(const char* function, DWORD last_error) {
  Call c("VeyraStandinFailNextCall");
  if (last_error == 0) {
    state().failures.erase(function);
  } else {
    state().failures[function] = last_error;
  }
}

STANDIN_EXPORT DWORD WINAPI VeyraStandinCallCount(const char* function) {
  Call c("VeyraStandinCallCount");
  auto it = state().calls.find(function);
  return it == state().calls.end() ? 0 : it->second;
}

STANDIN_EXPORT DWORD WINAPI VeyraStandinAdapterCount() {
  Call c("VeyraStandinAdapterCount");
  return static_cast<DWORD>(state().AliveDevices());
}

STANDIN_EXPORT DWORD WINAPI VeyraStandinMisuseCount() {
  Call c("VeyraStandinMisuseCount");
  return state().misuse;
}

STANDIN_EXPORT DWORD WINAPI VeyraStandinDescribeAdapter(ULONG64 luid, WCHAR* name, DWORD name_chars,
                                                        WCHAR* type, DWORD type_chars, ::GUID* guid,
                                                        BOOL* guid_requested) {
  Call c("VeyraStandinDescribeAdapter");
  Device* d = findDevice(luid);
  if (d == nullptr) return ERROR_NOT_FOUND;
  auto copy = [](const std::wstring& from, WCHAR* to, DWORD chars) {
    if (to == nullptr || chars == 0) return;
    const size_t n = std::min<size_t>(from.size(), chars - 1);
    std::memcpy(to, from.data(), n * sizeof(WCHAR));
    to[n] = L'\0';
  };
  copy(d->name, name, name_chars);
  copy(d->type, type, type_chars);
  if (guid != nullptr) *guid = d->guid;
  if (guid_requested != nullptr) *guid_requested = d->guid_requested ? TRUE : FALSE;
  return ERROR_SUCCESS;
}
