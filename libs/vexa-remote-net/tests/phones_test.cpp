/*
 * Tests how the list of paired phones is written to and read from phones.json, and how the stored
 * peers are refreshed and removed. It also tests forget_phone and list_phones, which go through a
 * running HostPeers for the folder when there is one and through the file otherwise. Fingerprints
 * are built from a one-byte seed, and clocks are manual, so ids and last_seen values are fixed.
 * Files are planted with raw writes to test damaged and foreign contents.
 */
#include "vexa_remote_net/phones.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "vexa/base/atomic_file.h"
#include "vexa/base/log.h"
#include "vexa/base/temp_dir.h"
#include "vexa_remote_net/host_peers.h"

namespace vexa_remote_net::phones {
namespace {

// Byte i is seed + i, wrapping modulo 256 through the cast, so different seeds give different
// fingerprints. Seed 1 gives 1, 2, 3 and so on.
Fingerprint fingerprint_of(std::uint8_t seed) {
  Fingerprint fp{};
  for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(seed + i);
  return fp;
}

// The hex form that upsert_peer stores in Peer::fp, used when comparing stored entries and as the
// id handed to forget_phone.
std::string hex_of(std::uint8_t seed) { return hex_prefix(fingerprint_of(seed), 32); }

// A negative count of seconds gives a time before the Unix epoch.
vexa::ManualClock clock_at(std::int64_t unix_seconds) {
  return vexa::ManualClock(vexa::WallTime{} + std::chrono::seconds(unix_seconds));
}

// A file that cannot be read compares as "<missing>", so a comparison against real file text fails
// instead of matching an empty string.
std::string read_text(const std::filesystem::path& path) { return vexa::read_file(path).value_or("<missing>"); }

// Writes the bytes as given, bypassing write_phones, so tests can plant damaged or foreign
// contents.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(PhonesFileTest, EmptyStoreGoldenText) {
  // Even an empty store writes version 1 and an empty peers array, and the text has no trailing
  // newline.
  EXPECT_EQ(phones_text(PeerStore{}), "{\n  \"version\": 1,\n  \"peers\": []\n}");
}

TEST(PhonesFileTest, GoldenTextWithPeers) {
  PeerStore store;
  store.peers.push_back(Peer{.fp = std::string(64, 'a'), .name = "Pixel \"8\"\\ñ", .addrs = {"10.0.0.5:1", "[2001:db8::7]:2"},
                             .os = "android", .last_seen = 1700000000});
  store.peers.push_back(Peer{.fp = std::string(64, 'b'), .name = "", .addrs = {}, .os = "", .last_seen = 0});
  // Keys come in a fixed order with two-space indentation. Quote and backslash in the name are
  // escaped, and ñ stays as raw UTF-8. An empty address list is written as [] on one line.
  EXPECT_EQ(phones_text(store),
            "{\n"
            "  \"version\": 1,\n"
            "  \"peers\": [\n"
            "    {\n"
            "      \"fp\": \"" + std::string(64, 'a') + "\",\n"
            "      \"name\": \"Pixel \\\"8\\\"\\\\ñ\",\n"
            "      \"addrs\": [\n"
            "        \"10.0.0.5:1\",\n"
            "        \"[2001:db8::7]:2\"\n"
            "      ],\n"
            "      \"os\": \"android\",\n"
            "      \"last_seen\": 1700000000\n"
            "    },\n"
            "    {\n"
            "      \"fp\": \"" + std::string(64, 'b') + "\",\n"
            "      \"name\": \"\",\n"
            "      \"addrs\": [],\n"
            "      \"os\": \"\",\n"
            "      \"last_seen\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  // Parsing the written text gives back equal peers, so the writer and reader agree.
  const auto back = parse_phones(phones_text(store));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->peers, store.peers);
}

// The reader skips unknown keys of any shape, accepts keys in any order and whitespace around the
// object, and takes any version number (0 and 9 both pass). Missing addrs, os and last_seen
// default to empty and 0. Version may reach 4294967295 and last_seen 18446744073709551615.
TEST(PhonesFileTest, ReaderAcceptsTolerableFiles) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Peer expected;
  };
  const Case cases[] = {
      {"extra keys and any order",
       R"({"peers":[{"name":"P","x":{"y":[1]},"fp":"ab","last_seen":7,"os":"ios","addrs":["a"]}],"extra":null,"version":9})",
       Peer{.fp = "ab", .name = "P", .addrs = {"a"}, .os = "ios", .last_seen = 7}},
      {"optional keys missing", "\n {\"version\": 0, \"peers\": [{\"fp\": \"ab\", \"name\": \"P\"}]} \n\t",
       Peer{.fp = "ab", .name = "P", .addrs = {}, .os = "", .last_seen = 0}},
      {"largest numbers",
       R"({"version":4294967295,"peers":[{"fp":"ab","name":"P","last_seen":18446744073709551615}]})",
       Peer{.fp = "ab", .name = "P", .addrs = {}, .os = "", .last_seen = 18446744073709551615ULL}},
  };
  for (const Case& c : cases) {
    const auto file = parse_phones(c.text);
    ASSERT_TRUE(file) << c.name;
    ASSERT_EQ(file->peers.size(), 1U) << c.name;
    EXPECT_EQ(file->peers[0], c.expected) << c.name;
  }
}

