/*
 * Tests the camera settings file. parse_mocap_file turns text into a Saved record or refuses it,
 * mocap_file_text and MocapFile::save write a record as text, and MocapFile::load reads the file
 * back, giving an empty Saved when the file is missing or refused. The tests check the exact
 * pretty text, float round trips to the bit, and that a failed or killed save leaves the previous
 * file whole. They also check that a damaged file is set aside under a fresh name before it is
 * written over, and that update calls from several threads all take effect.
 */
#include "mocap/file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <random>
#include <thread>

#include "support/mocap_fakes.h"
#include "vexa/base/log.h"
#include "vexa/base/temp_dir.h"

namespace vexaro::mocap {
namespace {

using vexa::testing::TempDir;

// Failure gives a text no test expects, so a comparison shows the read failed instead of matching
// an empty file.
std::string read_all(const std::filesystem::path& path) {
  return vexa::read_file(path).value_or("(unreadable)");
}

void write_all(const std::filesystem::path& path, std::string_view text) {
  // Binary mode writes the bytes as given, which the "not UTF-8" case needs for its lone 0xFF
  // byte.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// When expected is none, the parser must refuse the text, and load then gives an empty Saved (see
// the loop below).
struct LoadCase {
  const char* name;
  const char* text;
  std::optional<Saved> expected;  // none: the file reads as empty
};

Saved with_camera(std::optional<std::string> camera,
                  std::map<std::string, SavedCamera> cameras = {}) {
  return Saved{std::move(camera), std::move(cameras)};
}

// Each case goes through the parser directly and through a file on disk, so both paths accept and
// refuse the same texts.
TEST(MocapFileTest, ReadsWhatTheRecordAllowsAndNothingElse) {
  SavedCamera full;
  full.colors = std::vector<std::array<float, 6>>{{150, 10, 255, 32, 255, 32.5f}};
  full.exposure = 255;
  full.gain = 3;
  // 4294967295 is the largest u32 and is accepted; the "focal width past u32" case below, one
  // more, is refused.
  full.focal = SavedFocal{812.5f, 1280, 4294967295U};
  full.tilt = std::array<float, 2>{-0.25f, 0.1f};

  const LoadCase cases[] = {
      {"only a camera", R"({"camera":"C920"})", with_camera("C920")},
      {"empty entry", R"({"camera":null,"cameras":{"C920":{}}})",
       with_camera(std::nullopt, {{"C920", {}}})},
      {"full entry",
       R"({"cameras":{"C920":{"colors":[[150,10,255,32,255,32.5]],"exposure":255,"gain":3,
           "focal":[812.5,1280,4294967295],"tilt":[-0.25,0.1]}}})",
       with_camera(std::nullopt, {{"C920", full}})},
      {"unknown key in an entry is skipped", R"({"cameras":{"C920":{"zoom":2,"gain":3}}})",
       with_camera(std::nullopt, {{"C920", SavedCamera{.gain = 3}}})},
      {"unknown top-level key is skipped", R"({"camera":"C920","extra":[1]})", with_camera("C920")},
      {"white space around", " \n{\"camera\":\"C920\"}\n\t", with_camera("C920")},
      {"tilt of three", R"({"cameras":{"C920":{"tilt":[1,2,3]}}})", std::nullopt},
      {"colour row of five", R"({"cameras":{"C920":{"colors":[[1,2,3,4,5]]}}})", std::nullopt},
      {"focal of two", R"({"cameras":{"C920":{"focal":[800.0,1280]}}})", std::nullopt},
      {"focal width negative", R"({"cameras":{"C920":{"focal":[800.0,-1,720]}}})", std::nullopt},
      {"focal width past u32", R"({"cameras":{"C920":{"focal":[800.0,4294967296,720]}}})",
       std::nullopt},
      {"float past f32", R"({"cameras":{"C920":{"tilt":[1e39,0]}}})", std::nullopt},
      {"exposure 256", R"({"cameras":{"C920":{"exposure":256}}})", std::nullopt},
      {"gain not whole", R"({"cameras":{"C920":{"gain":1.5}}})", std::nullopt},
      {"repeated key", R"({"camera":"a","camera":"b"})", std::nullopt},
      {"repeated key in an entry", R"({"cameras":{"C920":{"gain":1,"gain":1}}})", std::nullopt},
      {"repeated camera", R"({"cameras":{"C920":{},"C920":{}}})", std::nullopt},
      {"trailing text", R"({"camera":"C920"} x)", std::nullopt},
      {"camera not text", R"({"camera":5})", std::nullopt},
      {"entry not an object", R"({"cameras":{"C920":[]}})", std::nullopt},
      {"not an object", R"([])", std::nullopt},
      {"not UTF-8", "{\"camera\":\"\xff\"}", std::nullopt},
  };
  TempDir dir{"vexaro-mocap"};
  // One file object for every case: each case writes its text over the file before load, so
  // nothing from an earlier case is held over.
  MocapFile file(dir.path() / "mocap.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_mocap_file(c.text), c.expected);
    write_all(dir.path() / "mocap.json", c.text);
    EXPECT_EQ(file.load(), c.expected.value_or(Saved{}));
  }
}

