/*
 * Builds a seven-joint serial chain for one arm of the single supported product from per-side link
 * tables, attaches a tool frame at a fixed offset from the last joint, and answers kinematics and
 * dynamics queries on it. Each query checks its output pointer and element count and rejects
 * non-finite inputs. It then leases a work data block from Impl, runs one library algorithm, and
 * copies the result out in row-major order. gravity_realtime skips the checks and the lease, and
 * uses the data block created at construction.
 */
#include "model/robot_model.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <pinocchio/algorithm/aba.hpp>
#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/algorithm/rnea.hpp>
#include <stdexcept>
#include <utility>

#include "model/robot_model_impl.h"
#include "model/vesko_link_tables.h"

namespace tessimor {
namespace {

// The only product id the Impl constructor accepts.
constexpr char kProductId[] = "vesko_v1_0";
constexpr unsigned kJointCount = 7;
constexpr uint32_t kPoseSize = sizeof(TessimorRobotPose);
constexpr uint32_t kInfoSize = sizeof(TessimorRobotModelInfo);
// Pins the byte sizes of the pose and info records, which fk and get_info require callers to
// declare exactly.
static_assert(kPoseSize == 232 && kInfoSize == 1424);

// Tool offset of the product's bare flange tool (x, y, z, roll, pitch, yaw).
constexpr std::array<double, 6> kTool0Offset = {-0.004, 0.0, -0.178, 0.0, 0.0, 0.0};

// Pinocchio's library carries ready-made instantiations of its algorithms for Ref arguments;
// passing anything else would instantiate them again in this file.
using ConstVectorRef = Eigen::Ref<Eigen::VectorXd const>;

// Reads nine values row by row: values[0..2] form the first row.
Eigen::Matrix3d row_major_matrix(std::array<double, 9> const& values) {
  Eigen::Matrix3d matrix;
  matrix << values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7],
      values[8];
  return matrix;
}

Eigen::Vector3d vector3(std::array<double, 3> const& values) {
  return {values[0], values[1], values[2]};
}

// Builds a quaternion from a half-angle, with w = cos(angle/2) and xyz = sin(angle/2)·axis. It is
// unit-length only for a unit axis, as the unit vectors used below are.
Eigen::Quaterniond axis_quaternion(double angle, Eigen::Vector3d const& axis) {
  Eigen::Vector3d const v = std::sin(angle / 2.0) * axis;
  return Eigen::Quaterniond(std::cos(angle / 2.0), v.x(), v.y(), v.z());
}

// R = Rz(yaw)·Ry(pitch)·Rx(roll): roll about the fixed x axis first.
Eigen::Matrix3d rotation_from_rpy(double roll, double pitch, double yaw) {
  // The product yaw·pitch·roll applies roll first to a vector. For example, roll = π/2 with pitch
  // = yaw = 0 is a quarter turn about x.
  Eigen::Quaterniond const q = axis_quaternion(yaw, Eigen::Vector3d::UnitZ()) *
                               axis_quaternion(pitch, Eigen::Vector3d::UnitY()) *
                               axis_quaternion(roll, Eigen::Vector3d::UnitX());
  return q.toRotationMatrix();
}

// Truncates to 63 characters and always writes a terminating NUL. For example, a 70-character name
// keeps its first 63.
void copy_name(char (&destination)[64], std::string const& name) {
  std::size_t const length = std::min<std::size_t>(name.size(), sizeof(destination) - 1);
  std::memcpy(destination, name.data(), length);
  destination[length] = '\0';
}

template <typename Matrix>
void copy_row_major(Matrix const& matrix, double* out) {
  for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
    for (Eigen::Index c = 0; c < matrix.cols(); ++c) *out++ = matrix(r, c);
  }
}

// Copies exactly seven values, whatever the vector's length.
void copy_vector(Eigen::VectorXd const& values, double* out) {
  std::copy_n(values.data(), kJointCount, out);
}

}  // namespace

// Rejects a null pointer first, then any count other than the expected one, whether larger or
// smaller.
void require_output(void const* pointer, unsigned count, unsigned expected, char const* name) {
  if (pointer == nullptr) throw std::invalid_argument(std::string(name) + " is null");
  if (count != expected) {
    throw std::invalid_argument(std::string(name) + " has incorrect element count");
  }
}

