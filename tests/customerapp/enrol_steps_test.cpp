/*
 * Checks the decisions of an enrolment as plain functions over saved state and status answers:
 * what a start brings up, whether an invitation resumes, when polling ends, which address is
 * learned and when a pending enrolment can become the set-up. No App, network or clock takes part,
 * so a row holds its whole input and the expected result. The rows vary a shared invitation and
 * the pending record built from it.
 */
#include "customerapp/enrol_steps.h"

#include <gtest/gtest.h>

namespace lumaq::customerapp {
namespace {

const invite::Node kNode{.Endpoint = "127.0.0.1:51820", .PublicKey = "nk=", .IP = *InnerAddr::parse("10.89.0.1")};
const invite::Link kInvitation{1, "lk=", *InnerAddr::parse("10.91.0.9"), {kNode}};

// An empty text leaves DeviceIP at its default, as before an address is learned. Other text has to
// parse, because the result is dereferenced without a check.
pending pendingWith(std::string_view ip) {
  pending p{.Link = kInvitation, .DeviceKey = SecretText("pk=")};
  if (!ip.empty()) p.DeviceIP = *InnerAddr::parse(ip);
  return p;
}

TEST(EnrolSteps, WhatAStartBringsUp) {
  const state setUp{SecretText("dk="), *InnerAddr::parse("10.91.0.7"), {kNode}, std::nullopt};
  state both = setUp;
  // With a finished set-up and a pending enrolment both saved, the enrolment decides the start.
  both.Pending = pendingWith("");
  struct Case {
    const char* name;
    state st;
    StartWith want;
  } cases[] = {
      {"nothing saved", state{}, StartWith::Nothing},
      {"a set-up", setUp, StartWith::SavedTunnel},
      {"a first enrolment", state{.Pending = pendingWith("")}, StartWith::Enrolment},
      {"an enrolment beside a set-up", both, StartWith::Enrolment},
      {"an address without a key is no set-up", state{.DeviceIP = *InnerAddr::parse("10.91.0.7")}, StartWith::Nothing},
  };
  for (const auto& c : cases) EXPECT_EQ(startWith(c.st), c.want) << c.name;
}

// Only the key is compared: a changed IP still resumes, whereas "LK=" against "lk=" does not,
// since Base64 keys are case-sensitive.
TEST(EnrolSteps, AnInvitationResumesOnlyWithTheSameKey) {
  invite::Link other = kInvitation;
  other.Key = "other=";
  invite::Link sameKeyElsewhere = kInvitation;
  sameKeyElsewhere.IP = *InnerAddr::parse("10.91.0.10");
  invite::Link otherCase = kInvitation;
  otherCase.Key = "LK=";
  const state enrolling{.Pending = pendingWith("10.91.0.3")};
  struct Case {
    const char* name;
    state st;
    invite::Link link;
    bool resumes;
  } cases[] = {
      {"the pending invitation", enrolling, kInvitation, true},
      {"the same key with other contents", enrolling, sameKeyElsewhere, true},
      {"another key", enrolling, other, false},
      {"the key in other capitals", enrolling, otherCase, false},
      {"nothing pending", state{.DeviceKey = SecretText("dk=")}, kInvitation, false},
  };
  for (const auto& c : cases) EXPECT_EQ(resumes(c.st, c.link), c.resumes) << c.name;
}

TEST(EnrolSteps, WhenTheWatcherStopsPolling) {
  using Next = InvitePolls::Next;
  // An empty optional stands for a poll that failed, as opposed to an answer whose state is not
  // "done".
  const std::optional<InviteStatus> failed;
  const std::optional<InviteStatus> waiting = InviteStatus{.State = "pending"};
  const std::optional<InviteStatus> done = InviteStatus{.State = "done"};
  const std::optional<InviteStatus> shouted = InviteStatus{.State = "DONE"};
  struct Case {
    const char* name;
    // One entry per poll in order, matched by position with the decision expected after it.
    std::vector<std::optional<InviteStatus>> polls;
    std::vector<Next> want;
  } cases[] = {
      {"done at once", {done}, {Next::Finish}},
      {"waiting, then done", {waiting, waiting, done}, {Next::Poll, Next::Poll, Next::Finish}},
      {"three failures in a row", {failed, failed, failed}, {Next::Poll, Next::Poll, Next::Finish}},
      {"an answer starts the count again",
       {failed, failed, waiting, failed, failed, failed},
       {Next::Poll, Next::Poll, Next::Poll, Next::Poll, Next::Poll, Next::Finish}},
      {"only the exact value means done", {shouted, waiting}, {Next::Poll, Next::Poll}},
  };
  for (const auto& c : cases) {
    // A new object for each row, because it carries the count of failures from one poll to the
    // next. In the fourth row the answer at the third poll resets that count, so Finish comes at
    // the sixth poll, not the fourth.
    InvitePolls polls;
    std::vector<Next> got;
    for (const auto& answer : c.polls) got.push_back(polls.after(answer));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(EnrolSteps, TheAddressIsLearnedOnce) {
  struct Case {
    const char* name;
    std::optional<pending> enrolment;
    std::string text;
    std::string learned;  // "" when nothing is learned
  } cases[] = {
      {"the first address", pendingWith(""), "10.91.0.3", "10.91.0.3"},
      {"IPv6 too", pendingWith(""), "fd00::7", "fd00::7"},
      {"not again", pendingWith("10.91.0.3"), "10.91.0.4", ""},
      {"not an address", pendingWith(""), "10.91.0", ""},
      {"nothing assigned yet", pendingWith(""), "", ""},
      {"nothing pending", std::nullopt, "10.91.0.3", ""},
  };
  for (const auto& c : cases) {
    auto got = addressToLearn(c.enrolment, c.text);
    EXPECT_EQ(got ? got->str() : "", c.learned) << c.name;
  }
}

TEST(EnrolSteps, FinishingNeedsTheDeviceAddress) {
  EXPECT_EQ(cannotFinish(pendingWith("")), "this invitation is no longer valid - ask for a new one");
  EXPECT_EQ(cannotFinish(pendingWith("10.91.0.3")), std::nullopt);

  // The finished state takes its key and address from the pending record and its nodes from the
  // invitation, and drops the record itself. Were Pending kept, the next start would choose
  // Enrolment again.
  state done = enrolledSetUp(pendingWith("10.91.0.3"));
  EXPECT_EQ(done.DeviceKey.reveal(), "pk=");
  EXPECT_EQ(done.DeviceIP.str(), "10.91.0.3");
  EXPECT_EQ(done.Nodes, kInvitation.Nodes);
  EXPECT_FALSE(done.Pending);
  EXPECT_EQ(startWith(done), StartWith::SavedTunnel);
}

}  // namespace
}  // namespace lumaq::customerapp
