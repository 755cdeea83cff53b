// Sudden death loses nothing: a child process runs the real catalog and
// pairing over real files in a real temporary directory, through ServeHTTP,
// with a recording font driver; the parent kills it with SIGKILL at random
// moments, reopens the directory as the connector does (openCatalog, then
// openService) and checks that nothing acknowledged was lost:
//  - ativas.json and navegadores.json read;
//  - every wanted font's file holds the bytes its identifier names;
//  - after the sweep no ".font-" or ".write-" file is left in the catalog
//    directory, and no stored font file that is not wanted;
//  - every activation answered 200 is still wanted, and every removal
//    answered 200 is still removed, unless a later request on that font was
//    cut short;
//  - every pairing answered 200 keeps its key, except the oldest ones that
//    the limit of stored keys pushes out.
// The child reports each request before it starts and after its 200 answer
// through a pipe, so the parent knows exactly what was acknowledged.
//
//   sudden_death [--kills N] [--seconds S] [--seed X] [--max-delay-ms D]
// Stops after N kills (default 200) or S seconds (default 600), whichever
// comes first; exit status 0 when every check held and every kill was made.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog/catalog.h"
#include "core/catalog/records.h"
#include "core/service/service.h"
#include "core/text/hex.h"
#include "core/text/json.h"
#include "platform/platform.h"
#include "support/recording_driver.h"
#include "support/sfnt.h"
#include "support/temp_dir.h"

using namespace velunara;
using namespace velunara::testing;

