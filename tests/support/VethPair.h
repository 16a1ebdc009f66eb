#pragma once

// A network cable between two network namespaces: a veth pair whose near end
// lies in the calling process's namespace and whose far end in the namespace
// of another process, with IPv4 addresses and the link state set on either
// end by the process of that end. Pulling the cable is bringing an end down:
// nothing crosses any more, and neither side is told. Header-only; needs
// CAP_NET_ADMIN in both namespaces (a test in a namespace of its own has it,
// see NetworkNamespace.h, and so has a process it starts that makes a
// namespace of its own).
//
// Each operation returns an empty text on success, else the reason.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VelkorTest {

namespace VethDetail {

// A netlink request built attribute by attribute, nested ones included.
struct Request {
    alignas(NLMSG_ALIGNTO) char buffer[1024] {};
    std::size_t length = 0;

    nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(buffer); }

    void* Append(const void* data, std::size_t size)
    {
        char* at = buffer + length;
        if (data != nullptr)
            std::memcpy(at, data, size);
        length += NLMSG_ALIGN(size);
        return at;
    }
    // Opens an attribute; its length is set by Close (nested) or at once.
    rtattr* Open(unsigned short type)
    {
        rtattr attribute {};
        attribute.rta_type = type;
        return static_cast<rtattr*>(Append(&attribute, sizeof attribute));
    }
    void Close(rtattr* attribute)
    {
        attribute->rta_len = static_cast<unsigned short>(buffer + length - reinterpret_cast<char*>(attribute));
    }
    void Attribute(unsigned short type, const void* data, std::size_t size)
    {
        rtattr* attribute = Open(type);
        Append(data, size);
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    }
};

inline std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// An ioctl on the interface of this namespace.
inline std::string InterfaceIoctl(unsigned long request, ifreq& interface, const char* what)
{
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return Errno("socket");
    const int result = ::ioctl(probe, request, &interface);
    const std::string failure = result == 0 ? std::string() : Errno(what);
    ::close(probe);
    return failure;
}

inline ifreq Interface(const std::string& name)
{
    ifreq interface {};
    std::strncpy(interface.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return interface;
}

inline void SetAddress(sockaddr& target, in_addr_t address)
{
    sockaddr_in ipv4 {};
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr.s_addr = address;
    std::memcpy(&target, &ipv4, sizeof ipv4);
}

} // namespace VethDetail

// Creates the pair: near here, far in the network namespace of process pid.
inline std::string CreateVethPair(const std::string& near, const std::string& far, pid_t pid)
{
    using namespace VethDetail;
    Request request;
    ifinfomsg link {};
    link.ifi_family = AF_UNSPEC;
    request.Append(nullptr, sizeof(nlmsghdr));
    request.Append(&link, sizeof link);
    request.Attribute(IFLA_IFNAME, near.c_str(), near.size() + 1);
    rtattr* linkInfo = request.Open(IFLA_LINKINFO);
    request.Attribute(IFLA_INFO_KIND, "veth", 5);
    rtattr* data = request.Open(IFLA_INFO_DATA);
    rtattr* peer = request.Open(VETH_INFO_PEER);
    request.Append(&link, sizeof link);
    request.Attribute(IFLA_IFNAME, far.c_str(), far.size() + 1);
    const std::uint32_t namespacePid = static_cast<std::uint32_t>(pid);
    request.Attribute(IFLA_NET_NS_PID, &namespacePid, sizeof namespacePid);
    request.Close(peer);
    request.Close(data);
    request.Close(linkInfo);
    nlmsghdr* header = request.Header();
    header->nlmsg_len = static_cast<std::uint32_t>(request.length);
    header->nlmsg_type = RTM_NEWLINK;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    header->nlmsg_seq = 1;

    const int route = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (route < 0)
        return Errno("netlink socket");
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    std::string failure;
    if (::sendto(route, request.buffer, request.length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        failure = Errno("netlink send");
    } else {
        alignas(NLMSG_ALIGNTO) char answer[1024];
        const ssize_t received = ::recv(route, answer, sizeof answer, 0);
        const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
        if (received < 0)
            failure = Errno("netlink receive");
        else if (received < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) || reply->nlmsg_type != NLMSG_ERROR)
            failure = "netlink: unexpected answer";
        else if (const int error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error; error != 0)
            failure = std::string("creating the veth pair: ") + std::strerror(-error);
    }
    ::close(route);
    return failure;
}

// Gives the interface of this namespace the IPv4 address with a /24 mask.
inline std::string SetInterfaceAddress(const std::string& name, const std::string& address)
{
    using namespace VethDetail;
    in_addr parsed {};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return "not an IPv4 address: " + address;
    ifreq interface = Interface(name);
    SetAddress(interface.ifr_addr, parsed.s_addr);
    if (std::string failure = InterfaceIoctl(SIOCSIFADDR, interface, "SIOCSIFADDR"); !failure.empty())
        return failure;
    interface = Interface(name);
    SetAddress(interface.ifr_netmask, htonl(0xffffff00u));
    return InterfaceIoctl(SIOCSIFNETMASK, interface, "SIOCSIFNETMASK");
}

// Brings the interface of this namespace up or down.
inline std::string SetInterfaceUp(const std::string& name, bool up)
{
    using namespace VethDetail;
    ifreq interface = Interface(name);
    if (std::string failure = InterfaceIoctl(SIOCGIFFLAGS, interface, "SIOCGIFFLAGS"); !failure.empty())
        return failure;
    if (up)
        interface.ifr_flags |= IFF_UP;
    else
        interface.ifr_flags &= ~IFF_UP;
    return InterfaceIoctl(SIOCSIFFLAGS, interface, "SIOCSIFFLAGS");
}

} // namespace VelkorTest
