// Listens on 127.0.0.1 at the port in its first argument, exclusively as
// the connector does, for the number of seconds in its second argument
// (default and at most 300), then ends with exit code 0: another program
// of the prefix holding the connector's address. When the bind or listen
// fails it writes the Winsock error code to standard output (what Wine
// answers when someone else holds the port) and ends at once with exit
// code 3. 1: no socket; 2: bad command line.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const unsigned long port = std::wcstoul(argv[1], nullptr, 10);
  const unsigned long seconds = std::min(argc > 2 ? std::wcstoul(argv[2], nullptr, 10) : 300ul, 300ul);
  if (port == 0 || port > 65535) return 2;

  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 1;
  const BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(s, SOMAXCONN) != 0) {
    std::printf("%d\n", WSAGetLastError());
    return 3;
  }
  // Under Wine the TCP table names a socket's process only once that
  // process has used the socket itself; an option read is enough.
  BOOL keepAlive = FALSE;
  int size = sizeof keepAlive;
  getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&keepAlive), &size);
  Sleep(seconds * 1000);
  closesocket(s);
  WSACleanup();
  return 0;
}
