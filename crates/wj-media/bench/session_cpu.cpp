// CPU of one session that sends and hears 4 speakers, against a bare peer doing the same work
// (the library's echo cancellation and noise suppression on what it sends, 4 receive lines), both
// in one run: the process's CPU is taken while neither runs, with the session, and with the bare
// peer, so every thread either causes counts, the runtime's share included. The hub and the
// speakers run in a process of their own, so that their work (which swings with the machine's
// load far more than a session costs) stays out of the figures.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "modules/audio_processing/include/audio_processing.h"
#include "session_cpu.hpp"
#include "session_rig.hpp"

using namespace wj_media;

namespace bench {
namespace {

constexpr auto kSettle = 3s;
constexpr auto kMeasure = 6s;

std::uint64_t process_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

struct ThreadSample {
  std::string name;
  std::uint64_t ns = 0;     // CPU time
  std::uint64_t waits = 0;  // voluntary context switches: times it went to sleep
};

// Every live thread: tid -> its sample.
std::map<std::string, ThreadSample> threads() {
  std::map<std::string, ThreadSample> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm"), sched(base + "/schedstat"), status(base + "/status");
    ThreadSample t;
    std::getline(comm, t.name);
    if (!(sched >> t.ns)) continue;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.waits = std::stoull(line.substr(24));
    out[e->d_name] = t;
  }
  closedir(d);
  return out;
}

struct PerName {
  double ms = 0;     // CPU ms per s
  double waits = 0;  // sleeps per s
};

struct Phase {
  double process = 0;  // ms of CPU per s
  std::map<std::string, PerName> by_name;
};

// to += weight × from, thread by thread.
void add(Phase& to, const Phase& from, double weight) {
  to.process += weight * from.process;
  for (auto& [n, v] : from.by_name) {
    to.by_name[n].ms += weight * v.ms;
    to.by_name[n].waits += weight * v.waits;
  }
}

// The process's and each thread's CPU over `length`, per second of it.
Phase measure(std::chrono::seconds length) {
  auto t0 = threads();
  auto p0 = process_ns();
  auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(length);
  auto p1 = process_ns();
  auto t1 = threads();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  Phase ph;
  ph.process = double(p1 - p0) / 1e6 / secs;
  for (auto& [tid, v] : t1) {
    auto it = t0.find(tid);
    ThreadSample before = it == t0.end() ? ThreadSample{} : it->second;
    auto& n = ph.by_name[v.name];
    n.ms += double(v.ns - before.ns) / 1e6 / secs;
    n.waits += double(v.waits - before.waits) / secs;
  }
  return ph;
}

bool write_all(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    auto w = ::write(fd, c, n);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* p, std::size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    auto r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A message: its length, then its fields, each ended by a zero byte.
bool send_fields(int fd, const std::vector<std::string>& fields) {
  std::string body;
  for (const auto& f : fields) body.append(f).push_back('\0');
  auto n = static_cast<std::uint32_t>(body.size());
  return write_all(fd, &n, sizeof n) && write_all(fd, body.data(), body.size());
}

std::optional<std::vector<std::string>> recv_fields(int fd) {
  std::uint32_t n = 0;
  if (!read_all(fd, &n, sizeof n)) return std::nullopt;
  std::string body(n, '\0');
  if (!read_all(fd, body.data(), n)) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < body.size();) {
    auto end = body.find('\0', at);
    out.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The far side: the hub and the speakers, serving requests until told to quit.
void serve(int fd) {
  auto hub = wj_test::MediaHub::create();
  Rt rt;
  std::shared_ptr<PeerConnectionFactory> sf;
  std::vector<std::unique_ptr<Bare>> speakers;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  while (auto f = recv_fields(fd)) {
    if (f->empty() || (*f)[0] == "quit") break;
    const auto& what = (*f)[0];
    if (!hub) {
      send_fields(fd, {"err", hub.error()});
    } else if (what == "answer" && f->size() >= 4) {
      auto a = (*hub)->answer((*f)[1], (*f)[2], (*f)[3]);
      if (!a) {
        send_fields(fd, {"err", a.error()});
        continue;
      }
      std::vector<std::string> reply = {"ok", *a};
      for (std::size_t i = 4; i < f->size(); ++i)
        if (auto mid = (*hub)->mid_for((*f)[1], (*f)[2], (*f)[i])) reply.insert(reply.end(), {(*f)[i], *mid});
      send_fields(fd, reply);
    } else if (what == "speak" && f->size() >= 2) {
      // Speakers in a room, each a tone of its own, their own received frames drained.
      if (!sf) sf = factory();
      for (std::size_t i = 2; i < f->size(); ++i) {
        auto sp = std::make_unique<Bare>(rt, sf, sig(*hub, (*f)[1], (*f)[i], {}), (*f)[i], 1);
        int n = int(i);
        threads.push_back(pace(
            sp->inner->track, stop,
            [n, k = std::uint64_t(0)](auto& fr, std::uint64_t) mutable {
              for (auto& x : fr)
                x = static_cast<std::int16_t>(6000 *
                                              std::sin(2 * M_PI * (200 + 50 * n) * double(k++) / 48000));
            },
            "speaker"));
        threads.emplace_back([&stop, rx = &*sp->frames] {
          while (!stop) rx->recv_for(50ms);
        });
        speakers.push_back(std::move(sp));
      }
      send_fields(fd, {"ok"});
    } else if (what == "leave" && f->size() >= 3) {
      (*hub)->leave((*f)[1], (*f)[2]);
      send_fields(fd, {"ok"});
    } else {
      send_fields(fd, {"err", "unknown request " + what});
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  speakers.clear();
}

// Signalling through the hub process.
struct RemoteSignaling : Signaling {
  HubProcess* hp = nullptr;
  std::string room, user;
  std::vector<std::string> others;
  asio::awaitable<tl::expected<SignalingAnswer, SignalingError>> exchange(std::string offer) override {
    std::vector<std::string> req = {"answer", room, user, offer};
    req.insert(req.end(), others.begin(), others.end());
    auto r = hp->call(req);
    if (r.size() < 2 || r[0] != "ok")
      co_return tl::unexpected(SignalingError{r.size() > 1 ? r[1] : "hub gone"});
    SignalingAnswer ans{r[1], MediaMap{}};
    for (std::size_t i = 2; i + 1 < r.size(); i += 2) ans.map->entries.push_back({r[i], r[i + 1]});
    ans.map->version = 1;
    co_return ans;
  }
};

std::shared_ptr<Signaling> remote(HubProcess& hp, std::string room, std::string user,
                                  std::vector<std::string> others) {
  auto s = std::make_shared<RemoteSignaling>();
  s->hp = &hp;
  s->room = std::move(room);
  s->user = std::move(user);
  s->others = std::move(others);
  return s;
}

}  // namespace

HubProcess HubProcess::start() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    ::close(sv[0]);
    serve(sv[1]);
    ::_exit(0);
  }
  ::close(sv[1]);
  HubProcess hp;
  hp.fd_ = sv[0];
  hp.pid_ = pid;
  return hp;
}

HubProcess::HubProcess(HubProcess&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), pid_(std::exchange(o.pid_, -1)) {}

HubProcess::~HubProcess() {
  if (fd_ < 0) return;
  send_fields(fd_, {"quit"});
  ::close(fd_);
  int st = 0;
  ::waitpid(pid_, &st, 0);
}

std::vector<std::string> HubProcess::call(const std::vector<std::string>& fields) {
  std::lock_guard l(m_);
  if (!send_fields(fd_, fields)) return {};
  return recv_fields(fd_).value_or(std::vector<std::string>{});
}

void cpu(HubProcess& hp, const fs::path& dir) {
  Rt rt;
  std::vector<std::int16_t> tone(48000 * 60);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 330 * double(i) / 48000));
  write_wav(dir / "tone.wav", tone);

