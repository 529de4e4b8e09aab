/*
 * Tests for the graph core's write-binding and mailbox rules, built from small helpers. route
 * makes a route on the valve's position x under a chosen plane, layer and variant.
 * binding_with_request wraps a request route with shadow desired, reported and effective routes.
 * problems reads the message list out of a ValidateRequest query. The tests check refusals by
 * their exact texts, that an invalid binding registered under the shared state's lock poisons that
 * state, and how zero-capacity mailboxes are reported and fed.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/graph_core.hpp"

namespace tarnwick {
namespace {

// Unwraps with value(), so this helper is only meant for routes the core accepts.
RouteRefCore route(Plane plane, Layer layer, Variant variant, std::string owner = "valve") {
  return RouteRefCore::make({plane, layer, std::move(owner)}, "position", "x", variant,
                            {"valve.position", 1})
      .value();
}

WriteBindingCore binding_with_request(RouteRefCore request) {
  return {std::move(request), route(Plane::Write, Layer::Shadow, Variant::Desired),
          route(Plane::Write, Layer::Shadow, Variant::Reported),
          route(Plane::Write, Layer::Shadow, Variant::Effective), std::nullopt};
}

std::vector<std::string> problems(const GraphCore& g) {
  // std::get needs the query to answer a ValidateRequest with a ValidateResult.
  return std::get<ValidateResult>(g.query(ValidateRequest{})).problems;
}

// No RouteRef with variant Request lives off the write plane, so only a core
// record reaches the first rule.
TEST(WriteBindingRules, RequestOffTheWritePlane) {
  const auto s = binding_with_request(route(Plane::Read, Layer::Raw, Variant::Payload)).validate();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message,
            "request route must live under the write plane with Variant::Request");
  EXPECT_TRUE(
      binding_with_request(route(Plane::Write, Layer::Logical, Variant::Request)).validate().ok());
}

TEST(WriteBindingRules, RegisteringAnInvalidBindingPoisonsTheGraph) {
  auto state = make_graph_state();
  try {
    (void)state->with([&](GraphCore& g) -> Status {
      // register_binding throws InvariantFailure for the read-plane request, so control leaves
      // with() before the lambda's return.
      g.register_binding("b",
                         binding_with_request(route(Plane::Read, Layer::Raw, Variant::Payload)));
      return {};
    });
    FAIL() << "no invariant failure";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(),
                 "invalid write binding: request route must live under the write plane with "
                 "Variant::Request");
  }
  // The test catches the failure, yet the state stays poisoned afterwards.
  EXPECT_TRUE(state->poisoned());
}

// The Python descriptor refuses capacity 0; a core record can still carry it.
TEST(GraphValidation, MailboxesWithoutCapacityAreReportedAfterSchemaMismatches) {
  GraphCore g;
  // The expected list puts zero a before zero b, the reverse of registration order, and both come
  // after the schema mismatch.
  ASSERT_TRUE(g.register_mailbox("zero b", {0}).ok());
  ASSERT_TRUE(g.register_mailbox("zero a", {0}).ok());
  ASSERT_TRUE(g.register_mailbox("fine", {}).ok());
  const RouteRefCore source = route(Plane::Read, Layer::Raw, Variant::Payload);
  // connect accepts a read-plane payload route wired to a mailbox ingress; the mismatch only shows
  // up later, in validation.
  ASSERT_TRUE(g.connect(source, g.find_mailbox("fine")->ingress).ok());
  EXPECT_EQ(problems(g), (std::vector<std::string>{
                             "Schema mismatch: read.raw.valve.position.x.payload.v1 -> "
                             "write.internal.fine.mailbox.fine.request.v1",
                             "Mailbox zero a must declare positive capacity",
                             "Mailbox zero b must declare positive capacity",
                         }));
}

TEST(Mailboxes, ZeroCapacityDropsEveryWrite) {
  for (OverflowPolicy policy : {OverflowPolicy::DropOldest, OverflowPolicy::CoalesceLatest}) {
    GraphCore g;
    ASSERT_TRUE(
        g.register_mailbox("m", {0, DeliveryMode::MpscSerial, OrderingPolicy::Fifo, policy}).ok());
    const RouteRefCore ingress = g.find_mailbox("m")->ingress;
    // A single write into a zero-capacity mailbox returns one entry and queues nothing. The
    // message counts as dropped, not coalesced, under either overflow policy.
    EXPECT_EQ(g.write(ingress, SharedBytes::copy_of("x"), {"p", ProducerKind::Device}, std::nullopt)
                  .size(),
              1u);
    const MailboxCore& m = *g.find_mailbox("m");
    EXPECT_TRUE(m.queue.empty());
    EXPECT_EQ(m.dropped_messages, 1u);
    EXPECT_EQ(m.coalesced_messages, 0u);
  }
}

TEST(Mailboxes, BlankNamesAreRefusedByTheCoreToo) {
  GraphCore g;
  // A name made only of whitespace counts as blank and registers nothing.
  const Status s = g.register_mailbox(" \t", {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "mailbox name must be a non-empty string");
  EXPECT_EQ(g.find_mailbox(" \t"), nullptr);
}

}  // namespace
}  // namespace tarnwick
