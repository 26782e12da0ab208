/*
 * Damages the emulated machine's state files and checks how each reader responds. The fixture
 * writes a file atomically, reads through the machine, and checks three things: the damaged text
 * is kept beside the file, exactly one log record names the file, and a later write through the
 * machine reads back correctly.
 */
#include <gtest/gtest.h>

#include "emulated_pc.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/log.h"

namespace vexa_os::emulated {
namespace {

// The emulated machine's state files, as a second process left them or a user damaged them: each
// reader refuses a bad file with one line naming it, keeps it beside itself and goes on as a
// fresh machine, and the next write makes a good file.
class DamagedStateTest : public ::testing::Test {
 protected:
  std::filesystem::path state(const char* name) const { return pc.dir.path() / "state" / name; }
  void write(const char* name, std::string_view text) { ASSERT_TRUE(vexa::write_file_atomic(state(name), text)); }
  void expect_set_aside(const char* name, std::string_view text) {
    // The kept copy must hold the damaged text byte for byte.
    EXPECT_EQ(vexa::read_file(vexa::damaged_sibling(state(name))).value_or(""), text);
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].target, "vexa_os::emulated");
    // rfind at position 0 is a prefix test: the message must begin with the file's path followed
    // by the damaged-file wording.
    EXPECT_EQ(records[0].message.rfind(state(name).string() + " está dañado (", 0), 0U) << records[0].message;
  }

  testing::EmulatedPc pc;
  // Optional so that each loop iteration can reset and re-emplace it, leaving the single-record
  // check to see only that iteration's log.
  std::optional<vexa::log::CaptureSink> sink{std::in_place};
};

TEST_F(DamagedStateTest, DriverStateThatSaysNeitherYesNorNo) {
  using namespace std::string_view_literals;
  // The last text is valid JSON followed by a NUL byte, and it must still count as damaged.
  for (const std::string_view text : {R"({"installed":"yes"})"sv, "[1]"sv, "{\"installed\":"sv, "{\"installed\":true}\0"sv}) {
    SCOPED_TRACE(text);
    // Removes the kept copy from the previous iteration, so a stale copy cannot satisfy
    // expect_set_aside.
    std::filesystem::remove(vexa::damaged_sibling(state("sudovda.json")));
    write("sudovda.json", text);
    sink.reset();
    sink.emplace();
    EXPECT_FALSE(pc.machine.sudovda().installed());
    expect_set_aside("sudovda.json", text);
    pc.machine.sudovda().install();
    EXPECT_TRUE(pc.machine.sudovda().installed());
    // Uninstalling leaves the driver state as the next iteration expects to find it.
    pc.machine.sudovda().uninstall();
  }
}

TEST_F(DamagedStateTest, RegistryValuesOfTheWrongKind) {
  // The value is marked REG_SZ with string data, which the reader must refuse.
  const std::string_view text = R"({"software\\vexaro":{"x":{"type":"REG_SZ","data":"zz"}}})";
  write("registry.json", text);
  EXPECT_FALSE(pc.machine.registry().value(u"Software\\Vexaro", u"x"));
  expect_set_aside("registry.json", text);
  pc.machine.registry().set(u"Software\\Vexaro", u"x", RegistryValue{1, {0xab}});
  EXPECT_EQ(pc.machine.registry().value(u"Software\\Vexaro", u"x"), (RegistryValue{1, {0xab}}));
}

TEST_F(DamagedStateTest, DeviceListOfTheWrongShape) {
  const auto fresh = pc.machine.device_installation().devices();
  ASSERT_FALSE(fresh.empty());
  const std::string_view text = R"([{"instance":7}])";
  write("devices.json", text);
  const auto devices = pc.machine.device_installation().devices();
  // A damaged list reads as the same device list a fresh machine has.
  EXPECT_EQ(devices, fresh);
  expect_set_aside("devices.json", text);
}

TEST_F(DamagedStateTest, ProcessTableOfTheWrongShape) {
  using namespace std::string_view_literals;
  for (const std::string_view text : {R"({"next_pid":"x"})"sv, R"({"processes":[1]})"sv,
                                      R"({"processes":[{"image":"a.exe","pid":-4}]})"sv,
                                      R"({"rules":{},"opened":[]})"sv, R"({"opened":[7]})"sv}) {
    SCOPED_TRACE(text);
    std::filesystem::remove(vexa::damaged_sibling(state("processes.json")));
    write("processes.json", text);
    sink.reset();
    sink.emplace();
    // A damaged table reads as no processes at all.
    EXPECT_TRUE(pc.machine.processes().processes().empty());
    expect_set_aside("processes.json", text);
    const auto pid = pc.machine.processes().start("vrserver.exe", "", false);
    EXPECT_EQ(pc.machine.processes().processes(),
              (std::vector<RunningProcess>{{"vrserver.exe", pid, "", false}}));
    // Ending the started process empties the table again before the next text is written.
    pc.machine.processes().end("vrserver.exe");
  }
}

}  // namespace
}  // namespace vexa_os::emulated
