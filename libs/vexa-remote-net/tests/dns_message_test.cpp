/*
 * Checks the DNS message codec used for mDNS: encode and decode round trips, names compressed by
 * pointers, refusal of malformed packets, and the limits and comparison of names.
 */
#include "vexa_remote_net/dns_message.h"

#include <gtest/gtest.h>

namespace vexa_remote_net::dns {
namespace {

TEST(DnsMessageTest, RoundTripKeepsDotsInsideLabelsAndClassBits) {
  Message message;
  message.id = 7;
  message.flags = kResponseFlags;
  // Labels are separate strings, so the dot and space inside "Mi PC_2.0" belong to one label; true
  // asks for a unicast reply.
  message.questions.push_back({{"Mi PC_2.0", "_x", "_udp", "local"}, type::kAny, true});
  message.answers.push_back({{"_x", "_udp", "local"}, type::kPtr, false, 4500, ptr_data({"Mi PC_2.0", "_x", "_udp", "local"})});
  message.additionals.push_back({{"Mi PC_2.0", "_x", "_udp", "local"}, type::kTxt, true, 0, txt_data({"a=1", "b="})});
  // Id, flags, class bits and TXT strings must all survive encode then decode.
  const auto back = decode(encode(message));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 7);
  EXPECT_TRUE(back->is_response());
  ASSERT_EQ(back->questions.size(), 1U);
  EXPECT_EQ(back->questions[0].name[0], "Mi PC_2.0");
  EXPECT_TRUE(back->questions[0].unicast_response);
  ASSERT_EQ(back->answers.size(), 1U);
  EXPECT_EQ(back->answers[0].data, message.answers[0].data);
  EXPECT_FALSE(back->answers[0].cache_flush);
  ASSERT_EQ(back->additionals.size(), 1U);
  EXPECT_TRUE(back->additionals[0].cache_flush);
  // A key with an empty value after the equals sign is kept as "b=".
  EXPECT_EQ(*read_txt_data(back->additionals[0].data), (std::vector<std::string>{"a=1", "b="}));
  // name_text escapes a dot inside a label as \. and ends the name with a dot.
  EXPECT_EQ(name_text(back->questions[0].name), "Mi PC_2\\.0._x._udp.local.");
}

TEST(DnsMessageTest, ReadsCompressedNamesInsideRecordData) {
  // A response as other responders write it: the PTR target points back at the question's name.
  const std::vector<std::uint8_t> packet = {
      0x00, 0x00, 0x84, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
      // question at 12: "_x._udp.local" PTR IN
      0x02, '_', 'x', 0x04, '_', 'u', 'd', 'p', 0x05, 'l', 'o', 'c', 'a', 'l', 0x00, 0x00, 0x0c, 0x00, 0x01,
      // answer: name -> 12, PTR, IN, ttl 120, data "pc" + pointer to 12
      0xc0, 0x0c, 0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x05, 0x02, 'p', 'c', 0xc0, 0x0c};
  // Pointers 0xc0 0x0c refer to offset 12, the first byte after the 12-byte header.
  const auto message = decode(packet);
  ASSERT_TRUE(message);
  ASSERT_EQ(message->answers.size(), 1U);
  EXPECT_TRUE(same_name(message->answers[0].name, {"_x", "_udp", "local"}));
  // The pointer inside the PTR data is followed too, so the target is "pc" plus the question's
  // three labels.
  EXPECT_EQ(*read_ptr_data(message->answers[0].data), (Name{"pc", "_x", "_udp", "local"}));
}

TEST(DnsMessageTest, RefusesMalformedPackets) {
  const std::vector<std::vector<std::uint8_t>> packets = {
      {0x00, 0x00, 0x00},                                                              // short header
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x03, 'a', 'b'},                            // label cut short
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01},        // pointer to itself
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 'a', 0x00, 0x00, 0x01, 0x00, 0x01},   // reserved label kind
      {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x09, 1},  // data cut
  };
  // decode reports failure with an empty result; the size in the message tells which packet got
  // through.
  for (const auto& packet : packets) EXPECT_FALSE(decode(packet)) << packet.size();
}

TEST(DnsMessageTest, NameChecks) {
  // 63 bytes is the longest label allowed.
  EXPECT_TRUE(check_name({"a", std::string(63, 'b')}));
  EXPECT_FALSE(check_name({std::string(64, 'b')}));
  EXPECT_FALSE(check_name({"a", ""}));
  // Each 60-byte label costs 61 with its length byte, and the root adds 1: 5 × 61 + 1 = 306, over
  // the 255-byte limit for a name.
  EXPECT_FALSE(check_name(Name(5, std::string(60, 'c'))));  // 306 bytes
  // Comparison ignores ASCII case.
  EXPECT_TRUE(same_name({"MiPC", "LOCAL"}, {"mipc", "local"}));
  // Names with different label counts do not match.
  EXPECT_FALSE(same_name({"mipc"}, {"mipc", "local"}));
}

}  // namespace
}  // namespace vexa_remote_net::dns