// Without a path there is nothing to read, so load gives an empty record and save reports failure.
TEST(MocapFileTest, NoFileOrNoFolderReadsEmptyAndNoFolderCannotBeWritten) {
  TempDir dir{"vexaro-mocap"};
  EXPECT_EQ(MocapFile(dir.path() / "mocap.json").load(), Saved{});
  MocapFile nowhere(std::nullopt);
  EXPECT_EQ(nowhere.load(), Saved{});
  EXPECT_FALSE(nowhere.save(with_camera("C920")));
}

TEST(MocapFileTest, WritesTheExactPrettyText) {
  TempDir dir{"vexaro-mocap"};
  // The "app" folder does not exist yet; the read-back shows save creates it.
  const auto path = dir.path() / "app" / "mocap.json";
  MocapFile file(path);
  ASSERT_TRUE(file.save(Saved{}));
  EXPECT_EQ(read_all(path), "{\n  \"camera\": null,\n  \"cameras\": {}\n}");

  SavedCamera learned;
  learned.colors = std::vector<std::array<float, 6>>{{150, 0.1f, 255, 32, 1e-7f, -3.25f}};
  learned.exposure = 40;
  learned.gain = 7;
  learned.focal = SavedFocal{812.5f, 1280, 720};
  learned.tilt = std::array<float, 2>{-0.25f, 3};
  // Entries come out as "C920" then "a cam" because 'C' sorts before 'a'. Whole floats print with
  // ".0" (150.0, 3.0) while the integer fields and the focal sizes print bare; an entry with
  // nothing set writes null for its optional fields and 0 for exposure and gain.
  ASSERT_TRUE(file.save(with_camera("C920", {{"a cam", {}}, {"C920", learned}})));
  EXPECT_EQ(read_all(path), R"({
  "camera": "C920",
  "cameras": {
    "C920": {
      "colors": [
        [
          150.0,
          0.1,
          255.0,
          32.0,
          1e-7,
          -3.25
        ]
      ],
      "exposure": 40,
      "gain": 7,
      "focal": [
        812.5,
        1280,
        720
      ],
      "tilt": [
        -0.25,
        3.0
      ]
    },
    "a cam": {
      "colors": null,
      "exposure": 0,
      "gain": 0,
      "focal": null,
      "tilt": null
    }
  }
})");
  // A successful save leaves no temporary file beside the target.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app" / "mocap.tmp"));
}

