// Connects to 127.0.0.1 at the port in its first argument, sends one byte
// ("x", which the test reads before it looks the client up: under Wine the
// TCP table names a socket's process only once that process has used the
// socket itself, as a send does) and holds the connection until the other
// side closes it, or for the number of seconds
// in its second argument (default and at most 60), then ends: a client in
// the Wine prefix, a process of its own, for the tests that look up who is
// on the other end of a connection. Exit code 0 when it connected, 1 when
// it could not, 2 on a bad command line.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const unsigned long port = std::wcstoul(argv[1], nullptr, 10);
  const unsigned long seconds = std::min(argc > 2 ? std::wcstoul(argv[2], nullptr, 10) : 60ul, 60ul);
  if (port == 0 || port > 65535) return 2;

  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 1;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<u_short>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return 1;
  if (send(s, "x", 1, 0) != 1) return 1;

  const DWORD timeoutMs = seconds * 1000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
             sizeof timeoutMs);
  char buf[256];
  while (recv(s, buf, sizeof buf, 0) > 0) {
  }
  closesocket(s);
  WSACleanup();
  return 0;
}
