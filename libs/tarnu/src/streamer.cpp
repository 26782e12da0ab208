/*
 * Reads and edits the streamer's session file and the vrpath file as JSON trees, and builds the
 * dashboard trust request. Every text goes through parse. It refuses nesting deeper than 127, then
 * invalid JSON and non-finite numbers, so each reader and editor returns none or empty on bad
 * input. Editors change the nlohmann tree and write it back with the vexa pretty writer. The
 * request body is built by concatenating strings, with the host escaped.
 */
#include "tarnu/streamer.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "vexa/base/json.h"

namespace tarnu::streamer {
namespace {

// Objects keep their keys in byte order, as the streamer's files are rewritten.
using Tree = nlohmann::json;

// Descends into arrays and objects. Only values stored as floats are tested, because integer
// numbers are always finite.
bool has_non_finite(const Tree& value) {
  switch (value.type()) {
    case Tree::value_t::number_float:
      return !std::isfinite(value.get<double>());
    case Tree::value_t::array:
    case Tree::value_t::object:
      return std::any_of(value.begin(), value.end(), [](const Tree& item) { return has_non_finite(item); });
    default:
      return false;
  }
}

// The streamer's own reader refuses 128 nested arrays and objects; so do we, which also keeps the
// recursive walks below off deep stacks.
constexpr int kMaxDepth = 127;

// Counts brackets outside strings. A backslash inside a string skips the next character, so \"
// does not end it. This runs before parsing, so a text that is too deep is refused without
// building a tree. For example, 128 '[' in a row fail at the 128th.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A number that overflows a double is no JSON for the streamer's reader either.
std::optional<Tree> parse(std::string_view text) {
  if (!nesting_within_limit(text)) return std::nullopt;
  // With no callback and exceptions off, bad input gives a discarded value rather than throwing.
  Tree tree = Tree::parse(text.begin(), text.end(), nullptr, false);
  if (tree.is_discarded() || has_non_finite(tree)) return std::nullopt;
  return tree;
}

std::optional<Tree> parse_object(std::string_view text) {
  auto tree = parse(text);
  if (!tree || !tree->is_object()) return std::nullopt;
  return tree;
}

// The writers keep the order they are given; the tree hands them its keys sorted.
std::string pretty(const Tree& tree) { return vexa::json::pretty(vexa::json::Json(tree)); }
std::string compact(const Tree& tree) { return vexa::json::compact(vexa::json::Json(tree)); }

void append_quoted_host(std::string& out, std::string_view host) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto append_escape = [&](unsigned code) {
    out.append("\\u00");
    out.push_back(kHex[(code >> 4) & 0xF]);
    out.push_back(kHex[code & 0xF]);
  };
  out.push_back('"');
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto byte = static_cast<unsigned char>(host[i]);
    const auto next = i + 1 < host.size() ? static_cast<unsigned char>(host[i + 1]) : 0u;
    if (byte == '"') {
      out.append("\\\"");
    } else if (byte == '\\') {
      out.append("\\\\");
    } else if (byte < 0x20 || byte == 0x7F) {
      append_escape(byte);
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // U+0080 to U+009F, the C1 controls.
      append_escape(next);
      ++i;
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  out.push_back('"');
}

// Lower-cases with ICU's root locale, so the result does not depend on the user's locale.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Trailing separators dropped, slashes as backslashes, lower case.
std::string normal_path(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return lower(out);
}

}  // namespace

// The buffer starts zeroed, so a failed conversion gives an empty string.
std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, octets.data(), buffer, sizeof buffer);
  return buffer;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // An embedded NUL is refused because c_str would end the text there and accept only its prefix.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string z(text);  // inet_pton needs the terminating zero
  IpAddress address;
  if (inet_pton(AF_INET, z.c_str(), address.octets.data()) == 1) return address;
  if (inet_pton(AF_INET6, z.c_str(), address.octets.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(address.octets.data(), kMapped, sizeof kMapped) == 0) {
    IpAddress v4;
    std::copy_n(address.octets.begin() + 12, 4, v4.octets.begin());
    return v4;
  }
  address.family = Family::V6;
  return address;
}

// Only the host is escaped. The action is pasted in raw, so the caller must pass valid JSON text
// for the body to be valid. For example, form 1 with host pc and action X gives ["pc",X].
TrustRequest dashboard_trust_request(std::uint8_t form, std::string_view host, std::string_view action) {
  std::string quoted;
  append_quoted_host(quoted, host);
  TrustRequest request;
  if (form == 0) {
    request.path = "/api/dashboard-request";
    request.body = "{\"UpdateClientList\":{\"hostname\":" + quoted + ",\"action\":";
    request.body.append(action);
    request.body.append("}}");
  } else {
    request.path = "/api/session/client-connections";
    request.body = "[" + quoted + ",";
    request.body.append(action);
    request.body.append("]");
  }
  return request;
}

