// Sockets: kept from child programs, UDP without connection-reset reports,
// TCP keepalive and its bound, and the system's table of UDP endpoints
// with their owners.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows_handle.hpp"
#include "platform/windows_text.hpp"

#ifndef SIO_UDP_CONNRESET  // not in every SDK's headers
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
// Per-socket keepalive options as the Windows SDK's ws2ipdef.h numbers them
// (TCP_KEEPIDLE is TCP_KEEPALIVE there); MinGW-w64's headers lack them.
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif
// The bound, in seconds, on how long TCP retransmits unacknowledged data
// before it ends the connection (Vista and later), as ws2ipdef.h numbers it.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

namespace kestrune::platform {

void keepFromChildren(std::uintptr_t nativeHandle) {
    SetHandleInformation(reinterpret_cast<HANDLE>(nativeHandle), HANDLE_FLAG_INHERIT, 0);
}

bool prepareUdpSocket(std::uintptr_t nativeHandle) {
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(nativeHandle), HANDLE_FLAG_INHERIT, 0)) return false;
    BOOL report = FALSE;
    DWORD returned = 0;
    return WSAIoctl(static_cast<SOCKET>(nativeHandle), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
                    &returned, nullptr, nullptr) == 0;
}

KeepAliveOutcome keepAlive(std::uintptr_t nativeHandle, int idleSeconds, int intervalSeconds, int count) {
    const auto sock = static_cast<SOCKET>(nativeHandle);
    const auto set = [sock](int level, int name, DWORD value) {
        return setsockopt(sock, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
    };
    // Windows retransmits unacknowledged data with a time-out that doubles
    // from the measured round trip, so how long it keeps trying depends on
    // the path; keepalive probes wait while data is outstanding. TCP_MAXRT
    // bounds it by the same span as Linux's TCP_USER_TIMEOUT.
    const bool bounded = set(IPPROTO_TCP, TCP_MAXRT, static_cast<DWORD>(idleSeconds + intervalSeconds * count));
    KeepAliveOutcome out;
    // Windows 10 1709 and later take idle and interval (seconds) as socket
    // options, and the count from 1703 on (Microsoft's IPPROTO_TCP socket
    // options page). Earlier systems refuse TCP_KEEPIDLE with WSAENOPROTOOPT.
    if (set(SOL_SOCKET, SO_KEEPALIVE, TRUE) && set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<DWORD>(idleSeconds)) &&
        set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<DWORD>(intervalSeconds))) {
        out.via = KeepAliveWay::options;
        out.complete = set(IPPROTO_TCP, TCP_KEEPCNT, static_cast<DWORD>(count)) && bounded;
        return out;
    }
    // Earlier systems: the per-connection values in milliseconds, with the
    // system's fixed count of 10 probes (Vista and later); onoff 1 turns
    // keepalive on as SO_KEEPALIVE does.
    tcp_keepalive values{1, static_cast<u_long>(idleSeconds) * 1000UL, static_cast<u_long>(intervalSeconds) * 1000UL};
    DWORD returned = 0;
    if (WSAIoctl(sock, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) == 0) {
        out.via = KeepAliveWay::ioctl;
        out.complete = bounded;
        return out;
    }
    set(SOL_SOCKET, SO_KEEPALIVE, FALSE);
    return out;
}

// Windows' rule ("Sharing Transport Addresses", enhanced socket security
// since Windows Server 2003): a plain bind of 127.0.0.1:P over a plain bind
// of the wildcard address by the same user is granted, and the later socket
// takes the datagrams sent to 127.0.0.1:P.
bool bindRefusesSharedPort() { return false; }

// Windows Defender Firewall's notification ("Windows Defender Firewall has
// blocked some features of this app") comes on a program's first bind that
// can receive from outside; the answer becomes an inbound rule for the
// executable. Binds of 127.0.0.1 and ::1 never bring it up.
bool wildcardBindMayAsk() { return true; }

