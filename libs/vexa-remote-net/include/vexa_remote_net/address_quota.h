#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "vexa_remote_net/socket_address.h"

// What the peers hold of something the host keeps few of (handshakes under way, connections not
// paired yet), counted per peer address against a limit per address and a limit in total, so that
// one address can never take all of it. An address is an IPv4 address (also when it reaches an
// IPv6 socket mapped) or a whole IPv6 address; ports do not count.
// Thread-compatible: the owner's thread only.
namespace vexa_remote_net {

class AddressQuota {
 public:
  using Key = std::array<std::uint8_t, 17>;  // family, then 4 or 16 bytes
  [[nodiscard]] static Key key_of(const SocketAddress& peer);

  // One share held by an address; gives it back when dropped.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : quota_(std::exchange(other.quota_, nullptr)), key_(other.key_) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        release();
        quota_ = std::exchange(other.quota_, nullptr);
        key_ = other.key_;
      }
      return *this;
    }
    ~Ticket() { release(); }

   private:
    friend class AddressQuota;
    Ticket(AddressQuota& quota, const Key& key) : quota_(&quota), key_(key) {}
    void release();
    AddressQuota* quota_;
    Key key_;
  };

  // Every Ticket must be dropped before the quota.
  AddressQuota(std::size_t per_address, std::size_t total) : per_address_(per_address), total_limit_(total) {}

  // None while the address holds `per_address` shares or all peers together hold `total`.
  [[nodiscard]] std::optional<Ticket> take(const SocketAddress& peer);
  [[nodiscard]] std::size_t held(const SocketAddress& peer) const;
  [[nodiscard]] std::size_t total() const { return total_; }

 private:
  std::size_t per_address_;
  std::size_t total_limit_;
  std::size_t total_ = 0;
  std::map<Key, std::size_t> held_;
};

}  // namespace vexa_remote_net