std::optional<std::string> read_restart_settings_hash(std::string_view session_json) {
  const auto tree = parse_object(session_json);
  if (!tree) return std::nullopt;
  // restart_settings_hash wins when both keys exist. The value may be any JSON type and is written
  // compactly.
  for (const char* key : {"restart_settings_hash", "openvr_config"}) {
    if (const auto found = tree->find(key); found != tree->end()) return compact(*found);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> read_web_server_port(std::string_view session_json) {
  // This uses parse, not parse_object, so a non-object top level yields none through the pointer
  // lookup.
  const auto tree = parse(session_json);
  if (!tree) return std::nullopt;
  const Tree::json_pointer pointer("/session_settings/connection/web_server_port");
  if (!tree->contains(pointer)) return std::nullopt;
  const Tree& value = tree->at(pointer);
  // nlohmann stores non-negative integer literals as unsigned and negative ones as signed, so both
  // branches are needed. Floats such as 8080.0 match neither branch and give none.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535)
    return static_cast<std::uint16_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
      value.get<std::int64_t>() <= 65535)
    return static_cast<std::uint16_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::vector<ClientConnection> read_client_connections(std::string_view session_json) {
  std::vector<ClientConnection> clients;
  const auto tree = parse_object(session_json);
  if (!tree) return clients;
  const auto list = tree->find("client_connections");
  if (list == tree->end() || !list->is_object()) return clients;
  // The keys come out in byte order. A non-object entry still yields a client with only its name
  // set. An unparsable current_ip leaves ip empty.
  for (const auto& [name, entry] : list->items()) {
    ClientConnection client{.name = name};
    if (entry.is_object()) {
      const auto trusted = entry.find("trusted");
      client.trusted = trusted != entry.end() && trusted->is_boolean() && trusted->get<bool>();
      const auto state = entry.find("connection_state");
      client.connected = state != entry.end() && state->is_string() &&
                         (*state == "Connected" || *state == "Streaming");
      const auto ip = entry.find("current_ip");
      if (ip != entry.end() && ip->is_string()) client.ip = IpAddress::parse(ip->get_ref<const std::string&>());
    }
    clients.push_back(std::move(client));
  }
  return clients;
}

std::optional<std::string> revoke_clients(std::string_view session_json, std::span<const std::string> names) {
  auto tree = parse_object(session_json);
  if (!tree) return std::nullopt;
  const auto list = tree->find("client_connections");
  if (list == tree->end() || !list->is_object()) return std::nullopt;
  std::size_t removed = 0;
  // erase by key returns 0 or 1, so a name listed twice counts once, and unknown names add
  // nothing.
  for (const std::string& name : names) removed += list->erase(name);
  if (removed == 0) return std::nullopt;
  return pretty(*tree);
}

std::optional<std::string> read_runtime_path(std::string_view vrpath) {
  const auto tree = parse_object(vrpath);
  if (!tree) return std::nullopt;
  const auto runtime = tree->find("runtime");
  // runtime must be a non-empty array whose first element is a string.
  if (runtime == tree->end() || !runtime->is_array() || runtime->empty() || !(*runtime)[0].is_string()) {
    return std::nullopt;
  }
  return (*runtime)[0].get<std::string>();
}

std::optional<std::string> register_external_driver(std::string_view vrpath, std::string_view folder) {
  auto tree = parse_object(vrpath);
  if (!tree) return std::nullopt;
  std::vector<std::string> old_list;
  // Non-string entries are left out of the list and so are dropped from a rewritten file.
  if (const auto drivers = tree->find("external_drivers"); drivers != tree->end() && drivers->is_array()) {
    for (const Tree& entry : *drivers) {
      if (entry.is_string()) old_list.push_back(entry.get<std::string>());
    }
  }
  const std::string folder_form = normal_path(folder);
  std::vector<std::string> new_list;
  bool has_folder = false;
  for (const std::string& entry : old_list) {
    const bool is_folder = normal_path(entry) == folder_form;
    // An entry is kept if it names the folder after normalising, or if it does not contain the
    // searched substring when lower-cased. The folder is appended in the form the caller gave.
    if (is_folder || lower(entry).find("alvr") == std::string::npos) new_list.push_back(entry);
    has_folder = has_folder || is_folder;
  }
  if (!has_folder) new_list.emplace_back(folder);
  // Returns none when the string entries stay the same; the file is then not rewritten.
  if (new_list == old_list) return std::nullopt;
  (*tree)["external_drivers"] = new_list;
  return pretty(*tree);
}

}  // namespace tarnu::streamer
