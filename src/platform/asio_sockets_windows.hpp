#pragma once
// Forced into the one source that compiles Asio on Windows: every socket
// Asio opens (listeners, accepted and connected sockets, UDP sockets) is
// created non-inheritable, so a child process never receives one of ours.
// Winsock sockets are inheritable by default.
#include <winsock2.h>
#include <windows.h>

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

inline SOCKET kestrune_WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP g, DWORD flags) {
    const SOCKET s = ::WSASocketW(af, type, protocol, info, g, flags | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s != INVALID_SOCKET) {
        // Also by hand: not every Winsock honours the flag.
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return s;
}
#define WSASocketW kestrune_WSASocketW
