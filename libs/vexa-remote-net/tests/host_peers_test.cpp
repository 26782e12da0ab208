// The running host's paired phones while their file is being written: what the host's thread asks
// of them never waits for the disk, and a later write is never undone by an earlier one.

#include "vexa_remote_net/host_peers.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "held_write.h"
#include "vexa/base/clock.h"
#include "vexa/base/temp_dir.h"
#include "vexa_remote_net/phones.h"

namespace vexa_remote_net {
namespace {

using namespace std::chrono_literals;
using testing::HeldWrite;

// Only bounds a hang.
constexpr auto kGuard = 20s;

Fingerprint fingerprint_of(std::uint8_t seed) {
  Fingerprint fp{};
  for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(seed + i);
  return fp;
}

SocketAddress address(const char* text) { return *SocketAddress::parse(text, 0); }

std::vector<std::string> names_in(const std::filesystem::path& file) {
  std::vector<std::string> names;
  for (const auto& peer : phones::read_phones(file).peers) names.push_back(peer.name);
  return names;
}

// What the host's thread asks and tells while a write is held.
struct Answers {
  bool knows_old_address = false;
  bool old_phone_paired = false;
  bool knows_new_address = false;
  std::size_t phones = 0;
};

// A write that starts while the first is held, and what the folder holds once both are done.
struct LaterWrite {
  const char* name;
  bool (*write)(HostPeers& store);
  void (*check)(const std::filesystem::path& folder);
};

void PrintTo(const LaterWrite& c, std::ostream* out) { *out << c.name; }

const LaterWrite kLaterWrites[] = {
    {"SaveOfTheNewPhone", [](HostPeers& store) { return store.save().has_value(); },
     [](const std::filesystem::path& folder) {
       EXPECT_EQ(names_in(folder / phones::kFileName), (std::vector<std::string>{"Uno", "Dos"}));
     }},
    {"Forget", [](HostPeers& store) { return store.forget(fingerprint_of(1)); },
     [](const std::filesystem::path& folder) {
       EXPECT_EQ(names_in(folder / phones::kFileName), (std::vector<std::string>{"Dos"}));
     }},
    // Set aside after the held write, which wrote the list as it was when it began.
    {"SetAside", [](HostPeers& store) { return store.set_aside("prueba").has_value(); },
     [](const std::filesystem::path& folder) {
       EXPECT_FALSE(std::filesystem::exists(folder / phones::kFileName));
       EXPECT_EQ(names_in(folder / "phones.json.damaged"), (std::vector<std::string>{"Uno"}));
     }},
};

class HostPeersWriteTest : public ::testing::TestWithParam<LaterWrite> {
 protected:
  vexa::testing::TempDir folder_{"vexa-remote-net"};
  vexa::ManualClock clock_;
};

TEST_P(HostPeersWriteTest, TheHostIsAnsweredWhileAWriteIsHeldAndTheLaterWriteStands) {
  const LaterWrite& c = GetParam();
  auto store = HostPeers::open(folder_.path(), clock_);
  store->note(fingerprint_of(1), "Uno", address("192.0.2.7"));
  ASSERT_TRUE(store->save());
  auto held = HeldWrite::create();
  store->set_writer_for_tests(held->writer());

  // Declared so that the write is let go before anything waits for the threads.
  vexa::Status first_saved;
  bool later_written = false;
  std::future<Answers> answers;
  std::jthread first_write;
  std::jthread later_write;
  const HeldWrite::ReleaseOnExit release_on_exit{held};

  first_write = std::jthread([&] { first_saved = store->save(); });
  ASSERT_TRUE(held->wait_held(kGuard));
  answers = std::async(std::launch::async, [&] {
    Answers out;
    out.knows_old_address = store->knows_address(address("192.0.2.7"));
    out.old_phone_paired = store->is_paired(fingerprint_of(1));
    store->note(fingerprint_of(2), "Dos", address("198.51.100.9"));
    out.knows_new_address = store->knows_address(address("198.51.100.9"));
    out.phones = store->peers().size();
    return out;
  });
  ASSERT_EQ(answers.wait_for(kGuard), std::future_status::ready) << "the host waited for the disk";
  const Answers got = answers.get();
  EXPECT_TRUE(got.knows_old_address);
  EXPECT_TRUE(got.old_phone_paired);
  EXPECT_TRUE(got.knows_new_address);
  EXPECT_EQ(got.phones, 2U);

  later_write = std::jthread([&] { later_written = c.write(*store); });
  held->release();
  first_write.join();
  later_write.join();
  EXPECT_TRUE(first_saved) << (first_saved ? "" : first_saved.error());
  EXPECT_TRUE(later_written);
  c.check(folder_.path());
}

INSTANTIATE_TEST_SUITE_P(Writes, HostPeersWriteTest, ::testing::ValuesIn(kLaterWrites),
                         [](const ::testing::TestParamInfo<LaterWrite>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vexa_remote_net
