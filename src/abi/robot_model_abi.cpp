// The robot-model family: thin wrappers over tessimor::RobotModel, one model without tool offset
// per handle.

#include <memory>
#include <stdexcept>

#include "abi/abi_call.h"
#include "abi/last_error.h"
#include "model/robot_model.h"
#include "tessimor_runtime.h"

// Each handle owns exactly one model; tessimor_robot_model_create allocates it and
// tessimor_robot_model_free deletes it, and a handle whose model pointer is empty is refused by
// every call just like a null handle.
struct TessimorRobotModel {
  std::unique_ptr<tessimor::RobotModel> model;
};

namespace {

// Every query runs this inside status_call, so a null or empty handle throws
// std::invalid_argument, which becomes return code -1 with the text "robot model is null".
tessimor::RobotModel const& checked_model(TessimorRobotModel const* handle) {
  if (handle == nullptr || !handle->model) throw std::invalid_argument("robot model is null");
  return *handle->model;
}

// Counts and the reference frame cross as signed 32-bit values and are passed on as unsigned,
// so a negative count fails the element-count check.
unsigned as_unsigned(int32_t value) { return static_cast<unsigned>(value); }

}  // namespace

extern "C" {

// A null product_id is refused before any body runs, returning null with its own text. Otherwise
// call_guarded sets "ok" and returns the new handle, or returns null with the exception's message
// when the model's constructor or the allocation throws. The side goes through as_unsigned, so -1
// reaches the model as a very large value.
TessimorRobotModel* tessimor_robot_model_create(const char* product_id, int32_t side) {
  if (product_id == nullptr) {
    tessimor::abi::set_last_error("robot product_id is null");
    return nullptr;
  }
  return tessimor::abi::call_guarded(
      [&] {
        // The model is built first and held in a unique_ptr, so if allocating the handle then
        // throws, the model is freed as the exception unwinds.
        auto model = std::make_unique<tessimor::RobotModel>(product_id, as_unsigned(side), false);
        return new TessimorRobotModel{std::move(model)};
      },
      [](std::exception const&) -> TessimorRobotModel* { return nullptr; },
      "unknown robot model creation error", static_cast<TessimorRobotModel*>(nullptr));
}

// Deleting null does nothing. A handle must come from tessimor_robot_model_create and be freed
// only once, after its last use.
void tessimor_robot_model_free(TessimorRobotModel* model) { delete model; }

// Like every query below, this returns 0 and sets "ok" on success, or -1 with the failure's
// message; on failure the output may already hold partial values.
int tessimor_robot_model_get_info(const TessimorRobotModel* model, TessimorRobotModelInfo* info) {
  return tessimor::abi::status_call([&] { checked_model(model).get_info(info); });
}

// The pose is written by the model; q_count tells it how many joint values q holds.
int tessimor_robot_model_fk(const TessimorRobotModel* model, const double* q, int32_t q_count,
                            TessimorRobotPose* pose) {
  return tessimor::abi::status_call(
      [&] { checked_model(model).fk(q, as_unsigned(q_count), pose); });
}

// The reference frame goes through as_unsigned like the counts, so a negative frame reaches the
// model as a very large number.
int tessimor_robot_model_jacobian(const TessimorRobotModel* model, const double* q, int32_t q_count,
                                  int32_t reference_frame, double* out, int32_t out_count) {
  return tessimor::abi::status_call([&] {
    checked_model(model).jacobian(q, as_unsigned(q_count), as_unsigned(reference_frame), out,
                                  as_unsigned(out_count));
  });
}

// out_count gives the model the size of out, which it checks against what it will write.
int tessimor_robot_model_gravity(const TessimorRobotModel* model, const double* q, int32_t q_count,
                                 double* out, int32_t out_count) {
  return tessimor::abi::status_call(
      [&] { checked_model(model).gravity(q, as_unsigned(q_count), out, as_unsigned(out_count)); });
}

int tessimor_robot_model_mass_matrix(const TessimorRobotModel* model, const double* q,
                                     int32_t q_count, double* out, int32_t out_count) {
  return tessimor::abi::status_call([&] {
    checked_model(model).mass_matrix(q, as_unsigned(q_count), out, as_unsigned(out_count));
  });
}

int tessimor_robot_model_coriolis_matrix(const TessimorRobotModel* model, const double* q,
                                         int32_t q_count, const double* dq, int32_t dq_count,
                                         double* out, int32_t out_count) {
  return tessimor::abi::status_call([&] {
    checked_model(model).coriolis_matrix(q, as_unsigned(q_count), dq, as_unsigned(dq_count), out,
                                         as_unsigned(out_count));
  });
}

int tessimor_robot_model_nonlinear_effects(const TessimorRobotModel* model, const double* q,
                                           int32_t q_count, const double* dq, int32_t dq_count,
                                           double* out, int32_t out_count) {
  return tessimor::abi::status_call([&] {
    checked_model(model).nonlinear_effects(q, as_unsigned(q_count), dq, as_unsigned(dq_count), out,
                                           as_unsigned(out_count));
  });
}

// Each of the three input arrays has its own count and is passed on with it, for the model to
// check.
int tessimor_robot_model_rnea(const TessimorRobotModel* model, const double* q, int32_t q_count,
                              const double* dq, int32_t dq_count, const double* ddq,
                              int32_t ddq_count, double* out, int32_t out_count) {
  return tessimor::abi::status_call([&] {
    checked_model(model).rnea(q, as_unsigned(q_count), dq, as_unsigned(dq_count), ddq,
                              as_unsigned(ddq_count), out, as_unsigned(out_count));
  });
}

int tessimor_robot_model_aba(const TessimorRobotModel* model, const double* q, int32_t q_count,
                             const double* dq, int32_t dq_count, const double* torque,
                             int32_t torque_count, double* out, int32_t out_count) {
  return tessimor::abi::status_call([&] {
    checked_model(model).aba(q, as_unsigned(q_count), dq, as_unsigned(dq_count), torque,
                             as_unsigned(torque_count), out, as_unsigned(out_count));
  });
}

// The target, options and result pointers pass through unchanged; the model decides what it does
// with each of them.
int tessimor_robot_model_ik(const TessimorRobotModel* model, const TessimorRobotPose* target,
                            const double* initial_q, int32_t initial_q_count,
                            const TessimorIkOptions* options, TessimorIkResult* result) {
  return tessimor::abi::status_call([&] {
    checked_model(model).ik(target, initial_q, as_unsigned(initial_q_count), options, result);
  });
}

}  // extern "C"
