/*
 * Checks that an mDNS responder built from one service registration answers browse, service, text
 * and address questions, stays silent where it must, and builds announcements and goodbyes. Each
 * test builds its own MdnsService from registration() and asks it with query(), a message of one
 * question; several pass the answer through over_the_wire() so it is checked as a reader of the
 * encoded bytes sees it. find() picks out a record by type, and the tests check the pointer it
 * returns against nullptr before reading it.
 */
#include "vexa_remote_net/mdns_service.h"

#include <gtest/gtest.h>

namespace vexa_remote_net {
namespace {

using dns::Name;

ServiceRegistration registration() {
  // The instance name keeps a space, an underscore and a dot; kInstance below shows it kept whole
  // as one label.
  auto built = ServiceRegistration::build("_vexaro-desk._udp.local.", "Mi PC_2.0", "MiPC20.local.", 47820,
                                          {{"fp", "0011223344556677"}, {"os", "Windows"}, {"v", "1"}, {"addr", "10.0.0.5:47820"}});
  EXPECT_TRUE(built) << built.error();
  return *built;
}

const Name kType = {"_vexaro-desk", "_udp", "local"};
const Name kInstance = {"Mi PC_2.0", "_vexaro-desk", "_udp", "local"};
const Name kTarget = {"MiPC20", "local"};
// One IPv4 and one IPv6 address, so answers that carry addresses hold both an A and an AAAA
// record.
const std::vector<IpAddress> kAddresses = {ipv4(10, 0, 0, 5), *parse_ip("2001:db8::7")};

dns::Message query(Name name, std::uint16_t type) {
  dns::Message message;
  message.questions.push_back({std::move(name), type, false});
  return message;
}

// Returns the first record of `type`, or nullptr when there is none.
const dns::Record* find(const std::vector<dns::Record>& records, std::uint16_t type) {
  for (const auto& r : records)
    if (r.type == type) return &r;
  return nullptr;
}

// Sends the answer through the codec, as a browser would read it.
dns::Message over_the_wire(const dns::Message& message) {
  auto decoded = dns::decode(dns::encode(message));
  EXPECT_TRUE(decoded);
  return *decoded;
}

TEST(MdnsServiceTest, BrowseGetsPointerWithServiceAndTextAndAddresses) {
  const MdnsService service(registration());
  // The second argument false asks for the normal multicast answer; the legacy test passes true.
  const auto answer = service.answer(query(kType, dns::type::kPtr), false, kAddresses);
  ASSERT_TRUE(answer);
  const dns::Message response = over_the_wire(*answer);
  EXPECT_TRUE(response.is_response());
  // Unlike the legacy answer, the multicast one has id 0 and repeats no question.
  EXPECT_EQ(response.id, 0);
  EXPECT_TRUE(response.questions.empty());
  ASSERT_EQ(response.answers.size(), 1U);
  EXPECT_TRUE(dns::same_name(response.answers[0].name, kType));
  EXPECT_TRUE(dns::same_name(*dns::read_ptr_data(response.answers[0].data), kInstance));
  // Pointer, service and text records last 4500 s; address records last 120 s, as checked below.
  EXPECT_EQ(response.answers[0].ttl, 4500U);

  const auto* srv = find(response.additionals, dns::type::kSrv);
  ASSERT_NE(srv, nullptr);
  EXPECT_TRUE(srv->cache_flush);
  EXPECT_EQ(srv->ttl, 4500U);
  // Priority and weight 0, then the registered port and the host labels.
  EXPECT_EQ(srv->data, dns::srv_data(0, 0, 47820, kTarget));
  const auto* txt = find(response.additionals, dns::type::kTxt);
  ASSERT_NE(txt, nullptr);
  // Each TXT string is key=value, in the order the registration gave them.
  EXPECT_EQ(*dns::read_txt_data(txt->data),
            (std::vector<std::string>{"fp=0011223344556677", "os=Windows", "v=1", "addr=10.0.0.5:47820"}));
  const auto* a = find(response.additionals, dns::type::kA);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ttl, 120U);
  EXPECT_EQ(a->data, (std::vector<std::uint8_t>{10, 0, 0, 5}));
  EXPECT_NE(find(response.additionals, dns::type::kAaaa), nullptr);
}

TEST(MdnsServiceTest, AnswersEachKindOfQuestion) {
  const MdnsService service(registration());
  struct Case {
    Name name;
    std::uint16_t type;
    std::vector<std::uint16_t> answer_types;
  };
  // The second case checks that names match without regard to letter case; a question of any type
  // gets the service and text records for the instance but only the pointer for the type name.
  const Case cases[] = {
      {{"_services", "_dns-sd", "_udp", "local"}, dns::type::kPtr, {dns::type::kPtr}},
      {{"mi pc_2.0", "_VEXARO-DESK", "_udp", "LOCAL"}, dns::type::kSrv, {dns::type::kSrv}},
      {kInstance, dns::type::kTxt, {dns::type::kTxt}},
      {kInstance, dns::type::kAny, {dns::type::kSrv, dns::type::kTxt}},
      {kTarget, dns::type::kA, {dns::type::kA}},
      {kTarget, dns::type::kAaaa, {dns::type::kAaaa}},
      {kType, dns::type::kAny, {dns::type::kPtr}},
  };
  for (const Case& c : cases) {
    const auto answer = service.answer(query(c.name, c.type), false, kAddresses);
    ASSERT_TRUE(answer) << dns::name_text(c.name);
    std::vector<std::uint16_t> types;
    for (const auto& r : answer->answers) types.push_back(r.type);
    EXPECT_EQ(types, c.answer_types) << dns::name_text(c.name);
  }
}

TEST(MdnsServiceTest, StaysSilentForOtherNamesResponsesAndKnownAnswers) {
  const MdnsService service(registration());
  // No answer for another service type, for a type name asked about its SRV, or for another
  // instance.
  EXPECT_FALSE(service.answer(query({"_other", "_udp", "local"}, dns::type::kPtr), false, kAddresses));
  EXPECT_FALSE(service.answer(query(kType, dns::type::kSrv), false, kAddresses));
  EXPECT_FALSE(service.answer(query({"Other", "_vexaro-desk", "_udp", "local"}, dns::type::kSrv), false, kAddresses));

  dns::Message response = query(kType, dns::type::kPtr);
  response.flags = dns::kResponseFlags;
  // A message flagged as a response is never answered.
  EXPECT_FALSE(service.answer(response, false, kAddresses));

  // The asker already holds our pointer with more than half its lifetime left.
  dns::Message known = query(kType, dns::type::kPtr);
  known.answers.push_back({kType, dns::type::kPtr, false, 3000, dns::ptr_data(kInstance)});
  EXPECT_FALSE(service.answer(known, false, kAddresses));
  known.answers[0].ttl = 2000;
  // Worked numbers: half of 4500 is 2250, so a known pointer with 3000 s left holds back the
  // answer and one with 2000 s left does not.
  EXPECT_TRUE(service.answer(known, false, kAddresses));
}

TEST(MdnsServiceTest, LegacyAnswerEchoesIdAndQuestionWithShortLifetimes) {
  const MdnsService service(registration());
  dns::Message q = query(kType, dns::type::kPtr);
  q.id = 0x1234;
  const auto answer = service.answer(q, true, kAddresses);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 0x1234);
  ASSERT_EQ(answer->questions.size(), 1U);
  // Legacy answers keep every lifetime at 10 s or less and never set cache flush.
  for (const auto* section : {&answer->answers, &answer->additionals}) {
    for (const auto& r : *section) {
      EXPECT_LE(r.ttl, 10U);
      EXPECT_FALSE(r.cache_flush);
    }
  }
}