RobotModel::Impl::Impl(std::string product_id_in, unsigned side_in,
                       std::array<double, 6> const& tcp_offset, bool tool0_in, bool tcp)
    : product_id(std::move(product_id_in)),
      side(side_in),
      side_prefix(side_in == 0 ? "l" : "r"),
      tool0(tool0_in) {
  // Product and side are validated in the body, after the initializer list has already stored
  // them.
  if (product_id != kProductId) {
    throw std::invalid_argument("unsupported robot product_id: " + product_id);
  }
  if (side > 1) throw std::invalid_argument("robot side must be LEFT(0) or RIGHT(1)");

  // The side has already been checked, so anything other than 0 selects the right-arm table.
  vesko_arm::LinkTable const& links = side == 0 ? vesko_arm::kLeft : vesko_arm::kRight;
  pinocchio::JointIndex parent = 0;
  // Joints are added in order 1 to 7, each child of the previous one. Parent 0 is the library's
  // fixed root joint.
  for (unsigned k = 1; k <= kJointCount; ++k) {
    vesko_arm::LinkRecord const& link = links[k - 1];
    pinocchio::SE3 const placement(row_major_matrix(link.origin_rotation),
                                   vector3(link.origin_translation));
    pinocchio::JointIndex const joint =
        model.addJoint(parent, pinocchio::JointModelRevoluteUnaligned(vector3(link.axis)),
                       placement, side_prefix + "-joint" + std::to_string(k));
    Eigen::Matrix3d const inertia = row_major_matrix(link.inertia);
    // Symmetric3 takes the lower-triangle entries xx, xy, yy, xz, yz, zz, read here from the
    // row-major table.
    pinocchio::Symmetric3 const rotational_inertia(inertia(0, 0), inertia(1, 0), inertia(1, 1),
                                                   inertia(2, 0), inertia(2, 1), inertia(2, 2));
    model.appendBodyToJoint(
        joint, pinocchio::Inertia(link.mass, vector3(link.center_of_mass), rotational_inertia),
        pinocchio::SE3::Identity());
    // Limits are stored at the joint's configuration index, which get_info reads back the same
    // way.
    int const q_index = model.joints[joint].idx_q();
    model.lowerPositionLimit[q_index] = link.lower;
    model.upperPositionLimit[q_index] = link.upper;
    parent = joint;
  }
  // The last joint carries the tool frame, and fk composes the tool offset onto it.
  last_joint_index = parent;

  // A non-finite TCP offset is rejected only after the chain has been built, so construction still
  // throws before any query can run.
  if (!std::all_of(tcp_offset.begin(), tcp_offset.end(),
                   [](double value) { return std::isfinite(value); })) {
    throw std::invalid_argument("TCP offset contains NaN or Inf");
  }
  tool_translation = Eigen::Vector3d(tcp_offset[0], tcp_offset[1], tcp_offset[2]);
  tool_rotation = rotation_from_rpy(tcp_offset[3], tcp_offset[4], tcp_offset[5]);

  // TCP beats tool0, which beats the bare link. For example, side 1 with tool0 and no TCP gives
  // "r-tool0".
  tool_frame_name = side_prefix + (tcp ? "-tcp" : tool0 ? "-tool0" : "-link7");
  // The frame is placed on the last joint with the tool rotation and translation. jacobian uses
  // its index.
  tool_frame_index =
      model.addFrame(pinocchio::Frame(tool_frame_name, last_joint_index, 0,
                                      pinocchio::SE3(tool_rotation, tool_translation),
                                      pinocchio::OP_FRAME, pinocchio::Inertia::Zero()),
                     true);

  // Gravity points along −z at 9.81 m/s².
  model.gravity = pinocchio::Motion(Eigen::Vector3d(0.0, 0.0, -9.81), Eigen::Vector3d::Zero());
  // A separate data block reserved for gravity_realtime; the other queries lease theirs from the
  // pool.
  realtime_data = std::make_unique<pinocchio::Data>(model);
}

Eigen::VectorXd RobotModel::Impl::vector(double const* values, unsigned count,
                                         char const* name) const {
  // Null and count checks run before any value is read, and every element must then be finite.
  require_output(values, count, kJointCount, name);
  for (unsigned i = 0; i < kJointCount; ++i) {
    if (!std::isfinite(values[i])) {
      throw std::invalid_argument(std::string(name) + " contains non-finite values");
    }
  }
  // The mapped caller array is copied into the returned VectorXd.
  return Eigen::Map<Eigen::VectorXd const>(values, kJointCount);
}

// With tool0 the product's flange offset is used. Otherwise a zero offset names the frame after
// link 7.
RobotModel::RobotModel(std::string product_id, unsigned side, bool tool0)
    : impl_(std::make_unique<Impl>(std::move(product_id), side,
                                   tool0 ? kTool0Offset : std::array<double, 6>{}, tool0, false)) {}

// The float offsets are widened to double, and the frame is named as the TCP.
RobotModel::RobotModel(std::string product_id, unsigned side,
                       std::array<float, 6> const& tcp_offset)
    : impl_(
          std::make_unique<Impl>(std::move(product_id), side,
                                 std::array<double, 6>{tcp_offset[0], tcp_offset[1], tcp_offset[2],
                                                       tcp_offset[3], tcp_offset[4], tcp_offset[5]},
                                 false, true)) {}

