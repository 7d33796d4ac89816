// The product reaches the drive layer through its umbrella header.
#include <gtest/gtest.h>

#include <future>

#include "motor_drive_layer/drive_test_support.h"
#include "motor_drive_layer/runtime.h"
#include "motor_drive_layer/simulated_channel.h"

namespace damiao {
namespace {

using namespace std::chrono_literals;
using tessimor::test::HostFrameKind;
using tessimor::test::wait_until;

class ControllerGroupTest : public ::testing::Test {
 protected:
  std::vector<MitBatchCommand> mit_for(
      std::initializer_list<std::pair<bool, std::uint16_t>> motors) {
    std::vector<MitBatchCommand> batch;
    float position = 0.1f;
    for (const auto& [right, id] : motors) {
      batch.push_back({(right ? right_ : left_).motor(id), position, 0, 5, 0.1f, 0});
      position += 0.1f;
    }
    return batch;
  }

  test::SimulatedChannel left_{"left"};
  test::SimulatedChannel right_{"right"};
  ControllerGroup group_{{left_.controller.get(), right_.controller.get()}};
};

TEST_F(ControllerGroupTest, SendsEveryChannelItsShareInInputOrder) {
  // Both channels use motor IDs 1-7; the handles tell them apart.
  group_.send_mit(mit_for({{true, 2}, {false, 2}, {false, 1}, {true, 1}, {true, 7}}));

  const auto left = left_.sim->host_frames();
  const auto right = right_.sim->host_frames();
  ASSERT_EQ(left.size(), 2u);
  ASSERT_EQ(right.size(), 3u);
  EXPECT_EQ(left[0].frame.id, 2u);
  EXPECT_EQ(left[1].frame.id, 1u);
  EXPECT_EQ(right[0].frame.id, 2u);
  EXPECT_EQ(right[1].frame.id, 1u);
  EXPECT_EQ(right[2].frame.id, 7u);
  EXPECT_NEAR(right_.commands(7, HostFrameKind::kMit).at(0).position, 0.5f, 1e-3);

  group_.send_pos_vel({{left_.motor(4), 1.25f, 2.0f}});
  const auto pos_vel = left_.commands(4, HostFrameKind::kPosVel);
  ASSERT_EQ(pos_vel.size(), 1u);
  EXPECT_EQ(pos_vel[0].position, 1.25f);
  EXPECT_EQ(right_.sim->host_frames().size(), 3u);
}

TEST_F(ControllerGroupTest, OneChannelTransmitsWhileTheOtherIsStuck) {
  left_.sim->stall_sends(1, 60s);
  std::vector<MitBatchCommand> batch;
  for (std::uint16_t id = 1; id <= 7; ++id) {
    batch.push_back({left_.motor(id), 0, 0, 0, 0, 0});
    batch.push_back({right_.motor(id), 0, 0, 0, 0, 0});
  }
  auto send = std::async(std::launch::async, [&] { group_.send_mit(batch); });

  ASSERT_TRUE(wait_until(
      [&] { return left_.sim->stalled_sends() == 1 && right_.sim->host_frames().size() == 7; },
      10s));
  EXPECT_TRUE(left_.sim->host_frames().empty());
  EXPECT_EQ(send.wait_for(0s), std::future_status::timeout);  // waits for the stuck channel

  left_.sim->shutdown();  // ends the stall with a send error
  try {
    send.get();
    ADD_FAILURE() << "the stuck channel's failure was lost";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what())
                  .rfind("controller group send failed; controller index 0: "
                         "left, motor ID 1: ",
                         0),
              0u)
        << error.what();
    EXPECT_EQ(std::string(error.what()).find("controller index 1"), std::string::npos);
  }
}

TEST_F(ControllerGroupTest, MergesTheFailuresOfEveryChannelAndStaysUsable) {
  const auto fail_right = [&] { right_.sim->fail_sends(1, "bus off"); };
  const auto fail_both = [&] {
    left_.sim->fail_sends(1, "no buffer space");
    right_.sim->fail_sends(1, "bus off");
  };
  struct Case {
    std::function<void()> fault;
    std::string message;
  };
  const Case cases[] = {
      {fail_right, "controller group send failed; controller index 1: right, motor ID 3: bus off"},
      {fail_both,
       "controller group send failed; controller index 0: left, motor ID 1: no buffer space; "
       "controller index 1: right, motor ID 3: bus off"},
  };
  for (const Case& c : cases) {
    c.fault();
    EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
        [&] {
          group_.send_mit(mit_for({{false, 1}, {true, 3}}));
        },
        c.message));
  }
  left_.sim->clear_observations();
  right_.sim->clear_observations();
  group_.send_mit(mit_for({{false, 1}, {true, 3}}));
  EXPECT_EQ(left_.sim->host_frames().size(), 1u);
  EXPECT_EQ(right_.sim->host_frames().size(), 1u);
}

TEST_F(ControllerGroupTest, EveryControllerTakesPartEvenWithoutCommands) {
  group_.send_mit({});
  group_.send_pos_vel(std::vector<PosVelBatchCommand>{{left_.motor(1), 0, 0}});
  right_.controller->close_bus();
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] {
        group_.send_pos_vel({{left_.motor(1), 0, 0}});
      },
      "controller group send failed; controller index 1: right is closed"));
  EXPECT_EQ(left_.commands(1, HostFrameKind::kPosVel).size(), 2u);
}

TEST_F(ControllerGroupTest, RefusesBadBatchesBeforeSendingAnything) {
  test::SimulatedChannel stranger("stranger");
  const auto three = left_.motor(3);
  EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
      [&] {
        group_.send_mit({{left_.motor(1), 0, 0, 0, 0, 0}, {nullptr, 0, 0, 0, 0, 0}});
      },
      "MIT batch contains a null motor"));
  EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
      [&] {
        group_.send_pos_vel({{left_.motor(1), 0, 0}, {nullptr, 0, 0}});
      },
      "POS_VEL batch contains a null motor"));
  EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
      [&] {
        group_.send_mit(
            {{three, 0, 0, 0, 0, 0}, {right_.motor(3), 0, 0, 0, 0, 0}, {three, 0, 0, 0, 0, 0}});
      },
      "MIT batch contains duplicate motor ID 3"));
  EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
      [&] {
        group_.send_pos_vel({{left_.motor(1), 0, 0}, {stranger.motor(3), 0, 0}});
      },
      "POS_VEL batch motor ID 3 does not belong to this controller group"));
  EXPECT_TRUE(left_.sim->host_frames().empty());
  EXPECT_TRUE(right_.sim->host_frames().empty());
}

TEST(ControllerGroup, NeedsDistinctControllers) {
  Controller controller(std::make_shared<test::RecordingBus>(), "left");
  const std::pair<std::vector<Controller*>, const char*> cases[] = {
      {{}, "controller group requires at least one controller"},
      {{&controller, nullptr}, "controller group contains a null controller"},
      {{&controller, &controller}, "controller group contains a duplicate controller"},
  };
  for (const auto& [controllers, message] : cases) {
    // Bindings are captured by init-capture: clang before 16 cannot capture them directly.
    EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
        [&controllers = controllers] { ControllerGroup group(controllers); }, message));
  }
}

}  // namespace
}  // namespace damiao