TEST(PhonesFileTest, ReaderRefusesBadFiles) {
  // Version, peers, fp and name are required. An optional key set to null is refused rather than
  // defaulted. Numbers must be non-negative integers that fit, and keys must not repeat. A single
  // bad peer refuses the whole file, as does any text after the object.
  const std::string_view cases[] = {
      R"({"peers":[]})",                                                    // no version
      R"({"version":1})",                                                   // no peers
      R"({"version":1,"peers":[{"name":"P"}]})",                            // no fp
      R"({"version":1,"peers":[{"fp":"ab"}]})",                             // no name
      R"({"version":1,"peers":[{"fp":"ab","name":"P","os":null}]})",       // null optional
      R"({"version":1,"peers":[{"fp":"ab","name":"P","addrs":null}]})",
      R"({"version":1,"peers":[{"fp":"ab","name":"P","last_seen":null}]})",
      R"({"version":1,"peers":[{"fp":"ab","name":"P","addrs":[1]}]})",     // wrong kinds
      R"({"version":1,"peers":[{"fp":"ab","name":"P","last_seen":-1}]})",
      R"({"version":1,"peers":[{"fp":"ab","name":"P","last_seen":1.0}]})",
      R"({"version":1,"peers":[{"fp":"ab","name":"P","last_seen":18446744073709551616}]})",
      R"({"version":1.0,"peers":[]})",
      R"({"version":-1,"peers":[]})",
      R"({"version":4294967296,"peers":[]})",
      R"({"version":"1","peers":[]})",
      R"({"version":1,"peers":{}})",
      R"({"version":1,"peers":[{"fp":"ab","name":"P"},{"fp":"cd"}]})",     // one bad peer
      R"({"version":1,"version":1,"peers":[]})",                           // repeated keys
      R"({"version":1,"peers":[{"fp":"ab","name":"P","name":"Q"}]})",
      R"({"version":1,"peers":[]} x)",                                     // trailing text
      R"({"version":1,"peers":[]}{})",
      "{\"version\":1,\"peers\":[{\"fp\":\"ab\",\"name\":\"\xff\"}]}",      // not UTF-8
      R"([])",
      "",
  };
  for (const std::string_view text : cases) EXPECT_FALSE(parse_phones(text)) << text;
}