TEST(MocapFileTest, FloatsComeBackBitForBit) {
  TempDir dir{"vexaro-mocap"};
  MocapFile file(dir.path() / "mocap.json");
  // A fixed seed makes every run test the same 400 rows.
  std::mt19937 random(20261214);
  std::vector<std::array<float, 6>> rows;
  while (rows.size() < 400) {
    std::array<float, 6> row{};
    for (float& value : row) {
      do {
        // Random 32-bit patterns read as floats cover every exponent, subnormals included;
        // non-finite ones are drawn again because a value with no JSON form is refused (next
        // test).
        value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
      } while (!std::isfinite(value));
    }
    rows.push_back(row);
  }
  Saved saved;
  saved.cameras["C920"].colors = rows;
  saved.cameras["C920"].focal = SavedFocal{std::numeric_limits<float>::denorm_min(), 1, 2};
  saved.cameras["C920"].tilt = std::array<float, 2>{std::numeric_limits<float>::max(), -0.0f};
  ASSERT_TRUE(file.save(saved));
  const Saved loaded = file.load();
  ASSERT_TRUE(loaded.cameras.contains("C920"));
  const auto& camera = loaded.cameras.at("C920");
  ASSERT_TRUE(camera.colors);
  ASSERT_EQ(camera.colors->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>((*camera.colors)[i][j]),
                std::bit_cast<std::uint32_t>(rows[i][j]))
          << rows[i][j];
    }
  }
  // Compared by bits, since a loose or wrong round trip could still compare equal as floats, as
  // -0.0 does with 0.0.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(camera.focal->focal),
            std::bit_cast<std::uint32_t>(std::numeric_limits<float>::denorm_min()));
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*camera.tilt)[1]), std::bit_cast<std::uint32_t>(-0.0f));
}

TEST(MocapFileTest, AValueWithNoJsonFormIsRefusedAndTheFileKept) {
  TempDir dir{"vexaro-mocap"};
  const auto path = dir.path() / "mocap.json";
  MocapFile file(path);
  ASSERT_TRUE(file.save(with_camera("C920")));
  const auto before = read_all(path);
  Saved bad;
  bad.cameras["C920"].tilt = std::array<float, 2>{NAN, 0};
  // NaN has no JSON form, so no text is made, save fails, and the file on disk keeps its earlier
  // text.
  EXPECT_FALSE(mocap_file_text(bad));
  EXPECT_FALSE(file.save(bad));
  EXPECT_EQ(read_all(path), before);
}

TEST(MocapFileTest, ASaveCutShortLeavesThePreviousFileWhole) {
  TempDir dir{"vexaro-mocap"};
  const auto path = dir.path() / "mocap.json";
  ASSERT_TRUE(MocapFile(path).save(with_camera("C920")));
  const auto before = read_all(path);

  // The injected step, given two paths, always fails with io_error, so every save through this
  // object fails after the new text is written aside.
  MocapFile failing(path, [](const std::filesystem::path&, const std::filesystem::path&) {
    return std::make_error_code(std::errc::io_error);
  });
  EXPECT_FALSE(failing.update([](Saved& saved) { saved.camera = "Brio"; }));
  EXPECT_EQ(read_all(path), before);
  // The failed update changed nothing that load can see.
  EXPECT_EQ(failing.load(), with_camera("C920"));
  // The next save goes through the leftover temporary file.
  ASSERT_TRUE(MocapFile(path).update([](Saved& saved) { saved.camera = "Brio"; }));
  EXPECT_EQ(MocapFile(path).load(), with_camera("Brio"));
}

TEST(MocapFileTest, AWriterKilledMidSaveLeavesAWholeFile) {
  TempDir dir{"vexaro-mocap"};
  const auto path = dir.path() / "mocap.json";
  Saved first = with_camera("C920");
  Saved second = with_camera("Brio");
  // Five thousand rows make each save of this record long, widening the time in which the kill can
  // land mid-write.
  second.cameras["Brio"].colors = std::vector<std::array<float, 6>>(5000, {1.5f, 2, 3, 4, 5, 6});
  ASSERT_TRUE(MocapFile(path).save(first));

  int saved[2];
  ASSERT_EQ(::pipe(saved), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Saves the two records in turn, saying so after each, until it is killed.
    MocapFile file(path);
    for (int i = 0;; ++i) {
      (void)file.save(i % 2 == 0 ? second : first);
      const char done = 1;
      // Reports each finished save to the parent; if the pipe is gone the child leaves with _exit,
      // so no gtest or static clean-up runs in the forked copy.
      if (::write(saved[1], &done, 1) != 1) ::_exit(1);
    }
  }
  ::close(saved[1]);
  char done = 0;
  // Waiting for three finished saves means the kill lands after the child has written both records
  // over the file at least once.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::read(saved[0], &done, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(saved[0]);

  const auto text = vexa::read_file(path);
  ASSERT_TRUE(text);
  const auto loaded = parse_mocap_file(*text);
  ASSERT_TRUE(loaded);
  // Whatever moment the kill hit, the file on disk parses as one whole record.
  EXPECT_TRUE(*loaded == first || *loaded == second);
}

