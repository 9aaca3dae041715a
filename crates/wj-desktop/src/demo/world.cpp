// The made-up world every demo scene starts from.
#include <array>
#include <chrono>
#include <memory>

#include "wj_desktop/demo.hpp"
#include "wj_desktop/program.hpp"
#include "wj_diag/report.hpp"

namespace wj_desktop::demo {

using wj_core::state::ConnectionStatus;
using wj_core::state::SessionPhase;
using wj_proto::Contact;
using wj_proto::Guild;
using wj_proto::Room;

namespace {

using namespace std::chrono;

// Builds the fixed data behind the demo scenes: people, servers, rooms, invites, sessions and a
// diagnostic report. Small numbers tie it together, since id<> turns the same number into the same
// identifier wherever it appears. base() assembles the full signed-in state, and fresh() and
// in_room() each start from it and replace parts. Dates go through at(), which reads them as UTC,
// so that each run yields the same times.
wj_proto::Time at(int y, unsigned m, unsigned d, int h, int min) {
  const sys_days date = year_month_day{year{y}, month{m}, day{d}};
  return wj_proto::Time{sys_seconds(date) + hours(h) + minutes(min), 0, 0};
}

// The position in the table gives the user number, so reordering the rows would change who appears
// in each scene.
struct Person {
  const char* name;
  const char* login;
};
// Users 1 to 14.
constexpr std::array<Person, 14> kPeople{{
    {"Анна Соколова", "anna_sokolova"},
    {"Дмитрий Орлов", "dmitry_orlov"},
    {"Мария Кузнецова", "maria_kuznetsova"},
    {"Игорь Лебедев", "igor_lebedev"},
    {"Ольга Морозова", "olga_morozova"},
    {"Павел Волков", "pavel_volkov"},
    {"Екатерина Новикова", "ekaterina_novikova"},
    {"Сергей Попов", "sergey_popov"},
    {"Наталья Белова", "natalya_belova"},
    {"Алексей Зайцев", "alexey_zaitsev"},
    {"Татьяна Смирнова", "tatyana_smirnova"},
    {"Михаил Фёдоров", "mikhail_fedorov"},
    {"Юлия Павлова", "yulia_pavlova"},
    {"Роман Егоров", "roman_egorov"},
}};

Contact contact(unsigned user, bool online) {
  return Contact{summary(user), online};
}

// Gives all listed users the same online flag; mixed lists are built by joining two calls.
std::vector<Contact> contacts(std::initializer_list<unsigned> users, bool online) {
  std::vector<Contact> out;
  for (unsigned u : users) out.push_back(contact(u, online));
  return out;
}

// Without the last two arguments the user is neither muted nor deafened.
RoomPresence present(unsigned room, unsigned user, bool mic_muted = false, bool deafened = false) {
  return RoomPresence{id<RoomId>(room), id<UserId>(user), mic_muted, deafened};
}

std::shared_ptr<const wj_diag::DiagReport> report() {
  auto r = std::make_shared<wj_diag::DiagReport>();
  r->generated_at = at(2026, 12, 6, 21, 41);
  r->app = {"wj-desktop", "0.1.4", wj_diag::protocol_version, "412"};
  r->os = {std::string(kPlatformKey), "Debian GNU/Linux 12 (bookworm); Linux 6.1.0-28-amd64", "x86_64"};
  wj_diag::RenderInfo render;
  render.backend = "sdl2-opengl+cairo";
  render.adapter = "Mesa Intel(R) UHD Graphics 630 (CFL GT2)";
  render.software = false;
  render.scale = 2;
  render.window_active = true;
  render.seconds = 5.0;
  // The figures agree with each other: 600 frames in 5 seconds is 120 per second, or 8.33 ms each,
  // which is the median below. Keep this relation when changing one of them.
  render.frames = 600;
  render.p50_ms = 8.33;
  render.p95_ms = 8.6;
  render.p99_ms = 9.1;
  render.max_ms = 12.4;
  r->render = render;
  r->audio.inputs = {{"Built-in Audio Analog Stereo", true, 2, 48000.0, {44100.0, 48000.0}}};
  r->audio.outputs = {{"USB Headset Analog Stereo", true, 2, 48000.0, {44100.0, 48000.0}},
                      {"Built-in Audio Analog Stereo", false, 2, 48000.0, {44100.0, 48000.0}}};
  wj_diag::ServerProbe probe;
  probe.tcp_connect_ms = 18.4;
  probe.tls_handshake_ms = 41.2;
  probe.health_ms = 62.9;
  probe.server_version = "fra-1 0.9.3";
  probe.protocol_version = wj_diag::protocol_version;
  r->network.server = probe;
  r->network.media_node = "fra-1";
  r->network.gateway = wj_diag::GatewayInfo{true, 3720, 0, std::nullopt};
  // The same version and state that scene() gives the updater, so the report and the rest of the
  // window agree.
  r->updater = wj_updater::initial_status("0.1.4");
  r->updater.state = wj_updater::update_state::UpToDate{};
  return r;
}

}  // namespace

// Numbers start at 1, so summary(1) reads row 0. Zero wraps to a huge index, and at() throws for
// it just as for 15 and above.
UserSummary summary(unsigned user) {
  const Person& p = kPeople.at(user - 1);
  return UserSummary{id<UserId>(user), p.login, p.name};
}

// Three people in room 101, with user 3 muted, and two more in room 102.
std::vector<RoomPresence> room3_presence() {
  return {present(101, 1), present(101, 2), present(101, 3, true), present(102, 5), present(102, 10)};
}

// All ten are in room 101, including 5 and 10, who sit in room 102 in the other list. Each of them
// must be a member in garage().
std::vector<RoomPresence> room10_presence() {
  return {present(101, 1),  present(101, 2),  present(101, 3, true),
          present(101, 4),  present(101, 5),  present(101, 6, true, true),
          present(101, 10), present(101, 11), present(101, 12, true),
          present(101, 13)};
}

// Seven members are always online; 6, 7, 12 and 13 follow all_online. The ten-person room includes
// 6, 12 and 13, so it has to be used with true, or people would be in a room while offline.
Guild garage(std::vector<RoomPresence> presence, bool all_online) {
  Guild g;
  g.id = id<GuildId>(100);
  g.name = "Гараж";
  g.owner_id = id<UserId>(1);
  g.rooms = {Room{id<RoomId>(101), "Общая", 0}, Room{id<RoomId>(102), "Игровая", 1},
             Room{id<RoomId>(103), "Кино по пятницам", 2}, Room{id<RoomId>(104), "Тихая", 3}};
  g.members = contacts({1, 2, 3, 5, 10, 4, 11}, true);
  for (auto& c : contacts({6, 7, 12, 13}, all_online)) g.members.push_back(c);
  g.presence = std::move(presence);
  return g;
}

// With used, the codes are older and the last two are spent, by users 8 and 4. Without it all five
// are unused and were made on the evening of the frozen day.
std::vector<wj_proto::InviteInfo> invites(bool used) {
  const auto made = used ? at(2026, 11, 2, 18, 0) : at(2026, 12, 6, 20, 0);
  std::vector<wj_proto::InviteInfo> out;
  for (const char* code : {"WP2LA-5DGM3", "KD9WE-3HJ5T", "NB6QC-2KSE9", "7QRT2-BMV6S", "GW5EN-4PLC8"}) {
    wj_proto::InviteInfo i;
    i.code = code;
    i.created_at = made;
    out.push_back(i);
  }
  if (used) {
    // Changes the element in the list through the reference. The dates passed have to be later
    // than the creation date of 2 November.
    const auto use = [](wj_proto::InviteInfo& i, unsigned user, wj_proto::Time when) {
      const auto s = summary(user);
      i.state = wj_proto::InviteState::Used;
      i.used_by = wj_proto::InviteUser{s.id.value, s.login, s.display_name};
      i.used_at = when;
    };
    use(out[3], 8, at(2026, 11, 29, 12, 0));
    use(out[4], 4, at(2026, 11, 14, 12, 0));
  }
  return out;
}

// User 1 signed in and connected, but in no voice room. Returned by value, so each scene changes
// its own copy.
AppState base() {
  AppState s;
  s.phase = SessionPhase::SignedIn;
  s.connection = ConnectionStatus{ConnectionStatus::Connected{false}};
  const auto me = summary(1);
  s.user = wj_proto::User{me.id, me.login, me.display_name, at(2026, 11, 2, 18, 0)};
  // Friends are five online and three offline. The same people appear in the servers below with a
  // flag of their own, so a change here has to be repeated there.
  auto friends = contacts({2, 3, 4, 8, 5}, true);
  for (auto& c : contacts({6, 7, 9}, false)) friends.push_back(c);
  s.friends = friends;
  s.incoming = {wj_proto::IncomingFriendRequest{id<wj_proto::FriendRequestId>(700), summary(14),
                                                at(2026, 12, 5, 10, 0)}};
  s.outgoing = {wj_proto::OutgoingFriendRequest{id<wj_proto::FriendRequestId>(701), summary(12).login,
                                                at(2026, 12, 4, 15, 0)}};

  // Has no rooms and belongs to another user, which the scenes for an empty server seen by a
  // member rely on.
  Guild club;
  club.id = id<GuildId>(200);
  club.name = "Киноклуб";
  club.owner_id = id<UserId>(4);
  club.members = contacts({4, 1, 8}, true);
  club.members.push_back(contact(6, false));
  Guild raid;
  raid.id = id<GuildId>(300);
  raid.name = "Рейд по субботам";
  raid.owner_id = id<UserId>(13);
  raid.rooms = {Room{id<RoomId>(301), "Сбор", 0}};
  raid.members = {contact(13, false), contact(1, true), contact(5, true)};
  // garage() must stay first, because in_room() replaces the front element. User 1 is missing from
  // its presence, since there is no voice session in this state.
  s.guilds = std::vector<Guild>{
      garage({present(101, 2), present(101, 3, true), present(102, 5), present(102, 10)}, false), club, raid};

  s.devices = std::vector<wj_core::state::AudioDevice>{
      {"alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo", true, true},
      {"alsa_output.usb-Generic_USB_Headset-00.analog-stereo", "USB Headset Analog Stereo", false, true},
      {"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo", false, false}};
  s.invites = invites(true);

  // The current one is this client, labelled as it labels itself.
  const auto session = [](unsigned n, std::string label, wj_proto::Time seen, bool current) {
    wj_proto::SessionInfo i;
    // UserId serves only to turn the number into an id value; the session isn't tied to that user.
    i.id = id<UserId>(n).value;
    i.label = std::move(label);
    i.created_at = at(2026, 11, 2, 18, 0);
    i.last_seen_at = seen;
    i.expires_at = at(2027, 2, 2, 18, 0);
    i.current = current;
    return i;
  };
  s.sessions = std::vector<wj_proto::SessionInfo>{
      session(901, "Linux · \"" + std::string(kPlatformKey) + "\"", at(2026, 12, 6, 21, 40), true),
      session(902, "Компьютер · Windows 11", at(2026, 12, 5, 23, 14), false),
      session(903, "Ноутбук · Windows 10", at(2026, 11, 28, 19, 2), false)};

  s.diagnostics.report = report();
  return s;
}

// A new account: one offline friend, who is also the inviter, no requests or servers, and five
// unused invites. The user, devices, sessions and report stay as in base().
AppState fresh() {
  AppState s = base();
  s.friends = std::vector<Contact>{contact(2, false)};
  s.invited_by = id<UserId>(2);
  s.incoming = {};
  s.outgoing = {};
  s.guilds = {};
  s.invites = invites(false);
  return s;
}

// The presence should list user 1 in room 101, because the voice state below places the user
// there.
AppState in_room(std::vector<RoomPresence> presence, bool all_online) {
  AppState s = base();
  std::vector<Guild> guilds;
  for (const Guild& g : s.guilds) guilds.push_back(g);
  // Swaps the first server for one with the given presence and leaves the other two alone.
  guilds.front() = garage(std::move(presence), all_online);
  s.guilds = guilds;
  s.voice = wj_core::state::VoiceState{24.0, 0.2, id<GuildId>(100), id<RoomId>(101),
                                       wj_core::state::MediaStatus::Connected};
  return s;
}

// With retry the error carries a wait of 240 seconds, or 4 minutes; without it no wait is set.
ActionStatus failed(ErrorKind kind, std::string message, bool retry) {
  wj_core::state::ActionError e;
  e.kind = kind;
  e.message = std::move(message);
  if (retry) e.retry_after_secs = 240;
  return ActionStatus{ActionStatus::Failed{e}};
}

// Gives all listed users the same level; a user listed twice still has one entry. The user's own
// level isn't touched.
Speaking speaking(const std::vector<unsigned>& users, float db) {
  Speaking s;
  for (unsigned u : users) s.remote[id<UserId>(u)] = wj_core::state::Level{db, true};
  return s;
}

}  // namespace wj_desktop::demo
