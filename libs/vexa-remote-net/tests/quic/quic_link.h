#pragma once

// A host endpoint and test phones on one io_context, driven from the test's thread.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "vexa_phone/phone_transport.h"
#include "vexa_remote_net/identity.h"
#include "vexa_remote_net/quic_endpoint.h"
#include "vexa_remote_net/server_config.h"

namespace vexa_remote_net::testing {

// Only guards a hang: on a loaded machine a 40 MiB transfer may take several seconds.
inline constexpr std::chrono::milliseconds kPatience{30000};

inline Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 31 + seed + (i >> 16)) & 0xFF);
  }
  return bytes;
}

inline std::span<const std::uint8_t> span_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class QuicLink : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identity = generate_identity();
    ASSERT_TRUE(identity) << identity.error();
    host_identity_ = *identity;
    auto config = build_server_config(host_identity_);
    ASSERT_TRUE(config) << config.error();
    config_ = *config;
    auto endpoint = open_endpoint(io_, config_, 0);
    ASSERT_TRUE(endpoint) << endpoint.error();
    endpoint_ = std::move(*endpoint);
    port_ = endpoint_->local_address().port();
    auto phone = generate_self_signed("vexaro-phone");
    ASSERT_TRUE(phone) << phone.error();
    phone_identity_ = *phone;
  }

  void TearDown() override {
    host_.reset();
    phones_.clear();
    endpoint_.reset();
  }

  vexa_phone::ClientOptions phone_options() const {
    vexa_phone::ClientOptions options;
    options.certificate = phone_identity_;
    return options;
  }

  // Starts a phone; the returned pointer stays owned by the fixture.
  vexa_phone::PhoneTransport* start_phone(vexa_phone::ClientOptions options,
                                          const std::string& ip = "127.0.0.1") {
    auto address = SocketAddress::parse(ip, port_);
    EXPECT_TRUE(address);
    auto phone = vexa_phone::PhoneTransport::connect(io_, *address, std::move(options));
    EXPECT_TRUE(phone) << (phone ? "" : phone.error());
    if (!phone) return nullptr;
    phones_.push_back(std::move(*phone));
    return phones_.back().get();
  }

  bool run_until(const std::function<bool()>& done) {
    return vexa_phone::run_until(io_, done, kPatience);
  }

  // Waits for the endpoint's next connection.
  std::shared_ptr<Connection> next_host_connection() {
    std::shared_ptr<Connection> accepted;
    run_until([&] { return (accepted = endpoint_->accept()) != nullptr; });
    return accepted;
  }

  // A phone and host connection with the handshake done on both sides.
  vexa_phone::PhoneTransport* connect_pair(const std::string& ip = "127.0.0.1") {
    auto* phone = start_phone(phone_options(), ip);
    if (phone == nullptr) return nullptr;
    host_ = next_host_connection();
    EXPECT_NE(host_, nullptr);
    if (host_ == nullptr) return nullptr;
    EXPECT_TRUE(run_until([&] {
      return phone->connection().state() == ConnectionState::Established &&
             host_->state() == ConnectionState::Established;
    }));
    return phone;
  }

  // Reads `stream` of `connection` until its end (or the patience runs out).
  Bytes read_to_end(Connection& connection, std::int64_t stream) {
    Bytes out;
    std::array<std::uint8_t, 65536> chunk;
    run_until([&] {
      while (std::size_t n = connection.read(stream, chunk)) out.insert(out.end(), chunk.begin(), chunk.begin() + n);
      return connection.read_state(stream) != StreamReadState::Open;
    });
    return out;
  }

  asio::io_context io_;
  HostIdentity host_identity_;
  HostIdentity phone_identity_;
  std::shared_ptr<const ServerConfig> config_;
  std::unique_ptr<QuicEndpoint> endpoint_;
  std::uint16_t port_ = 0;
  std::vector<std::unique_ptr<vexa_phone::PhoneTransport>> phones_;
  std::shared_ptr<Connection> host_;
};

}  // namespace vexa_remote_net::testing