TEST(PhonesFileTest, ReadingAMissingOrBadFileGivesAnEmptyList) {
  vexa::testing::TempDir folder{"vexa-remote-net"};
  const auto path = folder.path() / "phones.json";
  // A file that does not exist yields an empty list, not an error.
  EXPECT_TRUE(read_phones(path).peers.empty());
  const std::string bad = R"({"version":1,"peers":[{"fp":"ab","name":"P"},{"fp":"cd","name":null}]})";
  write_text(path, bad);
  vexa::log::CaptureSink sink;
  PeerStore store = read_phones(path);
  EXPECT_TRUE(store.peers.empty());
  // The path is kept even when the contents are refused, so the next write_phones goes to the same
  // file.
  EXPECT_EQ(store.path, path);
  // The phones the user had are kept beside the file, named in one line, before the next pairing
  // writes a new list.
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].target, "vexa_remote_net::phones");
  // rfind at position 0 only matches at the start, so this checks that the message begins with the
  // path and the Spanish "is damaged" text.
  EXPECT_EQ(records[0].message.rfind(path.string() + " está dañado (", 0), 0U);
  const std::vector<std::string> addrs = {"127.0.0.1"};
  upsert_peer(store, fingerprint_of(1), "Pixel", "android", addrs, clock_at(100));
  ASSERT_TRUE(write_phones(store));
  // The damaged bytes are found unchanged at damaged_sibling(path) once the new list has been
  // written over the file.
  EXPECT_EQ(vexa::read_file(vexa::damaged_sibling(path)).value(), bad);
  EXPECT_EQ(read_phones(path).peers.size(), 1U);
}

TEST(PhonesFileTest, WriteCreatesTheFolderAndReadsBack) {
  vexa::testing::TempDir folder{"vexa-remote-net"};
  // Neither folder a nor b exists yet; write_phones must create both.
  PeerStore store{.path = folder.path() / "a" / "b" / "phones.json", .peers = {}};
  const auto clock = clock_at(1700000000);
  upsert_peer(store, fingerprint_of(1), "Pixel", "", {}, clock);
  ASSERT_TRUE(write_phones(store));
  EXPECT_EQ(read_phones(store.path).peers, store.peers);
  // The write goes through phones.tmp in the same folder, which is renamed away on success.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "a" / "b" / "phones.tmp"));
}

TEST(PhonesFileTest, FailedRenameLeavesTheTemporaryFileAndTheTargetUntouched) {
  vexa::testing::TempDir folder{"vexa-remote-net"};
  // A non-empty folder in the file's place: the rename over it fails.
  std::filesystem::create_directories(folder.path() / "phones.json" / "inside");
  // An empty peer list is enough here: the text only has to reach phones.tmp.
  const PeerStore store{.path = folder.path() / "phones.json", .peers = {}};
  const auto result = write_phones(store);
  ASSERT_FALSE(result);
  // The error names the target file, and the folder in its place is not removed.
  EXPECT_NE(result.error().find("phones.json"), std::string::npos) << result.error();
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "phones.json" / "inside"));
  // The temporary file stays behind holding the complete text that was meant for phones.json.
  EXPECT_EQ(read_text(folder.path() / "phones.tmp"), phones_text(store));
}

TEST(PhonesFileTest, FolderThatCannotBeMadeReportsTheSystemText) {
  vexa::testing::TempDir folder{"vexa-remote-net"};
  write_text(folder.path() / "blocker", "x");
  // "blocker" is a regular file, so no folder can be made under it.
  const PeerStore store{.path = folder.path() / "blocker" / "phones.json", .peers = {}};
  const auto result = write_phones(store);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("blocker"), std::string::npos) << result.error();
}