RobotModel::~RobotModel() = default;
RobotModel::RobotModel(RobotModel&&) noexcept = default;
RobotModel& RobotModel::operator=(RobotModel&&) noexcept = default;

void RobotModel::get_info(TessimorRobotModelInfo* info) const {
  // Requires the caller's struct_size to equal this build's size exactly, then zeroes the whole
  // record before filling it.
  if (info == nullptr || info->struct_size != kInfoSize) {
    throw std::invalid_argument("robot model info is null or too small");
  }
  std::memset(info, 0, sizeof(*info));
  info->struct_size = kInfoSize;
  info->joint_count = kJointCount;
  info->side = impl_->side;
  copy_name(info->product_id, impl_->product_id);
  copy_name(info->tool_frame, impl_->tool_frame_name);
  pinocchio::Model const& model = impl_->model;
  // Joint 0 is the fixed root, so joints 1 to 7 map to slots 0 to 6.
  for (pinocchio::JointIndex joint = 1; joint <= kJointCount; ++joint) {
    int const q_index = model.joints[joint].idx_q();
    copy_name(info->joint_names[joint - 1], model.names[joint]);
    info->lower_limits[joint - 1] = model.lowerPositionLimit[q_index];
    info->upper_limits[joint - 1] = model.upperPositionLimit[q_index];
  }
}

void RobotModel::fk(double const* q, unsigned q_count, TessimorRobotPose* pose) const {
  if (pose == nullptr || pose->struct_size != kPoseSize) {
    throw std::invalid_argument("robot pose is null or too small");
  }
  Eigen::VectorXd const joints = impl_->vector(q, q_count, "q");
  WorkDataPool::Lease const work = impl_->lease_work();
  pinocchio::Data& data = work->data;
  pinocchio::forwardKinematics(impl_->model, data, ConstVectorRef(joints));

  pinocchio::SE3 const& joint7 = data.oMi[impl_->last_joint_index];
  // The tool pose is the joint-7 pose composed with the fixed tool offset: rotations multiply, and
  // the offset translation is rotated into the world.
  Eigen::Matrix3d const rotation = joint7.rotation() * impl_->tool_rotation;
  Eigen::Vector3d const position =
      joint7.translation() + joint7.rotation() * impl_->tool_translation;
  // Fills the 3×3 rotation and the top three rows of the 4×4 transform row-major. The bottom row
  // is fixed to 0, 0, 0, 1 below.
  for (int r = 0; r < 3; ++r) {
    pose->position[r] = position[r];
    for (int c = 0; c < 3; ++c) {
      pose->rotation[3 * r + c] = rotation(r, c);
      pose->transform[4 * r + c] = rotation(r, c);
    }
    pose->transform[4 * r + 3] = position[r];
  }
  pose->transform[12] = 0.0;
  pose->transform[13] = 0.0;
  pose->transform[14] = 0.0;
  pose->transform[15] = 1.0;
}

void RobotModel::jacobian(double const* q, unsigned q_count, unsigned reference_frame, double* out,
                          unsigned out_count) const {
  // The output must hold exactly 42 values: 6 motion rows by 7 joint columns, copied row-major.
  require_output(out, out_count, 6 * kJointCount, "jacobian output");
  Eigen::VectorXd const joints = impl_->vector(q, q_count, "q");
  // The interface numbers the frames differently from Pinocchio's enum.
  static constexpr pinocchio::ReferenceFrame kFrames[] = {pinocchio::LOCAL, pinocchio::WORLD,
                                                          pinocchio::LOCAL_WORLD_ALIGNED};
  // Frame 0 is LOCAL, 1 is WORLD and 2 is LOCAL_WORLD_ALIGNED. Any higher value throws before a
  // work block is leased.
  if (reference_frame > 2) throw std::invalid_argument("unknown Jacobian reference frame");
  WorkDataPool::Lease const work = impl_->lease_work();
  pinocchio::Data& data = work->data;
  pinocchio::Data::Matrix6x result = pinocchio::Data::Matrix6x::Zero(6, kJointCount);
  pinocchio::computeFrameJacobian(impl_->model, data, joints, impl_->tool_frame_index,
                                  kFrames[reference_frame], result);
  copy_row_major(result, out);
}

// The output count is checked before the lease, and q is validated after it.
void RobotModel::gravity(double const* q, unsigned q_count, double* out, unsigned out_count) const {
  require_output(out, out_count, kJointCount, "gravity output");
  WorkDataPool::Lease const work = impl_->lease_work();
  pinocchio::Data& data = work->data;
  Eigen::VectorXd const joints = impl_->vector(q, q_count, "q");
  copy_vector(pinocchio::computeGeneralizedGravity(impl_->model, data, ConstVectorRef(joints)),
              out);
}

