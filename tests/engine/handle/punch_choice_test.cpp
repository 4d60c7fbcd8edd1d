#include "handle/maintain/punch_choice.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lyr::handle::maintain {
namespace {

using namespace std::chrono_literals;

TEST(PunchChoice, QueueByPeerNatTypeAndWhoAsked) {
  EXPECT_EQ(punch_queue_index(nat::NatType::Symmetric, false), 0u);
  EXPECT_EQ(punch_queue_index(nat::NatType::Symmetric, true), 1u);
  EXPECT_EQ(punch_queue_index(nat::NatType::Cone, false), 2u);
  EXPECT_EQ(punch_queue_index(nat::NatType::Cone, true), 3u);
}

TEST(PunchChoice, OwnAddressMustBeKnownThroughRoundNine) {
  struct Case {
    std::vector<Ipv4Addr> ips;
    std::vector<std::uint16_t> ports;
    std::uint64_t count;
    bool usable;
  };
  const Ipv4Addr pub(1, 2, 4, 9);
  const Case cases[] = {
      {{}, {}, 3, false},               // nothing known yet
      {{}, {}, 9, false},               // the last round that insists
      {{}, {}, 10, true},               // from round 10 on, regardless
      {{pub}, {}, 0, false},            // no port
      {{pub}, {0, 5000}, 0, false},     // first port unknown
      {{pub}, {5000, 0, 0}, 0, false},  // two zeros of three: more than half
      {{pub}, {5000, 0}, 0, true},      // one of two: exactly half
      {{pub}, {5000, 0, 5002}, 0, true},
      {{pub}, {5000, 0, 0, 5003}, 0, true},
      {{pub}, {5000, 0, 0, 0, 5004}, 0, false},
      {{}, {5000}, 0, false},  // a port but no address
  };
  for (const Case& c : cases) {
    nat::NatInfo info;
    info.public_ips = c.ips;
    info.public_ports = c.ports;
    EXPECT_EQ(own_address_usable(info, c.count), c.usable)
        << c.ips.size() << " ips, " << c.ports.size() << " ports, round " << c.count;
  }
}

TEST(PunchChoice, OnlyHigherAddressesThatAreNoWireGuardPeers) {
  auto peer = [](std::uint8_t last, bool wg = false) {
    PeerDeviceInfo d;
    d.virtual_ip = Ipv4Addr(10, 0, 0, last);
    d.wireguard = wg;
    return d;
  };
  const auto out = punch_candidates({peer(3), peer(9), peer(5), peer(200, true), peer(128)},
                                    Ipv4Addr(10, 0, 0, 5));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].virtual_ip, Ipv4Addr(10, 0, 0, 9));
  EXPECT_EQ(out[1].virtual_ip, Ipv4Addr(10, 0, 0, 128)) << "compared as numbers, not octet text";
}

TEST(PunchChoice, JobCountsStartAtZeroAndGrow) {
  PunchJobCounts counts;
  const Ipv4Addr p(10, 0, 0, 9);
  EXPECT_FALSE(counts.get(p).has_value());
  EXPECT_EQ(counts.start_job(p), 0u);
  EXPECT_EQ(counts.start_job(p), 1u);
  EXPECT_EQ(counts.start_job(p), 2u);
  EXPECT_EQ(counts.get(p), 2u);
  counts.remove(p);
  EXPECT_EQ(counts.start_job(p), 0u);
}

class ChoosePeerTest : public ::testing::Test {
 protected:
  // Stores `jobs` as the peer's count (a new peer starts at 0, each further job adds one).
  static void set_count(PunchJobCounts& counts, Ipv4Addr ip, std::uint64_t jobs) {
    counts.remove(ip);
    for (std::uint64_t i = 0; i <= jobs; ++i) counts.start_job(ip);
  }
  void set_jobs(Ipv4Addr ip, std::uint64_t jobs) { set_count(counts_, ip, jobs); }
  // The first round from `from` on in which `c` is chosen, each round tried on fresh copies of
  // the counts and the record; none within 1000 rounds.
  std::optional<std::uint64_t> first_round(const PunchCandidate& c, std::uint64_t from) {
    for (std::uint64_t round = from; round < from + 1000; ++round) {
      NegotiationRecord record = record_;
      PunchJobCounts counts;
      if (const auto jobs = counts_.get(c.ip)) set_count(counts, c.ip, *jobs);
      if (choose_punch_peer(std::span(&c, 1), counts, record, 2, round)) return round;
    }
    return std::nullopt;
  }

