/*
 * Builds rtnetlink request messages in a byte buffer and sends each over a fresh NETLINK_ROUTE
 * socket. A Request writes a header with a sequence number from a process-wide counter, then the
 * fixed body and the attributes. Run patches in the total length and sends the message. It then
 * reads answers until one with that sequence number is an error, an acknowledgement or a done
 * message. AddAddress and the link functions only fill in the body and the attributes.
 */
#include "adapter/linux/netlink.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace veyra::adapter::netlink {

namespace {

// The counter is shared by all threads, and fetch_add gives each request its own number, which is
// how its answer is recognised.
std::atomic<uint32_t> g_seq{1};

// One request message: header, fixed body, then attributes, each 4-byte aligned.
class Request {
 public:
  Request(uint16_t type, uint16_t flags) : buf_(NLMSG_HDRLEN, 0) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    // NLM_F_ACK makes the kernel answer even a success with an error message whose code is 0,
    // which exchange waits for.
    h.nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
    h.nlmsg_seq = g_seq.fetch_add(1);
    std::memcpy(buf_.data(), &h, sizeof h);
  }

  template <typename T>
  void Body(const T& body) {
    append(&body, sizeof body);
  }

  void Attr(uint16_t type, const void* data, size_t len) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    append(&a, sizeof a);  // 4 bytes: already aligned
    append(data, len);
  }

  // Sends the request and waits for the kernel's answer: 0 or a positive errno.
  int Run() {
    nlmsghdr h{};
    std::memcpy(&h, buf_.data(), sizeof h);
    // The length is known only once every part is appended, so it is written into the header here,
    // just before sending.
    h.nlmsg_len = static_cast<uint32_t>(buf_.size());
    std::memcpy(buf_.data(), &h, sizeof h);

    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    const int err = exchange(fd, h.nlmsg_seq);
    ::close(fd);
    return err;
  }

 private:
  void append(const void* data, size_t len) {
    const size_t at = buf_.size();
    // Each part is padded with zeros to a 4-byte boundary, so a 6-byte part takes 8 bytes.
    buf_.resize(at + NLMSG_ALIGN(len), 0);
    if (len > 0) std::memcpy(buf_.data() + at, data, len);
  }

  int exchange(int fd, uint32_t seq) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
      const ssize_t n = ::sendto(fd, buf_.data(), buf_.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
      if (n >= 0) break;
      if (errno != EINTR) return errno;
    }
    alignas(nlmsghdr) char answer[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      size_t left = static_cast<size_t>(n);
      for (auto* m = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(m, left);
           m = NLMSG_NEXT(m, left)) {
        // Answers to other requests are skipped. If this batch holds no matching message, recv is
        // called again.
        if (m->nlmsg_seq != seq) continue;
        if (m->nlmsg_type == NLMSG_ERROR) {
          if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EBADMSG;
          nlmsgerr e{};
          std::memcpy(&e, NLMSG_DATA(m), sizeof e);
          // The kernel reports a failure as a negative errno, so negating it gives the positive
          // errno this function returns.
          return -e.error;  // 0 is the acknowledgement
        }
        if (m->nlmsg_type == NLMSG_DONE) return 0;
      }
    }
  }

  std::vector<uint8_t> buf_;
};

}  // namespace

int AddAddress(int ifindex, std::span<const uint8_t> addr, int prefix_len, bool no_dad) {
  if (addr.size() != 4 && addr.size() != 16) return EINVAL;
  Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  ifaddrmsg ifa{};
  ifa.ifa_family = addr.size() == 4 ? AF_INET : AF_INET6;
  ifa.ifa_prefixlen = static_cast<uint8_t>(prefix_len);
  // no_dad is ignored for 4-byte addresses.
  ifa.ifa_flags = no_dad && addr.size() == 16 ? IFA_F_NODAD : 0;
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  ifa.ifa_index = static_cast<uint32_t>(ifindex);
  req.Body(ifa);
  // Local and peer address alike: an ordinary address with its prefix route, as
  // `ip addr add 10.8.0.2/24 dev X` makes it.
  req.Attr(IFA_LOCAL, addr.data(), addr.size());
  req.Attr(IFA_ADDRESS, addr.data(), addr.size());
  return req.Run();
}

namespace {

// A change to link ifindex: flags (in mask) are set or cleared.
Request linkChange(int ifindex, unsigned flags = 0, unsigned mask = 0) {
  Request req(RTM_NEWLINK, 0);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  ifi.ifi_flags = flags;
  // ifi_change limits which flag bits the kernel changes. With mask 0, as SetMTU uses it, no flag
  // is touched.
  ifi.ifi_change = mask;
  req.Body(ifi);
  return req;
}

}  // namespace

int SetMTU(int ifindex, uint32_t mtu) {
  Request req = linkChange(ifindex);
  req.Attr(IFLA_MTU, &mtu, sizeof mtu);
  return req.Run();
}

int SetLinkUp(int ifindex, bool up) { return linkChange(ifindex, up ? IFF_UP : 0, IFF_UP).Run(); }

}  // namespace veyra::adapter::netlink
