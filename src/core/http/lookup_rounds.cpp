#include "core/http/lookup_rounds.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/http/connection.h"
#include "core/http/server_core.h"

namespace velunara::http::detail {

namespace {

struct waiting {
  platform::tcpConnection ends;
  std::weak_ptr<connection> conn;
};

}  // namespace

struct lookupRounds::state {
  lookUpFn lookUp;
  std::size_t queueLimit = 0;

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  std::vector<waiting> pending;
  bool inRound = false;
  bool closing = false;
};

namespace {

// The thread's loop. It holds the server's core, to post each round's
// results to the network thread, until it ends; the server's end stops it
// first. It never signals anyone on its way out (under Wine a thread that
// signals and exits at once can lose the wake-up): results go through the
// io_context.
void roundsLoop(std::shared_ptr<lookupRounds::state> s, std::shared_ptr<serverCore> core) {
  std::vector<waiting> round;
  std::vector<platform::tcpConnection> ends;
  for (;;) {
    {
      std::unique_lock lk(s->mu);
      s->inRound = false;
      s->cv.wait(lk, [&] { return s->closing || !s->pending.empty(); });
      if (s->closing) break;
      round.swap(s->pending);
      s->inRound = true;
    }
    ends.clear();
    for (const waiting& w : round) ends.push_back(w.ends);
    // A lookup that throws, or answers for other connections than it was
    // asked about, could not be run: its connections get no result.
    std::optional<std::vector<lookupRounds::result>> found;
    try {
      auto answers = s->lookUp(ends);
      if (answers.size() == ends.size()) {
        // Shared: the handler thread that runs a request's continuation
        // keeps the handler that made it alive.
        found.emplace();
        found->reserve(answers.size());
        for (quickHandler& h : answers) {
          found->push_back(std::make_shared<const quickHandler>(std::move(h)));
        }
      }
    } catch (...) {
      found.reset();
    }
    // One hand-off for the whole round.
    core->post([round = std::move(round), found = std::move(found)] {
      for (std::size_t i = 0; i < round.size(); ++i) {
        if (auto conn = round[i].conn.lock()) {
          conn->onLookedUp(found ? (*found)[i] : nullptr);
        }
      }
    });
    round.clear();
  }
}

}  // namespace

lookupRounds::~lookupRounds() { stop(); }

bool lookupRounds::start(std::shared_ptr<serverCore> core, lookUpFn lookUp,
                         std::size_t queueLimit) {
  auto s = std::make_shared<state>();
  s->lookUp = std::move(lookUp);
  s->queueLimit = queueLimit;
  try {
    thread_ = std::thread(roundsLoop, s, std::move(core));
  } catch (...) {
    return false;
  }
  s_ = std::move(s);
  return true;
}

bool lookupRounds::add(const platform::tcpConnection& ends, std::weak_ptr<connection> conn) {
  bool wake = false;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closing || s_->pending.size() >= s_->queueLimit) return false;
    try {
      s_->pending.push_back({ends, std::move(conn)});
    } catch (...) {
      return false;
    }
    // The thread waits only while nothing is pending.
    wake = s_->pending.size() == 1;
  }
  if (wake) s_->cv.notify_one();
  return true;
}

void lookupRounds::stop() {
  if (!s_) return;
  bool inRound = false;
  {
    std::lock_guard lk(s_->mu);
    s_->closing = true;
    s_->pending.clear();
    inRound = s_->inRound;
  }
  s_->cv.notify_all();
  if (!thread_.joinable()) return;
  // A round may take as long as the lookup likes; the thread ends by
  // itself after it. The last owner of the server's core may be that very
  // thread.
  if (inRound || thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace velunara::http::detail
