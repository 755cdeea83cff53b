// AcceptEx and GetAcceptExSockaddrs for Asio, without importing mswsock.dll.
//
// Asio calls both by name, which would put mswsock.dll, not a KnownDLL, in
// the import table, to be looked for first in the program's folder (see
// system_library.h). Winsock hands out the same procedures through
// WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER), the documented way to reach
// them, and ws2_32.dll is a KnownDLL. Defining them here makes the linker
// take these instead of mswsock's import library, which is not linked.
#include <winsock2.h>
#include <windows.h>
#include <mswsock.h>

#include <atomic>

namespace {

// Filled by the first successful lookup. Asio calls GetAcceptExSockaddrs
// only on the result of a completed AcceptEx, so it is set by then.
std::atomic<LPFN_GETACCEPTEXSOCKADDRS> getSockaddrs{nullptr};

template <class F>
F extension(SOCKET s, GUID id) {
  F fn = nullptr;
  DWORD bytes = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes,
               nullptr, nullptr) != 0) {
    return nullptr;
  }
  return fn;
}

}  // namespace

extern "C" {

// The pointer is asked for on every call, on the listening socket itself:
// the procedure belongs to the socket's provider, and accepts are rare
// enough for one more system call not to matter.
WINBOOL WINAPI AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, PVOID outputBuffer,
                        DWORD receiveDataLength, DWORD localAddressLength,
                        DWORD remoteAddressLength, LPDWORD bytesReceived,
                        LPOVERLAPPED overlapped) {
  const auto acceptEx = extension<LPFN_ACCEPTEX>(listenSocket, WSAID_ACCEPTEX);
  if (acceptEx == nullptr) return FALSE;  // WSAGetLastError() says why
  if (getSockaddrs.load(std::memory_order_acquire) == nullptr) {
    getSockaddrs.store(
        extension<LPFN_GETACCEPTEXSOCKADDRS>(listenSocket, WSAID_GETACCEPTEXSOCKADDRS),
        std::memory_order_release);
  }
  return acceptEx(listenSocket, acceptSocket, outputBuffer, receiveDataLength, localAddressLength,
                  remoteAddressLength, bytesReceived, overlapped);
}

VOID WINAPI GetAcceptExSockaddrs(PVOID outputBuffer, DWORD receiveDataLength,
                                 DWORD localAddressLength, DWORD remoteAddressLength,
                                 sockaddr** localSockaddr, LPINT localSockaddrLength,
                                 sockaddr** remoteSockaddr, LPINT remoteSockaddrLength) {
  const auto fn = getSockaddrs.load(std::memory_order_acquire);
  if (fn == nullptr) {
    // Cannot happen after a completed AcceptEx; report no addresses rather
    // than jump through a null pointer.
    *localSockaddr = nullptr;
    *localSockaddrLength = 0;
    *remoteSockaddr = nullptr;
    *remoteSockaddrLength = 0;
    return;
  }
  fn(outputBuffer, receiveDataLength, localAddressLength, remoteAddressLength, localSockaddr,
     localSockaddrLength, remoteSockaddr, remoteSockaddrLength);
}

}  // extern "C"