namespace {

struct options {
  int kills = 200;
  int seconds = 600;
  unsigned seed = std::random_device{}();
  int maxDelayMs = 120;
};

[[noreturn]] void lost(const std::string& what) {
  std::fprintf(stderr, "LOSS: %s\n", what.c_str());
  std::exit(1);
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
  platform::sha256 h;
  h.update(bytes);
  return hexLower(h.finish());
}

// Fonts of a few sizes, so that kills land inside the copy of a large body
// as well as between small operations.
struct sample {
  std::vector<std::uint8_t> bytes;
  std::string id;
};

std::vector<sample> makeFonts() {
  std::vector<sample> out;
  const std::size_t padding[] = {0, 4096, 300000, 0, 1500000, 64};
  for (std::size_t i = 0; i < std::size(padding); ++i) {
    const std::vector<nameRecord> records{
        {.nameID = 1, .text = u"Morte S\u00fabita " + std::u16string(1, u'A' + i)}};
    const sfntTable tables[] = {
        {"cmap", std::vector<std::uint8_t>(4)},
        {"glyf", std::vector<std::uint8_t>(padding[i], static_cast<std::uint8_t>(i))},
        {"head", std::vector<std::uint8_t>(54)},
        {"name", nameTable(records)},
    };
    sample s{buildFont(tables), {}};
    s.id = sha256Hex(s.bytes);
    out.push_back(std::move(s));
  }
  return out;
}

class bodyReader final : public reader {
 public:
  explicit bodyReader(const std::vector<std::uint8_t>& b) : b_(b) {}
  std::expected<std::size_t, error> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min<std::size_t>({out.size(), b_.size() - pos_, 65536});
    std::memcpy(out.data(), b_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::vector<std::uint8_t>& b_;
  std::size_t pos_ = 0;
};

void say(int fd, const std::string& line) {
  const std::string l = line + "\n";  // one write, shorter than PIPE_BUF
  (void)!::write(fd, l.data(), l.size());
}

http::responseWriter serve(service& svc, const std::string& method, const std::string& path,
                           std::string_view origin, const std::string& token,
                           const std::vector<std::uint8_t>* body) {
  http::request r;
  r.method = method;
  r.path = r.target = path;
  r.headers = {{"Host", std::string(serviceHost)}, {"Origin", std::string(origin)},
               {"X-Letravento", "1"}};
  if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
  static const std::vector<std::uint8_t> none;
  bodyReader b(body ? *body : none);
  r.body = b;
  if (body) {
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.contentLength = body->size();
  }
  http::responseWriter w;
  svc.ServeHTTP(w, r);
  return w;
}

// The child: opens the directory as the connector does and works on it
// until it is killed.
[[noreturn]] void child(int fd, const std::string& appDir, const std::string& catalogDir,
                        const std::vector<sample>& fonts, unsigned seed,
                        const std::string& token) {
  recordingDriver os;
  say(fd, "begin open");
  auto c = openCatalog(catalogDir, os);
  if (!c) {
    say(fd, "bad open " + c.error().text());
    _exit(3);
  }
  std::shared_ptr<catalog> opened = std::move(*c);
  auto s = openService(opened, appDir, {.approve = [](const std::string&) { return true; }});
  if (!s) {
    say(fd, "bad open " + s.error().text());
    _exit(3);
  }
  say(fd, "ok open");
  service& svc = **s;
  std::mt19937 rng(seed);
  // The newest token the parent saw acknowledged, so that not every child
  // begins with a pairing; a 401 means it was pushed out since.
  std::string tokens[2] = {token, {}};
  for (;;) {
    const std::size_t o = rng() % 2;
    const std::string origin(allowedOrigins[o]);
    const unsigned op = rng() % 6;
    if (tokens[0].empty() || op == 5) {
      say(fd, "begin pair");
      const auto w = serve(svc, "POST", "/v1/conectar", origin, "", nullptr);
      if (w.status() != 200) {
        say(fd, "bad pair " + std::to_string(w.status()) + " " + w.body());
        _exit(3);
      }
      // {"token":"<64 digits>",...}
      const std::string token = w.body().substr(10, 64);
      tokens[o] = token;
      say(fd, "ok pair " + std::to_string(o) + " " + token);
      continue;
    }
    const sample& f = fonts[rng() % fonts.size()];
    if (op < 3) {
      say(fd, "begin act " + f.id);
      const auto w = serve(svc, "POST", "/v1/fontes", allowedOrigins[0], tokens[0], &f.bytes);
      if (w.status() == 401) {
        tokens[0].clear();
        say(fd, "unanswered act " + f.id);
        continue;
      }
      if (w.status() != 200) {
        say(fd, "bad act " + std::to_string(w.status()) + " " + w.body());
        _exit(3);
      }
      say(fd, "ok act " + f.id);
    } else {
      say(fd, "begin deact " + f.id);
      const auto w =
          serve(svc, "DELETE", "/v1/fontes/" + f.id, allowedOrigins[0], tokens[0], nullptr);
      if (w.status() == 401) {
        tokens[0].clear();
        say(fd, "unanswered deact " + f.id);
        continue;
      }
      if (w.status() != 200) {
        say(fd, "bad deact " + std::to_string(w.status()) + " " + w.body());
        _exit(3);
      }
      say(fd, "ok deact " + f.id);
    }
  }
}

enum class wanted { unknown, yes, no };

struct ledger {
  std::map<std::string, wanted> fonts;  // by identifier; absent: never touched
  std::vector<std::string> keys;        // keys of acknowledged pairings, in order
  std::string token;                    // the newest acknowledged token of the first origin
  std::map<std::string, int> cutDuring; // what the child was doing when killed
  int acknowledged = 0;
};

// Applies the child's reports; returns what was in flight at the kill.
std::string record(ledger& l, const std::string& reports) {
  std::istringstream in(reports);
  std::string line, inFlight = "idle";
  std::optional<wanted> before;  // the state of the font of the latest "begin"
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, what, arg, arg2;
    words >> kind >> what >> arg >> arg2;
    if (kind == "bad") lost("the child's request failed: " + line);
    if (kind == "begin") {
      inFlight = what;
      if (what == "act" || what == "deact") {
        const auto it = l.fonts.find(arg);
        before = it == l.fonts.end() ? std::nullopt : std::optional(it->second);
        l.fonts[arg] = wanted::unknown;
      }
      continue;
    }
    if (kind == "unanswered") {
      // Refused by the bearer test, before the catalog was touched.
      if (before) l.fonts[arg] = *before;
      else l.fonts.erase(arg);
      inFlight = "idle";
      continue;
    }
    if (kind != "ok") continue;
    inFlight = "idle";
    ++l.acknowledged;
    if (what == "act") l.fonts[arg] = wanted::yes;
    if (what == "deact") l.fonts[arg] = wanted::no;
    if (what == "pair") {
      l.keys.push_back(keyHash(allowedOrigins[std::stoi(arg)], arg2));
      if (arg == "0") l.token = arg2;
    }
  }
  return inFlight;
}

std::size_t leftoversIn(const std::string& dir) {
  std::size_t n = 0;
  const platform::dirListing listed = platform::listDir(dir);
  if (listed.err) lost("cannot list " + dir + ": " + listed.err.text());
  for (const auto& e : listed.entries) {
    n += e.name.starts_with(".write-") || e.name.starts_with(".font-");
  }
  return n;
}

// Reopens the directory as the connector does and checks it against what
// was acknowledged.
void check(const ledger& l, const std::string& appDir, const std::string& catalogDir,
           int round) {
  const std::string at = " (after kill " + std::to_string(round) + ")";
  auto catalogText = platform::readFileIfExists(platform::joinPath(catalogDir, catalogFileName));
  if (!catalogText) lost("ativas.json cannot be read" + at);
  if (*catalogText && !decodeCatalog(**catalogText)) {
    lost("ativas.json does not parse: " + **catalogText + at);
  }
  const std::string keysPath = platform::joinPath(appDir, browsersFileName);
  auto keysText = platform::readFileIfExists(keysPath);
  if (!keysText) lost("navegadores.json cannot be read" + at);
  std::vector<std::string> stored;
  if (*keysText) {
    auto decoded = decodeStringList(**keysText);
    if (!decoded) lost("navegadores.json does not parse: " + **keysText + at);
    stored = *decoded;
  }

  recordingDriver os;
  auto c = openCatalog(catalogDir, os);
  if (!c) lost("the catalog does not open: " + c.error().text() + at);
  std::shared_ptr<catalog> fonts = std::move(*c);
  auto s = openService(fonts, appDir, {.approve = [](const std::string&) { return false; }});
  if (!s) lost("the service does not open: " + s.error().text() + at);

  std::set<std::string> listed;
  for (const auto& v : fonts->list()) {
    listed.insert(v.ID);
    auto bytes = platform::readFile(platform::joinPath(catalogDir, v.ID + v.Ext));
    if (!bytes) lost("the file of wanted font " + v.ID + " is missing" + at);
    const auto b = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    if (sha256Hex(b) != v.ID) lost("the file of wanted font " + v.ID + " holds other bytes" + at);
  }
  const platform::dirListing entries = platform::listDir(catalogDir);
  if (entries.err) lost("cannot list the catalog directory: " + entries.err.text() + at);
  for (const auto& e : entries.entries) {
    if (e.name.starts_with(".font-") || e.name.starts_with(".write-")) {
      lost("the sweep left " + e.name + at);
    }
    if (isFontFileName(e.name) && !listed.contains(e.name.substr(0, 64))) {
      lost("the sweep left the unwanted font file " + e.name + at);
    }
  }
  for (const auto& [id, state] : l.fonts) {
    if (state == wanted::yes && !listed.contains(id)) {
      lost("font " + id + ", activated with 200, is no longer wanted" + at);
    }
    if (state == wanted::no && listed.contains(id)) {
      lost("font " + id + ", removed with 200, is wanted again" + at);
    }
  }

  // The stored keys are the newest of every pairing that reached the disk,
  // acknowledged or not; so the acknowledged ones present are the newest of
  // them, and all of them are present while there is room.
  std::size_t firstPresent = l.keys.size();
  for (std::size_t i = 0; i < l.keys.size(); ++i) {
    const bool present = std::find(stored.begin(), stored.end(), l.keys[i]) != stored.end();
    if (present && firstPresent == l.keys.size()) firstPresent = i;
    if (!present && firstPresent < i) {
      lost("pairing " + std::to_string(i) + ", answered 200, lost its key while an older one stayed" + at);
    }
    if (!present && stored.size() < maxBrowserKeys) {
      lost("pairing " + std::to_string(i) + ", answered 200, lost its key with room to spare" + at);
    }
  }
  fonts->close();
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--kills") opt.kills = v;
    else if (a == "--seconds") opt.seconds = v;
    else if (a == "--seed") opt.seed = static_cast<unsigned>(v);
    else if (a == "--max-delay-ms") opt.maxDelayMs = v;
    else {
      std::fprintf(stderr, "usage: %s [--kills N] [--seconds S] [--seed X] [--max-delay-ms D]\n",
                   argv[0]);
      return 2;
    }
  }
  std::fprintf(stderr, "sudden death: %d kills, at most %d s, seed %u\n", opt.kills, opt.seconds,
               opt.seed);

