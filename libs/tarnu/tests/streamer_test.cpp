/*
 * Tests the streamer helpers that read and rewrite JSON settings files and build trust requests,
 * each case pinning exact output text or an exact refusal. The readers give none, or an empty
 * list, for text that is not JSON or not an object. The tests also pin refusal of trailing text
 * and of nesting past 127 levels. The rewriters print keys sorted at every level with two-space
 * indents and keep numbers as they were written. A rewriter returns none both when there is
 * nothing to change and when the input cannot be read.
 */
#include "tarnu/streamer.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnu::streamer {
namespace {

// The action is pasted into the body as a raw JSON value, so it carries its own quotation marks;
// kAddIfMissing shows that an object goes in the same way.
constexpr std::string_view kTrust = "\"Trust\"";
constexpr std::string_view kAddIfMissing = R"({"AddIfMissing":{"trusted":true,"manual_ips":[]}})";

TEST(StreamerTest, TrustRequestBodiesAreByteExact) {
  struct Case {
    std::string name;
    std::uint8_t form;
    std::string host;
    std::string_view action;
    TrustRequest expected;
  };
  const Case cases[] = {
      {"plain host, form 0", 0, "phone-7b", kTrust,
       {"/api/dashboard-request", R"({"UpdateClientList":{"hostname":"phone-7b","action":"Trust"}})"}},
      {"plain host, form 1", 1, "phone-7b", kAddIfMissing,
       {"/api/session/client-connections",
        R"(["phone-7b",{"AddIfMissing":{"trusted":true,"manual_ips":[]}}])"}},
      {"quote, backslash and tab", 1, "a\"b\\c\td", kTrust,
       {"/api/session/client-connections", R"(["a\"b\\c\u0009d","Trust"])"}},
      {"line feed, DEL and C1 controls", 0, "x\ny\x7F\xC2\x85\xC2\x9F\xC2\xA0z", kTrust,
       {"/api/dashboard-request",
        "{\"UpdateClientList\":{\"hostname\":\"x\\u000ay\\u007f\\u0085\\u009f\xC2\xA0z\",\"action\":\"Trust\"}}"}},
      {"other text stays as it is", 1, "Teléfono de Ana ✓", kTrust,
       {"/api/session/client-connections", "[\"Teléfono de Ana ✓\",\"Trust\"]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(dashboard_trust_request(c.form, c.host, c.action), c.expected) << c.name;
}

TEST(StreamerTest, RestartSettingsHashIsTheValueAsCompactJson) {
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> expected;
  };
  // The hash comes back as its JSON text, not as a number, so 64-bit integers of either sign keep
  // every digit and strings keep their quotes and escapes. Without a hash, the openvr_config value
  // is printed compact with sorted keys and numbers as written. A number beyond double range such
  // as 1e400 makes the whole file unreadable.
  const Case cases[] = {
      {"number keeps all 64 bits", R"({"restart_settings_hash": 18446744073709551615})", "18446744073709551615"},
      {"negative 64-bit number", R"({"restart_settings_hash": -9223372036854775808})", "-9223372036854775808"},
      {"string keeps its quotation marks", R"({"restart_settings_hash": "ab\"c"})", R"("ab\"c")"},
      {"hash wins over the config", R"({"openvr_config": {"a": 1}, "restart_settings_hash": 5})", "5"},
      {"the config, compact and sorted",
       R"({"openvr_config": {"zeta": [1.0, 2.5, 1e300], "alpha": {"b": null, "a": true}}})",
       R"({"alpha":{"a":true,"b":null},"zeta":[1.0,2.5,1e300]})"},
      {"neither", R"({"other": 1})", std::nullopt},
      {"not an object", "[1, 2]", std::nullopt},
      {"not JSON", "{\"restart_settings_hash\": 5", std::nullopt},
      {"trailing text", "{\"restart_settings_hash\": 5} x", std::nullopt},
      {"a number out of double range", R"({"restart_settings_hash": 1e400})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_restart_settings_hash(c.file), c.expected) << c.name;
}

TEST(StreamerTest, ClientConnectionsInKeyOrder) {
  const std::string file = R"({
    "client_connections": {
      "zulu.client": {"trusted": true, "connection_state": "Streaming", "current_ip": "::ffff:192.168.1.20"},
      "alpha.client": {"trusted": "true", "connection_state": "streaming", "current_ip": "192.168.1.5:9943"},
      "mike.client": {"trusted": false, "connection_state": "Connected", "current_ip": "fe80::1"},
      "echo.client": 7,
      "kilo.client": {"current_ip": " 10.0.0.1"},
      "lima.client": {"current_ip": 42}
    }
  })";
  // Entries come back sorted by key whatever their order in the file, and every key yields an
  // entry, even one whose value is not an object (echo) or lacks the fields.
  const auto clients = read_client_connections(file);
  ASSERT_EQ(clients.size(), 6u);
  // trusted needs the boolean true, not the string "true", and connection_state is matched
  // case-sensitively, so "streaming" leaves connected false. An address with a port, a leading
  // space or a non-string value gives no ip.
  EXPECT_EQ(clients[0], (ClientConnection{"alpha.client", false, false, std::nullopt}));
  EXPECT_EQ(clients[1], (ClientConnection{"echo.client", false, false, std::nullopt}));
  EXPECT_EQ(clients[2], (ClientConnection{"kilo.client", false, false, std::nullopt}));
  EXPECT_EQ(clients[3], (ClientConnection{"lima.client", false, false, std::nullopt}));
  EXPECT_EQ(clients[4].name, "mike.client");
  EXPECT_TRUE(clients[4].connected);
  ASSERT_TRUE(clients[4].ip.has_value());
  EXPECT_EQ(clients[4].ip->family, IpAddress::Family::V6);
  EXPECT_EQ(clients[4].ip->to_string(), "fe80::1");
  EXPECT_EQ(clients[5].name, "zulu.client");
  EXPECT_TRUE(clients[5].trusted);
  EXPECT_TRUE(clients[5].connected);
  ASSERT_TRUE(clients[5].ip.has_value());
  EXPECT_EQ(clients[5].ip->family, IpAddress::Family::V4);
  EXPECT_EQ(clients[5].ip->to_string(), "192.168.1.20");

  // Text that is not JSON, not an object, or whose client_connections is an array or missing,
  // gives an empty list rather than an error.
  EXPECT_TRUE(read_client_connections("nope").empty());
  EXPECT_TRUE(read_client_connections("[]").empty());
  EXPECT_TRUE(read_client_connections(R"({"client_connections": []})").empty());
  EXPECT_TRUE(read_client_connections(R"({})").empty());
}

TEST(StreamerTest, IpAddressesAreWholeAddressesOnly) {
  // Only the whole text is taken as an address: a port, brackets, a trailing space, an embedded
  // NUL, a leading zero in an octet or empty text gives none. The NUL case is built with an
  // explicit length of 9, since a plain literal would end the string before it.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2001:db8::5", "2001:db8::5"},
      {"10.0.0.1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"10.0.0.1 ", std::nullopt},
      {std::string("10.0.0.1\0", 9), std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto ip = IpAddress::parse(text);
    EXPECT_EQ(ip ? std::optional(ip->to_string()) : std::nullopt, expected) << text;
  }
}

TEST(StreamerTest, RevokeClientsRewritesWithSortedKeys) {
  const std::string file =
      R"({"version":"20.11.1","client_connections":{"b.client":{"trusted":true},"a.client":{"trusted":true,"display_name":"A"}},"big":18446744073709551615,"neg":-42,"ratio":0.5,"whole":2.0,"text":"tab\tline\nend","empty":{},"none":[]})";
  // "nobody" matches no client and is simply ignored, because a.client is still removed.
  const std::string names[] = {"a.client", "nobody"};
  EXPECT_EQ(revoke_clients(file, names),
            "{\n"
            "  \"big\": 18446744073709551615,\n"
            "  \"client_connections\": {\n"
            "    \"b.client\": {\n"
            "      \"trusted\": true\n"
            "    }\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"neg\": -42,\n"
            "  \"none\": [],\n"
            "  \"ratio\": 0.5,\n"
            "  \"text\": \"tab\\tline\\nend\",\n"
            "  \"version\": \"20.11.1\",\n"
            "  \"whole\": 2.0\n"
            "}");
  const std::string unknown[] = {"A.client", "c.client"};
  // Names match case-sensitively, so A.client removes nothing; when no client is removed the
  // result is none, the same as for a malformed file.
  EXPECT_EQ(revoke_clients(file, unknown), std::nullopt);
  // A client_connections value that is not an object gives none even though a named client would
  // otherwise be looked for.
  EXPECT_EQ(revoke_clients("{\"client_connections\": 1}", names), std::nullopt);
  EXPECT_EQ(revoke_clients("not json", names), std::nullopt);
}

TEST(StreamerTest, RuntimePathIsTheFirstElementWhenAString) {
  // Only a runtime array whose first element is a string yields a path, with JSON escapes decoded.
  // An empty string still counts, while an empty array, a leading number, a plain string or a
  // missing key gives none.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"runtime": ["C:\\Steam\\steamapps\\common\\SteamVR", 5]})", "C:\\Steam\\steamapps\\common\\SteamVR"},
      {R"({"runtime": [""]})", ""},
      {R"({"runtime": []})", std::nullopt},
      {R"({"runtime": [3, "x"]})", std::nullopt},
      {R"({"runtime": "x"})", std::nullopt},
      {R"({"config": ["x"]})", std::nullopt},
      {R"(["x"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [file, expected] : cases) EXPECT_EQ(read_runtime_path(file), expected) << file;
}

TEST(StreamerTest, RegisterExternalDriverKeepsOneStreamerFolder) {
  const std::string folder = "C:\\Users\\Ana\\AppData\\Local\\Vexaro\\alvr\\ALVR\\drivers";
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"missing key is added",
       R"({"version": 1, "runtime": ["C:\\SteamVR"]})",
       "{\n  \"external_drivers\": [\n    \"C:\\\\Users\\\\Ana\\\\AppData\\\\Local\\\\Vexaro\\\\alvr\\\\ALVR\\\\drivers\"\n"
       "  ],\n  \"runtime\": [\n    \"C:\\\\SteamVR\"\n  ],\n  \"version\": 1\n}"},
      {"another streamer folder is dropped, others kept",
       R"({"external_drivers": ["D:\\Old\\Alvr Server", "E:\\tracker", 5]})",
       "{\n  \"external_drivers\": [\n    \"E:\\\\tracker\",\n"
       "    \"C:\\\\Users\\\\Ana\\\\AppData\\\\Local\\\\Vexaro\\\\alvr\\\\ALVR\\\\drivers\"\n  ]\n}"},
      {"the same folder by case, slashes and a trailing separator",
       R"({"external_drivers": ["c:/users/ana/appdata/local/vexaro/ALVR/alvr/drivers/"]})", std::nullopt},
      {"already the only entry", R"({"external_drivers": ["C:\\Users\\Ana\\AppData\\Local\\Vexaro\\alvr\\ALVR\\drivers"]})",
       std::nullopt},
      {"kept folder, stale copy dropped",
       R"({"external_drivers": ["C:\\Users\\Ana\\AppData\\Local\\Vexaro\\alvr\\ALVR\\drivers\\", "F:\\ALVR"]})",
       "{\n  \"external_drivers\": [\n"
       "    \"C:\\\\Users\\\\Ana\\\\AppData\\\\Local\\\\Vexaro\\\\alvr\\\\ALVR\\\\drivers\\\\\"\n  ]\n}"},
      {"a value that is not a list is replaced",
       R"({"external_drivers": "x"})",
       "{\n  \"external_drivers\": [\n    \"C:\\\\Users\\\\Ana\\\\AppData\\\\Local\\\\Vexaro\\\\alvr\\\\ALVR\\\\drivers\"\n  ]\n}"},
      {"not an object", "[]", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  // None covers both a list needing no change and a file that is not a JSON object, so the result
  // alone does not tell them apart.
  for (const Case& c : cases) EXPECT_EQ(register_external_driver(c.file, folder), c.expected) << c.name;
}

TEST(StreamerTest, NestingDeeperThan127IsRefused) {
  // nested(d) builds an object holding d - 1 nested arrays, so counting the outer object as level
  // 1 the deepest array sits at level d; for d = 128 that is 127 brackets.
  const auto nested = [](int depth) {
    return "{\"runtime\": [\"x\"], \"deep\": " + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  // Depth 127 parses and the runtime path is read; one more level makes the whole file unreadable,
  // not only the deep value.
  EXPECT_EQ(read_runtime_path(nested(127)), "x");
  EXPECT_EQ(read_runtime_path(nested(128)), std::nullopt);
  // Brackets inside strings do not count.
  EXPECT_EQ(read_runtime_path("{\"runtime\": [\"" + std::string(200, '[') + "\\\"\"]}"),
            std::string(200, '[') + "\"");
}

// Lower-casing covers full Unicode, not ASCII only: Å and Ö match å and ö, and the capital Σ
// matches the final form ς. Each call thus finds its folder already registered and returns none.
TEST(StreamerTest, PathsCompareAfterFullUnicodeLowerCase) {
  const std::string file = R"({"external_drivers": ["C:\\USERS\\ÅSA\\ÖL\\ALVR"]})";
  EXPECT_EQ(register_external_driver(file, "c:\\users\\åsa\\öl\\alvr"), std::nullopt);
  const std::string greek = R"({"external_drivers": ["C:\\ΟΔΟΣ\\ALVR"]})";
  EXPECT_EQ(register_external_driver(greek, "c:/οδος/alvr"), std::nullopt);
}

}  // namespace
}  // namespace tarnu::streamer
