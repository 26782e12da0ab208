#include "pcvr_unpack.h"

#include "pcvr_fixture.h"
#include "pcvr_install.h"

namespace vexaro::pcvr::testing {
namespace {

// What the test's tar.exe went through; it outlives the program object.
struct TarRecord {
  int looks = 0;
  bool killed = false;
};

// A tar.exe that writes one more 1 KiB file into the unpacked folder at each look and never ends
// by itself; it can stop PC VR at a given look, as a quit would.
class EndlessTar final : public vexa::process::Child {
 public:
  EndlessTar(TarRecord& record, fs::path folder, Pcvr* stopping, int stop_look)
      : record_(record), folder_(std::move(folder)), stopping_(stopping), stop_look_(stop_look) {}
  vexa::Result<std::optional<int>> try_wait() override {
    ++record_.looks;
    if (stopping_ && record_.looks == stop_look_) stopping_->stop();
    if (record_.killed) return std::optional<int>(137);
    write(folder_ / fmt::format("f{}", record_.looks), std::string(1024, 'x'));
    return std::optional<int>();
  }
  vexa::Result<int> wait() override { return record_.killed ? 137 : 0; }
  void kill() override { record_.killed = true; }

 private:
  TarRecord& record_;
  fs::path folder_;
  Pcvr* stopping_;
  int stop_look_;
};

// Only tar.exe runs here: the archive is already verified.
class EndlessTarRunner final : public vexa::process::Runner {
 public:
  EndlessTarRunner(Pcvr** stopping, int stop_look) : stopping_(stopping), stop_look_(stop_look) {}
  vexa::Result<std::unique_ptr<vexa::process::Child>> spawn(
      std::string_view program, std::span<const std::string> args,
      const vexa::process::Options&) override {
    if (program != "tar.exe" || args.size() != 4) return vexa::fail("{} no se espera", program);
    ++started;
    return std::unique_ptr<vexa::process::Child>(std::make_unique<EndlessTar>(
        record, fs::path(args[3]), stopping_ ? *stopping_ : nullptr, stop_look_));
  }
  vexa::Result<vexa::process::Output> run(std::string_view program, std::span<const std::string>,
                                          const vexa::process::Options&) override {
    return vexa::fail("{} no se espera", program);
  }
  TarRecord record;
  int started = 0;

 private:
  Pcvr** stopping_;
  int stop_look_;
};

TEST_F(PcvrFixture, QuittingDuringAnUnpackKillsTar) {
  place_verified_archive("any bytes");
  Pcvr* stopping = nullptr;
  EndlessTarRunner runner(&stopping, 3);
  Machine m = machine();
  m.programs = &runner;
  Pcvr module(app_, std::move(m));
  stopping = &module;
  EXPECT_EQ(install_streamer(module, PhoneOs::Ios, ios_dir()), FailReason::Extract);
  EXPECT_TRUE(runner.record.killed);
  EXPECT_EQ(runner.record.looks, 3);
}

}  // namespace
}  // namespace vexaro::pcvr::testing