TEST(MdnsServiceTest, AnnouncementHasEveryRecordAndGoodbyeZeroesThem) {
  const MdnsService service(registration());
  const auto hello = over_the_wire(service.announcement(kAddresses));
  std::vector<std::uint16_t> types;
  for (const auto& r : hello.answers) types.push_back(r.type);
  // Two pointers, then SRV, TXT, A and AAAA, in that order.
  EXPECT_EQ(types, (std::vector<std::uint16_t>{dns::type::kPtr, dns::type::kPtr, dns::type::kSrv, dns::type::kTxt,
                                               dns::type::kA, dns::type::kAaaa}));
  const auto bye = service.goodbye(kAddresses);
  ASSERT_EQ(bye.answers.size(), hello.answers.size());
  // The goodbye holds as many records as the announcement, each with lifetime 0.
  for (const auto& r : bye.answers) EXPECT_EQ(r.ttl, 0U);
}

TEST(ServiceRegistrationTest, RefusesWhatDnsCannotCarry) {
  // An instance label may be 63 bytes but not 64, and may not be empty.
  EXPECT_TRUE(ServiceRegistration::build("_x._udp.local.", std::string(63, 'a'), "h.local.", 1, {}));
  EXPECT_FALSE(ServiceRegistration::build("_x._udp.local.", std::string(64, 'a'), "h.local.", 1, {}));
  EXPECT_FALSE(ServiceRegistration::build("_x._udp.local.", "", "h.local.", 1, {}));
  // "addr=" plus 251 characters is 256 bytes, one more than the 255 a TXT string can hold; with
  // 250 it is exactly 255.
  EXPECT_FALSE(ServiceRegistration::build("_x._udp.local.", "a", "h.local.", 1, {{"addr", std::string(251, 'x')}}));
  EXPECT_TRUE(ServiceRegistration::build("_x._udp.local.", "a", "h.local.", 1, {{"addr", std::string(250, 'x')}}));
  // A host name with no usable character leaves "local." alone as the target.
  const auto bare = ServiceRegistration::build("_x._udp.local.", "日本", ".local.", 1, {});
  ASSERT_TRUE(bare);
  // Here the instance is two non-ASCII characters and is still accepted.
  EXPECT_EQ(bare->target, (Name{"local"}));
}

}  // namespace
}  // namespace vexa_remote_net