void RobotModel::nonlinear_effects(double const* q, unsigned q_count, double const* dq,
                                   unsigned dq_count, double* out, unsigned out_count) const {
  require_output(out, out_count, kJointCount, "nonlinear effects output");
  WorkDataPool::Lease const work = impl_->lease_work();
  pinocchio::Data& data = work->data;
  Eigen::VectorXd const velocities = impl_->vector(dq, dq_count, "dq");
  Eigen::VectorXd const joints = impl_->vector(q, q_count, "q");
  // Returns the bias torques of the velocity-dependent terms plus gravity for the given q and dq.
  copy_vector(pinocchio::nonLinearEffects(impl_->model, data, ConstVectorRef(joints),
                                          ConstVectorRef(velocities)),
              out);
}

void RobotModel::rnea(double const* q, unsigned q_count, double const* dq, unsigned dq_count,
                      double const* ddq, unsigned ddq_count, double* out,
                      unsigned out_count) const {
  require_output(out, out_count, kJointCount, "RNEA output");
  WorkDataPool::Lease const work = impl_->lease_work();
  pinocchio::Data& data = work->data;
  Eigen::VectorXd const accelerations = impl_->vector(ddq, ddq_count, "ddq");
  Eigen::VectorXd const velocities = impl_->vector(dq, dq_count, "dq");
  Eigen::VectorXd const joints = impl_->vector(q, q_count, "q");
  // Inverse dynamics: the joint torques producing ddq at the given q and dq.
  copy_vector(pinocchio::rnea(impl_->model, data, ConstVectorRef(joints),
                              ConstVectorRef(velocities), ConstVectorRef(accelerations)),
              out);
}

void RobotModel::aba(double const* q, unsigned q_count, double const* dq, unsigned dq_count,
                     double const* torque, unsigned torque_count, double* out,
                     unsigned out_count) const {
  require_output(out, out_count, kJointCount, "ABA output");
  WorkDataPool::Lease const work = impl_->lease_work();
  pinocchio::Data& data = work->data;
  Eigen::VectorXd const torques = impl_->vector(torque, torque_count, "torque");
  Eigen::VectorXd const velocities = impl_->vector(dq, dq_count, "dq");
  Eigen::VectorXd const joints = impl_->vector(q, q_count, "q");
  // Forward dynamics: the joint accelerations the given torques produce at q and dq.
  copy_vector(pinocchio::aba(impl_->model, data, ConstVectorRef(joints), ConstVectorRef(velocities),
                             ConstVectorRef(torques), pinocchio::Convention::LOCAL),
              out);
}

void RobotModel::mass_matrix(double const* q, unsigned q_count, double* out,
                             unsigned out_count) const {
  require_output(out, out_count, kJointCount * kJointCount, "mass matrix output");
  WorkDataPool::Lease const work = impl_->lease_work();
  pinocchio::Data& data = work->data;
  Eigen::VectorXd const joints = impl_->vector(q, q_count, "q");
  pinocchio::crba(impl_->model, data, ConstVectorRef(joints), pinocchio::Convention::LOCAL);
  // crba fills only the upper triangle; mirroring it makes the matrix symmetric bit for bit.
  for (Eigen::Index r = 1; r < data.M.rows(); ++r) {
    for (Eigen::Index c = 0; c < r; ++c) data.M(r, c) = data.M(c, r);
  }
  copy_row_major(data.M, out);
}

void RobotModel::coriolis_matrix(double const* q, unsigned q_count, double const* dq,
                                 unsigned dq_count, double* out, unsigned out_count) const {
  require_output(out, out_count, kJointCount * kJointCount, "coriolis matrix output");
  WorkDataPool::Lease const work = impl_->lease_work();
  pinocchio::Data& data = work->data;
  Eigen::VectorXd const velocities = impl_->vector(dq, dq_count, "dq");
  Eigen::VectorXd const joints = impl_->vector(q, q_count, "q");
  // Copies all 49 entries of the Coriolis matrix row-major.
  copy_row_major(pinocchio::computeCoriolisMatrix(impl_->model, data, ConstVectorRef(joints),
                                                  ConstVectorRef(velocities)),
                 out);
}

void RobotModel::gravity_realtime(std::array<double, 7> const& q, std::array<double, 7>& out) {
  // Maps the caller's array in place: no copy, no allocation.
  Eigen::Map<Eigen::VectorXd const> const joints(q.data(), kJointCount);
  // Computes on the single data block made at construction instead of a leased one.
  Eigen::VectorXd const& torques = pinocchio::computeGeneralizedGravity(
      impl_->model, *impl_->realtime_data, ConstVectorRef(joints));
  std::copy_n(torques.data(), kJointCount, out.begin());
}

}  // namespace tessimor
