// The diagnostic check from Root: the frame meter, the local check with the sound server's null
// devices and its saved copy, and with a core the report that reaches the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "../shell/temp_dir.hpp"
#include "ui/probe.hpp"
#include "wj_core/store.hpp"
#include "wj_desktop/root.hpp"
#include "wj_test/service.hpp"

namespace wj_desktop {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::TempDir;

// Moves the probe's clock in frame-sized steps, as a window drawing at about 60 frames a second.
void run_frames(ui::Probe& probe, std::chrono::milliseconds total, std::chrono::milliseconds step = 16ms) {
  // The last step may run past `total`: 3 s in 16 ms steps takes 188 steps, or 3008 ms.
  for (auto t = 0ms; t < total; t += step) probe.advance(step);
}

// Ticks the Root timer on the manual clock while real threads finish their work.
bool tick_until(ui::Probe& probe, const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  // Two clocks are at work here. The limit counts real time, while each pass moves the probe's
  // clock by half a second, so the probe may run far ahead of the 20 seconds. The short sleep
  // gives worker threads real time to finish between ticks.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    probe.advance(500ms);
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::string> names(const std::vector<wj_diag::AudioDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.name);
  return out;
}

TEST(LocalCheck, WithoutCoreTheReportListsTheDevicesAndIsOnlySaved) {
  TempDir dir;
  ui::Probe probe;
  auto ctx = std::make_shared<AppCtx>();
  ctx->data_dir = dir.path / "data";
  auto shared = Shared::create(wj_updater::initial_status("0.1.5"));
  auto root = Root::create(ctx, shared, std::nullopt, nullptr, probe.window());
  root->use_shell_steps();
  probe.set_root(root);

  root->start_check();
  ASSERT_TRUE(root->frame_meter);
  EXPECT_TRUE(root->local_diag.busy);
  EXPECT_EQ(root->local_diag.progress, 1);
  // Kept to tell the running meter from a new one: if the second call replaced the meter, its
  // start would differ.
  const auto started = root->frame_meter->start;
  run_frames(probe, 3s);
  root->start_check();  // ignored while the meter runs
  ASSERT_TRUE(root->frame_meter);
  EXPECT_EQ(root->frame_meter->start, started);
  ASSERT_TRUE(root->frame_meter->gpu);
  EXPECT_FALSE(root->frame_meter->gpu->backend.empty());

  // 188 steps and then 194 more of 16 ms make 6112 ms, just past the six seconds at which the
  // meter ends.
  run_frames(probe, 3100ms);
  EXPECT_FALSE(root->frame_meter) << "the meter ends after six seconds";
  // The end of the meter does not yet mean a report; other threads still gather their part, so
  // this waits on real time as well as ticks.
  ASSERT_TRUE(tick_until(probe, [&] { return root->local_diag.report != nullptr; }));
  EXPECT_FALSE(root->local_diag.busy);
  EXPECT_FALSE(root->local_diag.progress);
  root->start_check();  // a new check may start once the last one is done
  EXPECT_TRUE(root->frame_meter);
  // The new check is dropped by hand, which leaves the state idle for the sending below. The
  // finished report is still held and can be read.
  root->frame_meter.reset();
  root->local_diag.busy = false;

  const auto& report = *root->local_diag.report;
  EXPECT_EQ(report.app.name, "wj-desktop");
  EXPECT_EQ(report.app.version, "0.1.5");
  EXPECT_EQ(report.app.build, "dev");
  ASSERT_TRUE(report.render);
  // Frames of the first second are not measured: five seconds of 16 ms frames.
  EXPECT_NEAR(double(report.render->frames), 5000.0 / 16, 4);
  // Every step is 16 ms, so the median stays at 16 even when the frame count is a few off.
  ASSERT_TRUE(report.render->p50_ms);
  EXPECT_NEAR(*report.render->p50_ms, 16.0, 0.5);
  // This is the measured span, the six seconds less the first one, not the whole life of the
  // meter.
  EXPECT_EQ(report.render->seconds, 5.0);
  EXPECT_FALSE(report.render->backend.empty());
  // The machine may have further devices, so the test looks for one known name in each list
  // instead of comparing whole lists.
  const auto outputs = names(report.audio.outputs);
  EXPECT_NE(std::find(outputs.begin(), outputs.end(), "Speakers"), outputs.end())
      << report.audio.error.value_or("");
  const auto inputs = names(report.audio.inputs);
  EXPECT_NE(std::find(inputs.begin(), inputs.end(), "Mic"), inputs.end());
  // The server entry is present even though nothing was contacted: it carries the reason as its
  // error, and the connect time stays unset.
  ASSERT_TRUE(report.network.server);
  EXPECT_EQ(report.network.server->error, "сборка для разработки: сеть выключена");
  EXPECT_FALSE(report.network.server->tcp_connect_ms);
  EXPECT_EQ(report.network.media_node, "нет");
  EXPECT_FALSE(report.network.gateway);
  EXPECT_EQ(report.updater, root->status_copy);

  // Sending without a core saves a copy, owner-only, and sends nothing.
  root->send_report();
  // Iterating over a missing folder throws, so a copy that was never written fails the test here
  // too.
  std::vector<std::filesystem::path> saved;
  for (const auto& e : std::filesystem::directory_iterator(dir.path / "data" / "diag"))
    saved.push_back(e.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].filename().string().rfind("diag-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(saved[0].c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With exceptions turned off, malformed text gives a discarded value, which the object check
  // below then rejects.
  auto json = nlohmann::json::parse(slurp(saved[0]), nullptr, false);
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json["app"]["name"], "wj-desktop");
  // Saving a copy does not count as sending.
  EXPECT_FALSE(root->local_diag.sent);
}

TEST(LocalCheck, WithoutDataFolderSendingDoesNothing) {
  TempDir dir;
  ui::Probe probe;
  // The data folder is left unset. The two sends below thus meet both empty cases: first no
  // report, then a report with nowhere to save it.
  auto ctx = std::make_shared<AppCtx>();
  auto root = Root::create(ctx, Shared::create(wj_updater::initial_status("0.1.5")), std::nullopt, nullptr,
                           probe.window());
  root->use_shell_steps();
  probe.set_root(root);
  root->send_report();  // no report yet
  root->start_check();
  // 61 steps of 100 ms end the meter with far fewer frames than 16 ms steps; this test does not
  // look at the count.
  run_frames(probe, 6100ms, 100ms);
  ASSERT_TRUE(tick_until(probe, [&] { return root->local_diag.report != nullptr; }));
  root->send_report();
  EXPECT_FALSE(std::filesystem::exists(dir.path / "diag"));
}

TEST(LocalCheck, AHiddenWindowEndsTheMeterAfterEightSeconds) {
  ui::Probe probe;
  auto ctx = std::make_shared<AppCtx>();
  auto root = Root::create(ctx, Shared::create(wj_updater::initial_status("0.1.5")), std::nullopt, nullptr,
                           probe.window());
  root->use_shell_steps();
  // No root view is set: the window never renders Root, as when it is hidden.
  root->start_check();
  probe.advance(8000ms);
  EXPECT_TRUE(root->frame_meter);
  // The meter is still there at exactly 8000 ms and gone by 8600 ms, so the test does not pin the
  // moment between the two.
  probe.advance(600ms);
  EXPECT_FALSE(root->frame_meter);
  ASSERT_TRUE(tick_until(probe, [&] { return root->local_diag.report != nullptr; }));
  const auto& render = *root->local_diag.report->render;
  // A check without frames still yields a report with a render part: the count and scale are zero,
  // the median is unset, and the span keeps its nominal five seconds.
  EXPECT_EQ(render.frames, 0u);
  EXPECT_FALSE(render.p50_ms);
  EXPECT_EQ(render.scale, 0.f);
  EXPECT_EQ(render.seconds, 5.0);
}

TEST(LocalCheck, WithCoreTheReportReachesTheService) {
  wj_test::Options o;
  o.also_ipv6 = false;
  auto started = wj_test::Service::start(o);
  ASSERT_TRUE(started) << started.error();
  auto& svc = **started;
  wj_test::SeedUser seed;
  seed.login = "alice";
  seed.password = "alice-password-1";
  auto alice = svc.add_user(seed);
  ASSERT_TRUE(alice);

  TempDir dir;
  auto store = std::make_shared<wj_core::MemoryStore>();
  // The token is stored before the core starts, so the core can sign in without a login form.
  ASSERT_TRUE(store->save(wj_proto::Secret{alice->token}));
  wj_core::CoreConfig cc;
  cc.server = {svc.base_url(), {*wj_updater::parse_pin(svc.pin_hex())}};
  cc.data_dir = dir.path / "core";
  cc.token_store = store;
  cc.client_version = "0.1.5";
  auto core = wj_core::Core::start(std::move(cc));
  ASSERT_TRUE(core) << core.error();

  ui::Probe probe;
  auto ctx = std::make_shared<AppCtx>();
  // The same folder that the last check looks into: a copy saved by the shell would land in `diag`
  // under it, while the core keeps its files under `core`.
  ctx->data_dir = dir.path;
  auto root = Root::create(ctx, Shared::create(wj_updater::initial_status("0.1.5")), core->handle(), nullptr,
                           probe.window());
  root->use_shell_steps();
  probe.set_root(root);
  // The check must wait for the sign-in, which arrives through the core's snapshot as the timer
  // ticks.
  ASSERT_TRUE(
      tick_until(probe, [&] { return root->snapshot->phase == wj_core::state::SessionPhase::SignedIn; }));

  root->start_check();
  EXPECT_FALSE(root->local_diag.busy) << "with a core the shell gathers nothing itself";
  run_frames(probe, 6100ms, 50ms);
  EXPECT_FALSE(root->frame_meter);
  // Root still runs the frame meter, but the report comes back in the core's snapshot, not in
  // `local_diag`.
  ASSERT_TRUE(tick_until(probe, [&] { return root->snapshot->diagnostics.report != nullptr; }));
  ASSERT_TRUE(root->snapshot->diagnostics.report->render);
  // Five measured seconds of 50 ms frames make 100, so 97 to 103 pass.
  EXPECT_NEAR(double(root->snapshot->diagnostics.report->render->frames), 5000.0 / 50, 3);
  root->send_report();
  ASSERT_TRUE(tick_until(probe, [&] { return !svc.diag_reports().empty(); }));
  EXPECT_EQ(svc.diag_reports().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "diag")) << "with a core nothing is saved by the shell";
  core->stop();
}

}  // namespace
}  // namespace wj_desktop