TEST(MocapFileTest, ADamagedFileIsSetAsideBeforeItIsWrittenOver) {
  vexa::log::CaptureSink logs;
  TempDir dir{"vexaro-mocap"};
  const auto path = dir.path() / "mocap.json";
  const std::string damaged = R"({"camera":"C920","cameras":{"C920":{"tilt":[1,2,3]}}})";
  write_all(path, damaged);
  MocapFile file(path);
  // Load refuses the damaged text but leaves the file where it is; only a write over it sets it
  // aside.
  EXPECT_EQ(file.load(), Saved{});
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".damaged"));

  // The update starts from the empty record load gives, moves the damaged file to path.damaged,
  // logs where it went, then writes the new record.
  ASSERT_TRUE(file.update([](Saved& saved) { saved.camera = "Brio"; }));
  EXPECT_EQ(read_all(path.string() + ".damaged"), damaged);
  EXPECT_EQ(file.load(), with_camera("Brio"));
  EXPECT_TRUE(logs.contains("vexa_app_lib::mocap",
                            fmt::format("{} está dañado (no es un archivo de cámaras válido); "
                                        "se guardó como {}.damaged",
                                        path.string(), path.string())));

  // A readable file is simply replaced.
  ASSERT_TRUE(file.save(with_camera("C920")));
  // The earlier copy survives: replacing a readable file makes no new copy and leaves the old one
  // alone.
  EXPECT_EQ(read_all(path.string() + ".damaged"), damaged);
}

// Each damaged file that a save would write over is kept under the next free name, so an earlier
// copy is never replaced.
TEST(MocapFileTest, EveryDamagedFileIsKeptUnderItsOwnName) {
  vexa::log::CaptureSink logs;
  TempDir dir{"vexaro-mocap"};
  const auto path = dir.path() / "mocap.json";
  // Three ways to be damaged: not JSON, a camera that is not text, and a top level that is not an
  // object.
  const std::string texts[] = {"{broken", R"({"camera":1})", "[]"};
  MocapFile file(path);
  for (const std::string& text : texts) {
    write_all(path, text);
    ASSERT_TRUE(file.update([](Saved& saved) { saved.camera = "Brio"; }));
    EXPECT_EQ(file.load(), with_camera("Brio"));
  }
  EXPECT_EQ(read_all(path.string() + ".damaged"), texts[0]);
  // After the plain ".damaged" name, later copies take the numbers 2 and 3.
  EXPECT_EQ(read_all(path.string() + ".2.damaged"), texts[1]);
  EXPECT_EQ(read_all(path.string() + ".3.damaged"), texts[2]);
  const auto records = logs.records();
  // One log record per damaged file set aside; the last names the third copy.
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[2].message.rfind(path.string() + " está dañado (", 0), 0U) << records[2].message;
  EXPECT_NE(records[2].message.find(path.string() + ".3.damaged"), std::string::npos);
}

TEST(MocapFileTest, ChangesFromSeveralThreadsAreNeverLost) {
  TempDir dir{"vexaro-mocap"};
  MocapFile file(dir.path() / "mocap.json");
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each update adds its own key through operator[], which inserts an empty entry; forty
        // distinct keys must survive, so no update may write over another's change.
        ASSERT_TRUE(
            file.update([&](Saved& saved) { saved.cameras[fmt::format("cam {}-{}", t, i)]; }));
      }
    });
  }
  // Clearing the jthreads joins them all before the count is taken.
  threads.clear();
  EXPECT_EQ(file.load().cameras.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace vexaro::mocap