  tempDir tmp;
  const std::string appDir = tmp.path();
  const std::string catalogDir = tmp.join("fontes-ativas");
  const auto fonts = makeFonts();
  std::mt19937 rng(opt.seed);
  ledger l;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(opt.seconds);

  int round = 0;
  while (round < opt.kills && std::chrono::steady_clock::now() < end) {
    int p[2];
    if (::pipe(p) != 0) lost("pipe");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) lost("fork");
    if (pid == 0) {
      ::close(p[0]);
      child(p[1], appDir, catalogDir, fonts, opt.seed + 7919u * static_cast<unsigned>(round),
            l.token);
    }
    ::close(p[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (opt.maxDelayMs + 1)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string reports;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) reports.append(buf, n);
    ::close(p[0]);
    if (!WIFSIGNALED(status)) lost("the child ended by itself: " + reports);
    ++round;
    ++l.cutDuring[record(l, reports)];
    check(l, appDir, catalogDir, round);
  }

  std::string during;
  for (const auto& [what, n] : l.cutDuring) during += " " + what + "=" + std::to_string(n);
  std::fprintf(stderr,
               "sudden death: %d kills (during:%s), %d requests acknowledged, %zu keys, "
               "%zu fonts tracked; .write- files left in the application directory: %zu\n",
               round, during.c_str(), l.acknowledged, l.keys.size(), l.fonts.size(),
               leftoversIn(appDir));
  if (round < opt.kills) {
    std::fprintf(stderr, "sudden death: only %d of %d kills within %d s\n", round, opt.kills,
                 opt.seconds);
    return 1;
  }
  return 0;
}