TEST(UpsertPeerTest, RefreshRules) {
  const auto early = clock_at(100);
  const auto late = clock_at(200);
  PeerStore store;
  const std::vector<std::string> first = {"a", "b", "c"};
  upsert_peer(store, fingerprint_of(1), "Uno", "android", first, early);
  upsert_peer(store, fingerprint_of(2), "Dos", "", {}, early);

  const std::vector<std::string> refresh = {"b", "d"};
  // Refreshing phone 1 with an empty name and empty os: the name is replaced by the empty one, but
  // os keeps "android".
  upsert_peer(store, fingerprint_of(1), "", "", refresh, late);
  ASSERT_EQ(store.peers.size(), 2U);
  // New addresses come first in the order given, then the old ones not among them in their old
  // order: {b, d} followed by {a, c}. last_seen becomes the late clock's 200, and the phone keeps
  // its place in the list.
  EXPECT_EQ(store.peers[0], (Peer{.fp = hex_of(1), .name = "", .addrs = {"b", "d", "a", "c"}, .os = "android", .last_seen = 200}));
  EXPECT_EQ(store.peers[1], (Peer{.fp = hex_of(2), .name = "Dos", .addrs = {}, .os = "", .last_seen = 100}));

  // A non-empty os does replace the stored empty one.
  upsert_peer(store, fingerprint_of(2), "Dos", "ios", {}, late);
  EXPECT_EQ(store.peers[1].os, "ios");
  EXPECT_EQ(store.peers[1].last_seen, 200U);
}

TEST(UpsertPeerTest, KeepsTwelveAddresses) {
  PeerStore store;
  store.peers.push_back(Peer{.fp = hex_of(1), .name = "P", .addrs = {}, .os = "", .last_seen = 0});
  // Fourteen stored addresses, "0" to "13", and the refresh below brings no new ones.
  for (int i = 0; i < 14; ++i) store.peers[0].addrs.push_back(std::to_string(i));
  upsert_peer(store, fingerprint_of(1), "P", "", {}, clock_at(5));
  ASSERT_EQ(store.peers[0].addrs.size(), 12U);
  // The list is cut to its first 12 entries, so "11" is last and "12" and "13" go.
  EXPECT_EQ(store.peers[0].addrs.back(), "11");
}

TEST(UpsertPeerTest, ClockBeforeEpochGivesZero) {
  PeerStore store;
  upsert_peer(store, fingerprint_of(1), "P", "", {}, clock_at(-50));
  // A time before the epoch is clamped to 0 rather than wrapping to a huge unsigned value.
  EXPECT_EQ(store.peers[0].last_seen, 0U);
}

TEST(RemovePeerTest, RemovesEveryEntryOfThePhone) {
  PeerStore store;
  // Phone 1 appears twice, at positions 0 and 2.
  for (std::uint8_t seed : {1, 2, 1, 3}) store.peers.push_back(Peer{.fp = hex_of(seed), .name = "", .addrs = {}, .os = "", .last_seen = 0});
  // Both entries go in one call, and the others keep their order.
  EXPECT_TRUE(remove_peer(store, fingerprint_of(1)));
  ASSERT_EQ(store.peers.size(), 2U);
  EXPECT_EQ(store.peers[0].fp, hex_of(2));
  EXPECT_EQ(store.peers[1].fp, hex_of(3));
  // false when no entry matched.
  EXPECT_FALSE(remove_peer(store, fingerprint_of(1)));
}

class ForgetPhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture writes two phones, Uno then Dos, both stamped with clock_'s 1000 seconds.
    PeerStore store{.path = folder_.path() / "phones.json", .peers = {}};
    upsert_peer(store, fingerprint_of(1), "Uno", "", {}, clock_);
    upsert_peer(store, fingerprint_of(2), "Dos", "", {}, clock_);
    ASSERT_TRUE(write_phones(store));
    before_ = read_text(store.path);
    // Setting the file's time to the zero file_time_type means any rewrite shows, even one that
    // writes identical text.
    std::filesystem::last_write_time(store.path, std::filesystem::file_time_type{});
  }
  // True only when both the text and the planted file time are unchanged.
  bool untouched() const {
    const auto path = folder_.path() / "phones.json";
    return read_text(path) == before_ && std::filesystem::last_write_time(path) == std::filesystem::file_time_type{};
  }

  vexa::testing::TempDir folder_{"vexa-remote-net"};
  vexa::ManualClock clock_ = clock_at(1000);
  std::string before_;
};

