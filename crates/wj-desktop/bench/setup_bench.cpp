// Checking and copying a bundle of a client's size: one large program and a few hundred small files.

#include "test_keys.hpp"
#include "wj_desktop/setup/bundle.hpp"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using wj_release::testing::TestSigner;

struct Fixture {
  fs::path root;
  fs::path bundle;
  TestSigner signer;
  std::vector<wj_release::PublisherKey> keys;
  wj_desktop::setup::CheckedBundle listed;

  // Builds the signed bundle once, in an order that matters: write the files, sign them, then
  // check the result to get the listing that copying needs.
  Fixture() {
    // mkdtemp writes the chosen name over the X characters, so it needs a mutable string.
    std::string tmpl = (fs::temp_directory_path() / "wj-setup-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    bundle = root / "Tavrin.app";
    fs::create_directories(bundle / "Contents/MacOS");
    {
      // The inner block closes the stream, so all 64 blocks of 1 MiB are flushed before the bundle
      // is signed.
      std::ofstream out(bundle / "Contents/MacOS/wj-desktop", std::ios::binary);
      std::string block(1 << 20, 'x');
      for (int i = 0; i < 64; ++i) out << block;
    }
    ::chmod((bundle / "Contents/MacOS/wj-desktop").c_str(), 0755);
    // Ten folders of 40 files give 400 small files of 2000 bytes each. The fill letter wraps after
    // z: file 25 holds z and file 26 holds a again.
    for (int d = 0; d < 10; ++d)
      for (int f = 0; f < 40; ++f) {
        const auto p = bundle / "Contents/Resources" / std::to_string(d) / (std::to_string(f) + ".svg");
        fs::create_directories(p.parent_path());
        std::ofstream(p) << std::string(2000, 'a' + static_cast<char>(f % 26));
      }
    wj_desktop::setup::sign_bundle(bundle, [&](std::string_view m) { return signer.sign(m); });
    keys.push_back(*wj_release::parse_public_key(signer.public_key_base64()));
    // If the check fails, listed stays default-built. BM_CheckBundle64MiB repeats the same check
    // with the same keys and reports the error text.
    if (auto checked = wj_desktop::setup::check_bundle(bundle, keys)) listed = std::move(*checked);
  }
  ~Fixture() { wj_desktop::setup::remove_tree(root); }
};

Fixture& fixture() {
  // Built on the first call and shared by both benchmarks, so the bundle is written once; the
  // destructor removes the tree at program exit. Each benchmark calls this before its loop, which
  // keeps the building out of the measured time.
  static Fixture f;
  return f;
}

void BM_CheckBundle64MiB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto ok = wj_desktop::setup::check_bundle(f.bundle, f.keys);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
}
BENCHMARK(BM_CheckBundle64MiB)->Unit(benchmark::kMillisecond);

void BM_CopyBundle64MiB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto to = f.root / "Copy.app";
    auto ok = wj_desktop::setup::copy_bundle(f.bundle, to, f.listed);
    if (!ok) state.SkipWithError(ok.error().c_str());
    // The copy is deleted with the clock stopped, so only copying is measured and the next
    // iteration again starts without a destination.
    state.PauseTiming();
    wj_desktop::setup::remove_tree(to);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CopyBundle64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
