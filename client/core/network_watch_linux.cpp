// rtnetlink: the kernel multicasts every IPv4 route change to RTMGRP_IPV4_ROUTE members.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "client/core/network_watch.h"
#include "shared/base/thread.h"

namespace veyra::core {

namespace {

// Whether a batch of rtnetlink messages holds a change of an IPv4 default route.
bool defaultRouteChanged(const uint8_t* data, size_t len) {
  // NLMSG_OK and NLMSG_NEXT limit the walk to the remaining length, so a truncated trailing
  // message ends the loop.
  for (auto* h = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(h, len);
       h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type != RTM_NEWROUTE && h->nlmsg_type != RTM_DELROUTE) continue;
    // A message too short to hold an rtmsg is skipped instead of being read past its end.
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_family == AF_INET && rt->rtm_dst_len == 0 && rt->rtm_table == RT_TABLE_MAIN) {
      return true;
    }
  }
  return false;
}

class NetlinkWatch final : public NetworkWatch {
 public:
  // Takes ownership of the socket and both pipe ends; the destructor closes all three.
  NetlinkWatch(int sock, int wake[2], std::function<void()> onChange)
      : sock_(sock), wakeRead_(wake[0]), wakeWrite_(wake[1]) {
    // The callback is moved into the thread's lambda, so it lives as long as the thread.
    thread_ = std::thread([this, cb = std::move(onChange)] {
      SetThreadName("netwatch");
      run(cb);
    });
  }
  ~NetlinkWatch() override {
    const char c = 0;
    (void)!::write(wakeWrite_, &c, 1);
    // The join comes before the descriptors are closed, so the thread never polls a closed
    // descriptor and onChange cannot run after the destructor returns.
    thread_.join();
    ::close(sock_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

 private:
  void run(const std::function<void()>& onChange) {
    alignas(nlmsghdr) std::array<uint8_t, 16384> buf;
    for (;;) {
      pollfd fds[2] = {{sock_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      // With no timeout, only a notification or the wake byte returns from poll; any other poll
      // error ends the thread without a callback.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake pipe is checked before the socket, so destruction wins over pending
      // notifications.
      if (fds[1].revents != 0) return;
      // MSG_DONTWAIT keeps a wake-up with nothing queued from blocking; EAGAIN just loops.
      const ssize_t n = ::recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        // ENOBUFS: the kernel dropped notifications; something changed, so say so.
        if (errno == ENOBUFS) onChange();
        continue;
      }
      if (defaultRouteChanged(buf.data(), static_cast<size_t>(n))) onChange();
    }
  }

  const int sock_;
  const int wakeRead_;
  const int wakeWrite_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<NetworkWatch>> WatchNetwork(std::function<void()> onChange) {
  const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return Fail(NewError("netlink socket: {}", std::strerror(errno)));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Joining the IPv4 route multicast group is what delivers route changes to this socket.
  sa.nl_groups = RTMGRP_IPV4_ROUTE;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    const int err = errno;
    ::close(sock);
    return Fail(NewError("netlink bind: {}", std::strerror(err)));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(sock);
    return Fail(NewError("pipe: {}", std::strerror(err)));
  }
  // From here the watch owns the socket and both pipe ends.
  return std::unique_ptr<NetworkWatch>(new NetlinkWatch(sock, wake, std::move(onChange)));
}

}  // namespace veyra::core