  PunchJobCounts counts_;
  NegotiationRecord record_;
  const Ipv4Addr a_{10, 0, 0, 9};
  const Ipv4Addr b_{10, 0, 0, 10};
};

TEST_F(ChoosePeerTest, RoundZeroChoosesNobodyAndRoundOneTheFirstDue) {
  const PunchCandidate cands[] = {{a_, false, 0}, {b_, false, 0}};
  EXPECT_FALSE(choose_punch_peer(cands, counts_, record_, 2, 0).has_value());
  EXPECT_EQ(record_.size(), 2u) << "both looked at and entered as (0, 0)";
  const auto chosen = choose_punch_peer(cands, counts_, record_, 2, 1);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, (ChosenPeer{a_, 0})) << "one peer per round, in the shuffled order";
  EXPECT_EQ(record_.at(a_), (Negotiation{1, 0}));
  EXPECT_EQ(record_.at(b_), (Negotiation{0, 0})) << "the round ended with the choice";
  // Next round: both are due again (no jobs yet); the new order decides.
  const PunchCandidate reversed[] = {{b_, false, 0}, {a_, false, 0}};
  EXPECT_EQ(choose_punch_peer(reversed, counts_, record_, 2, 2)->ip, b_);
}

TEST_F(ChoosePeerTest, BackOffGrowsWithTheJobsRun) {
  struct Case {
    std::uint64_t jobs;
    std::size_t routes;
    std::uint64_t last_run;
    std::uint64_t first_due;  // first round choosing the peer
  };
  const Case cases[] = {
      {0, 0, 20, 21},    {6, 0, 20, 25},  // times 4: 4 + 20 < 25
      {300, 0, 20, 71},                   // times 200, capped at 50 without a direct route
      {300, 1, 20, 221},  // one of two direct routes: the limit is 300, times 200 applies
      {600, 1, 20, 321},  // times 400, capped at 300
  };
  for (const Case& c : cases) {
    set_jobs(a_, c.jobs);
    record_[a_] = Negotiation{c.last_run, c.routes};
    EXPECT_EQ(first_round(PunchCandidate{a_, false, c.routes}, c.last_run), c.first_due)
        << c.jobs << " jobs, " << c.routes << " routes";
  }
}

TEST_F(ChoosePeerTest, TimesReportedIsTwoThirdsOfTheJobs) {
  set_jobs(a_, 6);
  const PunchCandidate c{a_, false, 0};
  const auto chosen = choose_punch_peer(std::span(&c, 1), counts_, record_, 2, 100);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->times, 4u);
  EXPECT_EQ(counts_.get(a_), 6u) << "choosing does not reset the count";
}

TEST_F(ChoosePeerTest, LostDirectRouteResetsTheBackOff) {
  set_jobs(a_, 300);
  record_[a_] = Negotiation{20, 1};
  const PunchCandidate c{a_, false, 0};  // had one direct route, now none
  const auto chosen = choose_punch_peer(std::span(&c, 1), counts_, record_, 2, 21);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_FALSE(counts_.get(a_).has_value());
  EXPECT_EQ(record_.at(a_), (Negotiation{21, 0}));
}

TEST_F(ChoosePeerTest, OfflineAndFullyPunchedPeersAreSkipped) {
  set_jobs(a_, 9);
  set_jobs(b_, 9);
  const PunchCandidate cands[] = {{a_, true, 0}, {b_, false, 2}};
  EXPECT_FALSE(choose_punch_peer(cands, counts_, record_, 2, 500).has_value());
  EXPECT_FALSE(counts_.get(a_).has_value()) << "offline: count reset";
  EXPECT_FALSE(counts_.get(b_).has_value()) << "enough routes: count reset";
  EXPECT_EQ(record_.count(a_) + record_.count(b_), 0u);

  set_jobs(b_, 1);  // times 0: the count is kept
  EXPECT_FALSE(choose_punch_peer(std::span(&cands[1], 1), counts_, record_, 2, 500).has_value());
  EXPECT_EQ(counts_.get(b_), 1u);
}

TEST(PunchChoice, NextRoundDelay) {
  EXPECT_EQ(next_punch_request_delay(false, 0), 5s);
  EXPECT_EQ(next_punch_request_delay(false, 1), 5s);
  EXPECT_EQ(next_punch_request_delay(true, 0), 6s);
  EXPECT_EQ(next_punch_request_delay(true, 1), 7s);
  EXPECT_EQ(next_punch_request_delay(true, 10), 6s);
}

}  // namespace
}  // namespace lyr::handle::maintain