TEST_F(ForgetPhoneTest, BadOrUnknownIdsLeaveTheFileAlone) {
  std::string non_hex = hex_of(1);
  non_hex[10] = 'g';
  std::string signed_pair = hex_of(1);
  signed_pair[0] = '+';
  // The ids tried are one character short, one too long, a non-hex letter at index 10, a leading
  // '+', a well-formed id of a phone never paired (seed 9), and the empty string.
  for (const std::string& id : {hex_of(1).substr(1), hex_of(1) + "0", non_hex, signed_pair, hex_of(9), std::string()}) {
    // Each one returns false without rewriting the file.
    EXPECT_FALSE(forget_phone(folder_.path(), id)) << id;
    EXPECT_TRUE(untouched()) << id;
  }
}

TEST_F(ForgetPhoneTest, UpperCaseIdRemovesThePhone) {
  std::string id = hex_of(1);
  // Upper-case hex names the same phone as the lower-case form stored in the file.
  std::transform(id.begin(), id.end(), id.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_TRUE(forget_phone(folder_.path(), id));
  const auto peers = list_phones(folder_.path());
  ASSERT_EQ(peers.size(), 1U);
  // Only Uno went; Dos remains.
  EXPECT_EQ(peers[0].name, "Dos");
}

TEST_F(ForgetPhoneTest, PhoneForgottenWhileTheHostRunsIsNoLongerTrustedNorWrittenBack) {
  auto host = HostPeers::open(folder_.path(), clock_);
  // The open host loaded both phones from the file.
  ASSERT_TRUE(host->is_paired(fingerprint_of(1)));
  // Spelt differently, the same folder reaches the running host.
  EXPECT_TRUE(forget_phone(folder_.path() / "." / "", hex_of(1)));
  // The forget reaches the host's memory as well as the file.
  EXPECT_FALSE(host->is_paired(fingerprint_of(1)));
  EXPECT_EQ(list_phones(folder_.path()).size(), 1U);

  // The host's next save keeps the phone out of the file.
  ASSERT_TRUE(host->remember(fingerprint_of(3), "Tres"));
  const auto file = read_phones(folder_.path() / "phones.json").peers;
  ASSERT_EQ(file.size(), 2U);
  EXPECT_EQ(file[0].name, "Dos");
  EXPECT_EQ(file[1].name, "Tres");
  // The new entry takes its last_seen from clock_, 1000 seconds.
  EXPECT_EQ(file[1].last_seen, 1000U);
}

TEST_F(ForgetPhoneTest, ListGoesThroughTheHostAndTheFileAfterItStops) {
  {
    auto host = HostPeers::open(folder_.path(), clock_);
    auto same = HostPeers::open(folder_.path(), clock_);
    // A second open of the same folder gives back the host already open.
    EXPECT_EQ(host, same);
    // Another writer changed the file under the running host: the shell still sees the host's list.
    write_text(folder_.path() / "phones.json", "{}");
    // While the host is open, the listing comes from the host's two phones, not from the file.
    EXPECT_EQ(list_phones(folder_.path()).size(), 2U);
  }
  // Once both handles are gone the host is closed, and listing falls back to the refused file,
  // giving no phones.
  EXPECT_TRUE(list_phones(folder_.path()).empty());
  // With no phones in the file, Dos cannot be found to forget.
  EXPECT_FALSE(forget_phone(folder_.path(), hex_of(2)));
}

TEST_F(ForgetPhoneTest, ForgetThatCannotWriteReportsFalse) {
  auto host = HostPeers::open(folder_.path(), clock_);
  std::filesystem::remove(folder_.path() / "phones.json");
  // A non-empty folder takes the file's place, so the rewrite cannot replace it.
  std::filesystem::create_directories(folder_.path() / "phones.json" / "inside");
  // The failed write makes forget_phone return false.
  EXPECT_FALSE(forget_phone(folder_.path(), hex_of(1)));
  // The running host still stops trusting the phone, even though the file could not be written.
  EXPECT_FALSE(host->is_paired(fingerprint_of(1)));
}

}  // namespace
}  // namespace vexa_remote_net::phones
