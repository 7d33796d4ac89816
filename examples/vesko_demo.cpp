// Launches the Vesko host session (vesko_session.c). By default the session drives two simulated
// arms: the product is created over simulated Damiao buses and wrapped into a handle the way
// tessimor_runtime_create_vesko wraps it. With --real it gets the handle of
// tessimor_runtime_create_vesko, which opens the SocketCAN FD interfaces can-left and can-right.

#include <cstdio>
#include <cstring>
#include <exception>

#include "abi/runtime_abi.h"
#include "product/vesko_runtime.h"
#include "simulation/simulated_vesko_buses.h"
#include "tessimor_runtime.h"
#include "vesko_session.h"

namespace {

int usage(char const* program) {
  std::fprintf(stderr, "usage: %s [--real] [--grippers]\n", program);
  return 2;
}

int run_real(bool with_grippers) {
  TessimorRuntime* runtime = nullptr;
  int const code =
      tessimor_runtime_create_vesko(TESSIMOR_CONTROL_MODE_PV, with_grippers ? 1 : 0, &runtime);
  if (code != 0) {
    std::fprintf(stderr, "tessimor_runtime_create_vesko returned %d: %s\n", code,
                 tessimor_runtime_last_error());
    return 1;
  }
  int const result = tessimor_vesko_session(runtime);
  tessimor_runtime_free(runtime);
  return result;
}

int run_simulated(bool with_grippers) {
  std::printf("Vesko product on two simulated Damiao buses%s; the arms have weight\n",
              with_grippers ? ", with grippers" : "");
  tessimor::test::SimulatedVeskoBuses buses({.with_grippers = with_grippers, .with_weight = true});
  TessimorRuntime* runtime = nullptr;
  try {
    runtime = tessimor::abi::wrap_vesko_bundle(
        tessimor::create_vesko_runtime(TESSIMOR_CONTROL_MODE_PV, with_grippers, buses.opener()));
  } catch (std::exception const& error) {
    std::fprintf(stderr, "creating the simulated product failed: %s\n", error.what());
    return 1;
  }
  int const result = tessimor_vesko_session(runtime);
  tessimor_runtime_free(runtime);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  bool real = false;
  bool with_grippers = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--real") == 0) {
      real = true;
    } else if (std::strcmp(argv[i], "--grippers") == 0) {
      with_grippers = true;
    } else {
      return usage(argv[0]);
    }
  }
  return real ? run_real(with_grippers) : run_simulated(with_grippers);
}