namespace {

// One family's table, UDP_TABLE_BASIC: MIB_UDPTABLE for AF_INET,
// MIB_UDP6TABLE for AF_INET6. The table may grow between the call that
// sizes it and the call that fills it; a few tries cover that.
std::optional<std::vector<std::byte>> readUdpTable(ULONG family, UDP_TABLE_CLASS kind = UDP_TABLE_BASIC) {
    constexpr int tries = 4;
    // Most machines' tables fit at once: one call instead of two.
    constexpr std::size_t rowsAtFirst = 128;
    constexpr std::size_t slackRows = 16;
    std::vector<std::byte> buffer(sizeof(MIB_UDP6TABLE) + rowsAtFirst * sizeof(MIB_UDP6ROW));
    for (int i = 0; i < tries; ++i) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD result = GetExtendedUdpTable(buffer.data(), &size, FALSE, family, kind, 0);
        if (result == NO_ERROR) return buffer;
        if (result != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
        // Room for a few more rows than asked for, in case the table grows.
        buffer.assign(size + slackRows * sizeof(MIB_UDP6ROW), std::byte{});
    }
    return std::nullopt;
}

// The rows of a table that readUdpTable filled, as the table's own structure
// lays them out (with any padding); nullopt when its count does not fit the
// buffer. The buffer comes from operator new, aligned for any row type.
template <class Table, class Row = std::remove_extent_t<decltype(Table::table)>>
std::optional<std::span<const Row>> tableRows(const std::vector<std::byte>& buffer) {
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    const std::size_t header = offsetof(Table, table);
    if (buffer.size() < header || table->dwNumEntries > (buffer.size() - header) / sizeof(Row)) return std::nullopt;
    return std::span<const Row>(table->table, table->dwNumEntries);
}

// Addresses are in network order, and so is the port, in the low 16 bits
// of dwLocalPort.
template <class Row>
UdpEndpoint endpointOf(const Row& row) {
    UdpEndpoint e;
    e.v6 = sizeof row.dwLocalAddr == 16;
    std::memcpy(e.address.data(), &row.dwLocalAddr, sizeof row.dwLocalAddr);
    e.port = ntohs(static_cast<u_short>(row.dwLocalPort & 0xFFFF));
    return e;
}

template <class Table>
std::optional<std::vector<UdpEndpoint>> endpointsOf(const std::vector<std::byte>& buffer) {
    const auto rows = tableRows<Table>(buffer);
    if (!rows) return std::nullopt;
    std::vector<UdpEndpoint> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(endpointOf(row));
    return out;
}

}  // namespace

std::optional<std::vector<UdpEndpoint>> udpEndpoints(bool v6) {
    const auto buffer = readUdpTable(v6 ? AF_INET6 : AF_INET);
    if (!buffer) return std::nullopt;
    return v6 ? endpointsOf<MIB_UDP6TABLE>(*buffer) : endpointsOf<MIB_UDPTABLE>(*buffer);
}

namespace {

std::string imageName(DWORD pid) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process.h == nullptr) return {};
    std::wstring name(32768, L'\0');
    DWORD size = static_cast<DWORD>(name.size());
    if (!QueryFullProcessImageNameW(process.h, 0, name.data(), &size)) return {};
    name.resize(size);
    return narrow(name);
}

template <class Table>
void addOwners(const std::vector<std::byte>& buffer, std::uint16_t port, std::vector<PortOwner>& owners) {
    const auto rows = tableRows<Table>(buffer);
    if (!rows) return;
    for (const auto& row : *rows) {
        if (ntohs(static_cast<u_short>(row.dwLocalPort & 0xFFFF)) != port) continue;
        PortOwner owner{row.dwOwningPid, imageName(row.dwOwningPid), {}, false};
        char text[INET6_ADDRSTRLEN] = {};
        if constexpr (std::is_same_v<Table, MIB_UDP6TABLE_OWNER_PID>) {
            owner.v6 = true;
            in6_addr a;
            std::memcpy(&a, row.ucLocalAddr, sizeof a);
            if (inet_ntop(AF_INET6, &a, text, sizeof text) != nullptr) owner.address = text;
        } else {
            in_addr a;
            a.s_addr = row.dwLocalAddr;  // in network order, as in_addr holds it
            if (inet_ntop(AF_INET, &a, text, sizeof text) != nullptr) owner.address = text;
        }
        owners.push_back(std::move(owner));
    }
}

}  // namespace

std::optional<std::vector<PortOwner>> udpPortOwners(std::uint16_t port) {
    const auto v4 = readUdpTable(AF_INET, UDP_TABLE_OWNER_PID);
    const auto v6 = readUdpTable(AF_INET6, UDP_TABLE_OWNER_PID);
    if (!v4 && !v6) return std::nullopt;
    std::vector<PortOwner> owners;
    if (v4) addOwners<MIB_UDPTABLE_OWNER_PID>(*v4, port, owners);
    if (v6) addOwners<MIB_UDP6TABLE_OWNER_PID>(*v6, port, owners);
    return owners;
}

KeepAliveSettings keepAliveSettings(std::uintptr_t nativeHandle) {
    const auto sock = static_cast<SOCKET>(nativeHandle);
    const auto get = [sock](int level, int name) -> std::optional<int> {
        DWORD value = 0;
        int size = sizeof value;
        if (getsockopt(sock, level, name, reinterpret_cast<char*>(&value), &size) != 0) return std::nullopt;
        return static_cast<int>(value);
    };
    KeepAliveSettings s;
    if (const auto on = get(SOL_SOCKET, SO_KEEPALIVE)) s.enabled = *on != 0;
    // Windows 10 1709 and later answer these; earlier systems, and the
    // values that SIO_KEEPALIVE_VALS set, cannot be read back at all.
    s.idleSeconds = get(IPPROTO_TCP, TCP_KEEPIDLE);
    s.intervalSeconds = get(IPPROTO_TCP, TCP_KEEPINTVL);
    s.count = get(IPPROTO_TCP, TCP_KEEPCNT);
    s.maxRetransmitSeconds = get(IPPROTO_TCP, TCP_MAXRT);
    return s;
}

}  // namespace kestrune::platform