  // Four speakers in each room, in the hub's process, running through every phase.
  std::vector<std::string> s_names, p_names;
  for (int i = 0; i < 4; ++i) {
    s_names.push_back("s" + std::to_string(i));
    p_names.push_back("p" + std::to_string(i));
  }
  for (auto [room, names] : {std::pair{"cpu-s", &s_names}, std::pair{"cpu-p", &p_names}}) {
    std::vector<std::string> req = {"speak", room};
    req.insert(req.end(), names->begin(), names->end());
    if (auto r = hp.call(req); r.empty() || r[0] != "ok") {
      std::fprintf(stderr, "speakers: %s\n", r.size() > 1 ? r[1].c_str() : "hub gone");
      std::exit(1);
    }
  }

  // The session and the bare peer take turns, twice each, so that a change of the machine's load
  // weighs on both alike; their figures are the means of their turns.
  std::size_t heard = 0;
  auto session_turn = [&] {
    // A file source and a file sink: the stand-ins of the devices' callbacks.
    SessionConfig cs;
    cs.label = "me";
    cs.input = InputSpec{InputSpec::File{dir / "tone.wav", 0}};
    cs.output = OutputSpec{OutputSpec::File{dir / "cpu-out.wav", 48000, 1, 0}};
    auto session = start(rt, cs, remote(hp, "cpu-s", "me", s_names));
    std::this_thread::sleep_for(kSettle);
    heard = session->levels().users.size();
    auto ph = measure(kMeasure);
    session.reset();
    hp.call({"leave", "cpu-s", "me"});
    return ph;
  };
  auto bare_turn = [&] {
    // The library's processing on what it sends, the decoded frames of its 4 lines taken, the
    // last one kept as the echo canceller's far end.
    auto apm = webrtc::AudioProcessingBuilder().Create();
    webrtc::AudioProcessing::Config c;
    c.echo_canceller.enabled = true;
    c.noise_suppression.enabled = true;
    apm->ApplyConfig(c);
    auto bare = std::make_unique<Bare>(rt, factory(), remote(hp, "cpu-p", "bare", p_names), "bare", 9);
    std::mutex far_m;
    std::array<std::int16_t, 480> far{};
    const webrtc::StreamConfig mono(48000, 1);
    std::atomic<bool> stop{false};
    std::thread send([&, k = std::uint64_t(0)]() mutable {
      name_this("bare-send");
      std::array<std::int16_t, 480> f{}, rev{};
      auto at = std::chrono::steady_clock::now();
      while (!stop) {
        for (auto& x : f)
          x = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 330 * double(k++) / 48000));
        {
          std::lock_guard l(far_m);
          rev = far;
        }
        apm->ProcessReverseStream(rev.data(), mono, mono, rev.data());
        apm->ProcessStream(f.data(), mono, mono, f.data());
        bare->inner->track->send_frame(f);
        at += 10ms;
        std::this_thread::sleep_until(at);
      }
    });
    std::thread recv([&] {
      name_this("bare-recv");
      while (!stop) {
        auto m = bare->frames->recv_for(50ms);
        if (!m) continue;
        if (auto* fr = std::get_if<MixMsg::Frame>(&m->v)) {
          std::lock_guard l(far_m);
          std::copy_n(fr->samples.begin(), 480, far.begin());
        }
      }
    });
    std::this_thread::sleep_for(kSettle);
    auto ph = measure(kMeasure);
    stop = true;
    send.join();
    recv.join();
    bare.reset();
    hp.call({"leave", "cpu-p", "bare"});
    return ph;
  };
  Phase with_session, with_bare;
  for (int round = 0; round < 2; ++round) {
    add(with_session, session_turn(), 0.5);
    add(with_bare, bare_turn(), 0.5);
  }
  std::this_thread::sleep_for(kSettle);
  auto idle = measure(kMeasure);
  const double load = load1();

  auto get = [](const Phase& ph, const std::string& n) {
    auto it = ph.by_name.find(n);
    return it == ph.by_name.end() ? PerName{} : it->second;
  };
  const double s = with_session.process - idle.process, p = with_bare.process - idle.process;
  const double devices = get(with_session, "wj-m-file-in").ms + get(with_session, "wj-m-file-out").ms;
  std::printf("cpu: process CPU in ms per s of audio; load average %.2f\n", load);
  std::printf("  without either %.1f, with the session %.1f, with the bare peer %.1f\n", idle.process,
              with_session.process, with_bare.process);
  std::printf(
      "  session (capture, processing, encode, %zu receive lines, mixer, ring, file source and sink): %.1f\n",
      heard, s);
  std::printf("    of which the file source and sink (the stand-ins of the devices' callbacks): %.1f\n",
              devices);
  std::printf("  bare peer (library processing, 4 receive lines, no devices): %.1f\n", p);
  std::printf("  ratio %.2f (goal: at most 1.3); %.2f without the file source and sink\n", s / p,
              (s - devices) / p);
  std::printf(
      "cpu: per thread name: CPU ms per s (sleeps per s); without either / with the session "
      "(+change) / with the bare peer (+change)\n");
  std::set<std::string> names;
  for (auto* ph : {&idle, &with_session, &with_bare})
    for (auto& [n, v] : ph->by_name) names.insert(n);
  for (const auto& n : names) {
    auto i = get(idle, n), ws = get(with_session, n), wb = get(with_bare, n);
    if (std::max({i.ms, ws.ms, wb.ms}) < 0.5) continue;
    std::printf("  %-16s %7.1f (%5.0f)   %7.1f (%5.0f) %+7.1f   %7.1f (%5.0f) %+7.1f\n", n.c_str(), i.ms,
                i.waits, ws.ms, ws.waits, ws.ms - i.ms, wb.ms, wb.waits, wb.ms - i.ms);
  }
}

}  // namespace bench
