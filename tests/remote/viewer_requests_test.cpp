// The decisions of a viewer's admission and subscription, and the queued message's two readings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/remote_listener.h"

using nlohmann::json;

namespace {

// A hello counts as a viewer only when its type is "hello", its payload is an object, its protocol
// is the integer 2 (not 2.0, "2", -2 or a value past int64) and its role is "viewer". The token is
// still read from an object payload when the hello is refused, as with protocol 1 or type "renew".
TEST(ViewerHello, OnlyAViewerHelloOfProtocolTwoIsAdmittedToTheTokenCheck) {
  struct Case {
    const char* text;
    bool viewer;
    // Expected token: empty when the payload carries none, when it is not a string (7 gives "") or
    // when the payload is not an object.
    const char* token;
  } cases[] = {
      {R"({"type":"hello","payload":{"protocol":2,"role":"viewer","token":"t"}})", true, "t"},
      {R"({"type":"hello","payload":{"protocol":2,"role":"viewer"}})", true, ""},
      {R"({"type":"hello","payload":{"protocol":-2,"role":"viewer","token":"t"}})", false, "t"},
      {R"({"type":"hello","payload":{"protocol":1,"role":"viewer","token":"t"}})", false, "t"},
      {R"({"type":"hello","payload":{"protocol":2.0,"role":"viewer","token":"t"}})", false, "t"},
      {R"({"type":"hello","payload":{"protocol":"2","role":"viewer","token":"t"}})", false, "t"},
      {R"({"type":"hello","payload":{"protocol":18446744073709551615,"role":"viewer"}})", false, ""},
      {R"({"type":"hello","payload":{"role":"viewer","token":"t"}})", false, "t"},
      {R"({"type":"hello","payload":{"protocol":2,"role":"publisher","token":"t"}})", false, "t"},
      {R"({"type":"hello","payload":{"protocol":2,"token":"t"}})", false, "t"},
      {R"({"type":"hello","payload":{"protocol":2,"role":"viewer","token":7}})", true, ""},
      {R"({"type":"hello","payload":[2,"viewer"]})", false, ""},
      {R"({"type":"renew","payload":{"protocol":2,"role":"viewer","token":"t"}})", false, "t"},
      {R"({"payload":{"protocol":2,"role":"viewer","token":"t"}})", false, "t"},
      {R"([{"type":"hello"}])", false, ""},
      {"hello", false, ""},
      {"", false, ""},
  };
  // Each case parses its text afresh, and the text is printed with any failure so the broken case
  // can be found.
  for (const auto& c : cases) {
    const remote::ViewerHello hello = remote::ParseViewerHello(c.text);
    EXPECT_EQ(hello.viewer, c.viewer) << c.text;
    EXPECT_EQ(hello.token, c.token) << c.text;
  }
}

// Builds a subscription from its two names; an empty bound name stands for a source not bound to
// any run yet.
remote::Subscription Bound(const std::string& requested, const std::string& bound) {
  remote::Subscription s;
  s.requestedSource = requested;
  s.boundSource = bound;
  return s;
}

TEST(SubscribePlan, AllowedSourcesChooseTheSnapshotsAndTheirPositions) {
  // A share of three entries: one bound under its requested name, one bound to a run of an
  // instance it named, one not bound to any run yet.
  const std::vector<remote::Subscription> share = {Bound("a", "a"), Bound("inst", "b#inst"), Bound("c", "")};
  // One expected snapshot: source is the bound name, or the requested name when nothing is bound,
  // as the check in the loop below reads it.
  struct Want {
    std::string source;
    int64_t fromSeq;
    bool resumed;
  };
  // allowed holds the subscriptions the viewer may see, hasShare says whether they come through a
  // share, and an empty code means the plan is accepted.
  struct Case {
    const char* name;
    const char* payload;
    std::vector<remote::Subscription> allowed;
    bool hasShare;
    std::string code;
    std::vector<Want> snapshots;
  } cases[] = {
      {"every named entry", R"({"fromSeq":4})", share, true, "", {{"a", 4, false}, {"b#inst", 4, false}, {"c", 4, false}}},
      {"one source by its bound name", R"({"source":"b#inst"})", share, true, "", {{"b#inst", 0, false}}},
      {"one source by its requested name", R"({"source":"inst"})", share, true, "", {{"b#inst", 0, false}}},
      {"a source not allowed", R"({"source":"d"})", share, true, "E_SCOPE_DENIED", {}},
      {"a share without sources", R"({})", {}, true, "E_SHARE_SOURCES_REQUIRED", {}},
      {"a share without sources naming one", R"({"source":"a"})", {}, true, "E_SHARE_SOURCES_REQUIRED", {}},
      {"resume positions by name, fromSeq for the rest",
       R"({"fromSeq":3,"resume":{"a":9,"b#inst":0,"elsewhere":-5}})",
       share,
       true,
       "",
       {{"a", 9, true}, {"b#inst", 0, true}, {"c", 3, false}}},
      {"a resume position that is negative", R"({"resume":{"c":-5}})", share, true, "E_SUBSCRIBE_INVALID", {}},
      {"a resume position that is not a number", R"({"resume":{"a":"9"}})", share, true, "E_SUBSCRIBE_INVALID", {}},
      {"a resume position of a source not named is not read", R"({"source":"a","resume":{"c":"x"}})", share, true,
       "", {{"a", 0, false}}},
      {"own source", R"({"fromSeq":2})", {Bound("a", "a")}, false, "", {{"a", 2, false}}},
      {"own source not bound yet", R"({})", {Bound("", "")}, false, "", {}},
      {"own source not bound yet naming one", R"({"source":"a"})", {Bound("", "")}, false, "E_SCOPE_DENIED", {}},
  };
  // Parsing has to succeed for every payload, so each refusal here, bad resume positions included,
  // comes from PlanSubscribe and not from ParseSubscribeArgs.
  for (const auto& c : cases) {
    const remote::SubscribeArgs args = remote::ParseSubscribeArgs(json::parse(c.payload));
    ASSERT_EQ(args.code, "") << c.name;
    const remote::SubscribePlan plan = remote::PlanSubscribe(args, c.allowed, c.hasShare);
    EXPECT_EQ(plan.code, c.code) << c.name;
    // The count is asserted first so a short plan stops the case before the loop indexes past its
    // end.
    ASSERT_EQ(plan.snapshots.size(), c.snapshots.size()) << c.name;
    for (size_t i = 0; i < c.snapshots.size(); ++i) {
      const remote::SnapshotRequest& got = plan.snapshots[i];
      // For Bound("c", "") the bound name is empty, so the snapshot is compared as "c".
      const std::string name = got.subscription.boundSource.empty() ? got.subscription.requestedSource
                                                                     : got.subscription.boundSource;
      EXPECT_EQ(name, c.snapshots[i].source) << c.name << " #" << i;
      EXPECT_EQ(got.fromSeq, c.snapshots[i].fromSeq) << c.name << " #" << i;
      EXPECT_EQ(got.resumed, c.snapshots[i].resumed) << c.name << " #" << i;
    }
  }
}

// SetGap adds a "gap" member to the document that Doc and TakeDoc return, while shared() keeps the
// document without it; TakeDoc gives the same result each time it is called.
TEST(QueuedJson, TakingTheMessageForSendingLeavesTheEntryWhole) {
  remote::QueuedJson queued(json{{"source", "a"}, {"seq", 7}});
  queued.SetGap(json{{"fromSeq", 5}, {"toSeq", 6}});
  const json taken = queued.TakeDoc();
  EXPECT_EQ(taken["gap"]["fromSeq"], 5);
  EXPECT_EQ(queued.Doc(), taken);
  EXPECT_EQ(queued.TakeDoc(), taken);
  // The gap never reaches the shared document, which other holders of the same pointer may still
  // read.
  EXPECT_FALSE(queued.shared()->contains("gap"));

  // With no gap set there is nothing to add, so Doc returns the shared document itself, at the
  // same address, and not a copy of it.
  remote::QueuedJson plain(json{{"source", "a"}, {"seq", 8}});
  EXPECT_EQ(&plain.Doc(), plain.shared().get());
  EXPECT_EQ(plain.TakeDoc(), *plain.shared());
}

}  // namespace
