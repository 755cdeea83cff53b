#include "platform/windows/tcp_owners.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "platform/windows/system_library.h"

namespace velunara::platform {

namespace {

using getExtendedTcpTableProc = decltype(&GetExtendedTcpTable);

// iphlpapi is not a KnownDLL: never in the import table, only from System32.
getExtendedTcpTableProc getExtendedTcpTable() {
  static const auto proc =
      systemProcedureAs<getExtendedTcpTableProc>(L"iphlpapi.dll", "GetExtendedTcpTable");
  return proc;
}

// The table may grow between the call that finds it too big for the buffer
// and the next one; on a machine whose connections churn it may keep doing
// so, and the lookup gives up rather than loop.
constexpr int tableReadTries = 5;
// Room added each time for rows that appear meanwhile.
constexpr DWORD tableSlackBytes = 64 * sizeof(MIB_TCPROW_OWNER_PID);
// A buffer size that held the table lately. Each call copies the whole
// table even when it only reports that the buffer is too small, so
// starting from a size that fits saves a pass on every lookup.
std::atomic<DWORD> tableBytesHint{16 * 1024};

tcpEndpoint endpointOf(DWORD address, DWORD port) {
  // Both in network byte order; of the port only the low 16 bits count.
  return {ntohl(address), ntohs(static_cast<u_short>(port & 0xFFFF))};
}

// The buffer that a token information class needs, filled; empty when it
// cannot be read. 8-byte units: the records hold pointers.
std::vector<std::uint64_t> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD need = 0;
  GetTokenInformation(token, what, nullptr, 0, &need);
  if (need == 0) return {};
  std::vector<std::uint64_t> buf((need + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!GetTokenInformation(token, what, buf.data(),
                           static_cast<DWORD>(buf.size() * sizeof(std::uint64_t)), &need)) {
    return {};
  }
  return buf;
}

// The user and the logon session of a token.
struct tokenIdentity {
  std::vector<std::uint64_t> sid;  // a copy of the user's SID
  DWORD session = 0;
};

std::optional<tokenIdentity> identityOf(HANDLE token) {
  const auto user = tokenInformation(token, TokenUser);
  if (user.empty()) return std::nullopt;
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  if (!IsValidSid(sid)) return std::nullopt;
  const DWORD sidBytes = GetLengthSid(sid);
  tokenIdentity id;
  id.sid.resize((sidBytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!CopySid(sidBytes, id.sid.data(), sid)) return std::nullopt;
  DWORD got = 0;
  if (!GetTokenInformation(token, TokenSessionId, &id.session, sizeof id.session, &got)) {
    return std::nullopt;
  }
  return id;
}

// This program's own user and session, read from its token at the first
// lookup (the initialisation of a function-local static is thread-safe)
// and kept: they do not change while it runs.
const std::optional<tokenIdentity>& ownIdentity() {
  static const std::optional<tokenIdentity> own = [] () -> std::optional<tokenIdentity> {
    HANDLE t = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) return std::nullopt;
    const win::handle token(t);
    return identityOf(token.get());
  }();
  return own;
}

}  // namespace

std::optional<std::vector<tcpOwnerRow>> readTcpTable(tcpTableKind kind) {
  const auto getTable = getExtendedTcpTable();
  if (getTable == nullptr) return std::nullopt;
  const TCP_TABLE_CLASS tableClass = kind == tcpTableKind::connections
                                         ? TCP_TABLE_OWNER_PID_CONNECTIONS
                                         : TCP_TABLE_OWNER_PID_LISTENER;
  DWORD bytes = std::max<DWORD>(tableBytesHint.load(std::memory_order_relaxed),
                                sizeof(MIB_TCPTABLE_OWNER_PID));
  for (int attempt = 0; attempt < tableReadTries; ++attempt) {
    // DWORD units: the table's own alignment.
    std::vector<DWORD> buf((bytes + sizeof(DWORD) - 1) / sizeof(DWORD));
    DWORD size = static_cast<DWORD>(buf.size() * sizeof(DWORD));
    const DWORD result = getTable(buf.data(), &size, FALSE, AF_INET, tableClass, 0);
    if (result == ERROR_INSUFFICIENT_BUFFER) {
      bytes = size + tableSlackBytes;
      continue;
    }
    if (result != NO_ERROR) return std::nullopt;
    tableBytesHint.store(bytes, std::memory_order_relaxed);

    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    const std::size_t room = (buf.size() * sizeof(DWORD) - offsetof(MIB_TCPTABLE_OWNER_PID, table)) /
                             sizeof(MIB_TCPROW_OWNER_PID);
    if (table->dwNumEntries > room) return std::nullopt;
    std::vector<tcpOwnerRow> rows;
    rows.reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = table->table[i];
      rows.push_back({endpointOf(r.dwLocalAddr, r.dwLocalPort),
                      endpointOf(r.dwRemoteAddr, r.dwRemotePort), r.dwState, r.dwOwningPid});
    }
    return rows;
  }
  return std::nullopt;
}

processOwner queryOwner(std::uint32_t pid) {
  using open = peerFacts::openResult;
  processOwner o;
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (p == nullptr) {
    switch (GetLastError()) {
      case ERROR_ACCESS_DENIED:
        o.process = open::denied;
        break;
      case ERROR_INVALID_PARAMETER:  // no process has this id
        o.process = open::gone;
        break;
      default:
        o.process = open::failed;
        break;
    }
    return o;
  }
  o.held.reset(p);
  // The limited right is granted for every process of our own user, so a
  // token that cannot be read after it (an elevated program's, say) is no
  // evidence of another account.
  o.process = open::failed;
  HANDLE t = nullptr;
  if (!OpenProcessToken(p, TOKEN_QUERY, &t)) return o;
  const win::handle token(t);
  const auto theirs = identityOf(token.get());
  if (!theirs) return o;
  o.process = open::opened;
  const auto& ours = ownIdentity();
  if (!ours) return o;
  o.sameUser = EqualSid(const_cast<std::uint64_t*>(theirs->sid.data()),
                        const_cast<std::uint64_t*>(ours->sid.data())) != FALSE;
  o.sameSession = theirs->session == ours->session;
  return o;
}

}  // namespace velunara::platform
